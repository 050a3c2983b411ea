#include "core/analytics/AnalyticsClient.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <curl/curl.h>

#include "model/UUID.h"
#include "platform/Logger.h"

namespace tardigon {

namespace {

const Logger& analyticsLog() {
    static const Logger logger("com.orvendal.Tardigon", "analytics");
    return logger;
}

std::string isoTimestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96]; // room for any int in every field, so -O3 sees no truncation
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

int abortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

} // namespace

std::optional<std::string> AnalyticsClient::baseURL(const std::string& host, bool allowsPlainHTTP) {
    std::string url = host;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (url.empty())
        return std::nullopt;
    auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return "https://" + url;
    std::string name = url.substr(0, scheme);
    for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "https" || (allowsPlainHTTP && name == "http"))
        return name + url.substr(scheme);
    return std::nullopt;
}

std::shared_ptr<AnalyticsClient> AnalyticsClient::make(Settings settings) {
    if (settings.token.empty())
        return nullptr;
    auto url = baseURL(settings.host, settings.allowsPlainHTTPForTesting);
    if (!url) {
        analyticsLog().error("Usage statistics stay off: the analytics host must use HTTPS.");
        return nullptr;
    }
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::shared_ptr<AnalyticsClient> client(
        new AnalyticsClient(std::move(settings), *url + "/batch"));
    client->thread_ = std::thread([raw = client.get()] { raw->run(); });
    return client;
}

AnalyticsClient::AnalyticsClient(Settings settings, std::string url)
    : settings_(std::move(settings)), url_(std::move(url)),
      distinctID_(UUID::random().uuidString()) {}

AnalyticsClient::~AnalyticsClient() {
    abort_ = true; // a request in flight ends now instead of at its time limit
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void AnalyticsClient::capture(const std::string& event, const Properties& properties) {
    Json element = Json::object();
    element["event"] = event;
    Json props = Json::object();
    for (const auto& [key, value] : properties)
        props[key] = value;
    element["properties"] = std::move(props);
    element["timestamp"] = isoTimestamp();
    element["distinctID"] = distinctID_;
    std::string json;
    try {
        json = element.dump();
    } catch (const std::exception&) {
        return; // a property that is not UTF-8 cannot travel as JSON
    }
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= settings_.maximumQueued) {
            queue_.pop_front();
            ++droppedEvents_;
        }
        queue_.push_back({std::move(json), std::chrono::steady_clock::now()});
    }
    // The thread also wakes for the first event, to time the flush interval from it.
    wake_.notify_all();
}

void AnalyticsClient::flush() {
    {
        std::lock_guard lock(mutex_);
        flushRequested_ = true;
    }
    wake_.notify_all();
}

std::size_t AnalyticsClient::sentBatches() const {
    std::lock_guard lock(mutex_);
    return sentBatches_;
}

std::size_t AnalyticsClient::droppedEvents() const {
    std::lock_guard lock(mutex_);
    return droppedEvents_;
}

void AnalyticsClient::run() {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(settings_.flushInterval));
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        bool due = false;
        if (!queue_.empty()) {
            due = flushRequested_ || queue_.size() >= settings_.flushAt ||
                  std::chrono::steady_clock::now() >= queue_.front().queuedAt + interval;
        }
        if (!due) {
            if (queue_.empty())
                wake_.wait(lock);
            else
                wake_.wait_until(lock, queue_.front().queuedAt + interval);
            if (queue_.empty())
                flushRequested_ = false;
            continue;
        }
        flushRequested_ = false;
        std::vector<Event> batch(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
        queue_.clear();
        std::string body = "{\"batch\":[";
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (i)
                body += ',';
            body += batch[i].json;
        }
        body += "]}";

        lock.unlock();
        bool delivered = send(body);
        lock.lock();
        if (delivered) {
            ++sentBatches_;
            continue;
        }
        // Back to the front, as far as there is room, and tried again after the interval from
        // now rather than at once.
        auto retryAt = std::chrono::steady_clock::now();
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            if (queue_.size() >= settings_.maximumQueued) {
                ++droppedEvents_;
                continue;
            }
            it->queuedAt = retryAt;
            queue_.push_front(std::move(*it));
        }
        if (!stopping_)
            wake_.wait_until(lock, retryAt + interval, [this] { return stopping_; });
    }
}

bool AnalyticsClient::send(const std::string& body) {
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    std::string authorization = "Authorization: Bearer " + settings_.token;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, authorization.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR,
                     settings_.allowsPlainHTTPForTesting ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout * 1000));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);

    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (result != CURLE_OK) {
        // The URL carries no credential; the token is only in a header.
        analyticsLog().debug(std::string("Usage statistics not sent to ") + url_ + ": " +
                             curl_easy_strerror(result));
        return false;
    }
    if (status < 200 || status >= 300) {
        analyticsLog().debug("Usage statistics not accepted by " + url_ + ": status " +
                             std::to_string(status));
        return false;
    }
    return true;
}

} // namespace tardigon
