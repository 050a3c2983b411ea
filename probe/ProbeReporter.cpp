#include "ProbeReporter.h"

#include "CurlApi.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "PeerCheck.h"
#include "ProbeEvent.h"
#include "ProbeInstall.h"
#include "RealCurl.h"

namespace tardigon {

namespace {

constexpr long requestTimeoutMs = 5000; // every report, like the URL session of the reports
constexpr long connectTimeoutMs = 2000;
constexpr std::size_t replyLimit = 1 << 20; // a /config reply larger than this is not read
constexpr double pollInterval = 2.0;
constexpr auto exitBudget = std::chrono::milliseconds(1000);
constexpr auto exitWaitForThread = std::chrono::milliseconds(400);

std::atomic<ProbeReporter*> current{nullptr};
pid_t currentPid = 0;
pid_t installPid = 0;
pthread_mutex_t creation = PTHREAD_MUTEX_INITIALIZER;

struct ReplySink {
    std::string body;
};

size_t collectReply(char* bytes, size_t size, size_t count, void* data) {
    auto* sink = static_cast<ReplySink*>(data);
    size_t length = size * count;
    if (sink->body.size() + length > replyLimit)
        return 0; // ends the transfer: the reply is not used
    try {
        sink->body.append(bytes, length);
    } catch (...) {
        return 0;
    }
    return length;
}

// Runs after libcurl connected and before it sends a byte.
int checkPeer(void*, char* peerAddress, char* localAddress, int peerPort, int localPort) {
    return loopbackPeerBelongsTo(geteuid(), peerAddress, peerPort, localAddress, localPort)
               ? CURL_PREREQFUNC_OK
               : CURL_PREREQFUNC_ABORT;
}

struct Reply {
    bool completed = false;
    long status = 0;
    std::string body;
};

// One exchange with the probe server on the reporter's own handle: plain HTTP to 127.0.0.1 only,
// no proxy, no signals, bounded in time and in the size of the reply.
Reply exchange(CURL* handle, const std::string& url, const std::string* postBody, long timeoutMs) {
    const RealCurl& real = RealCurl::get();
    Reply reply;
    if (!real.setopt || !real.perform || timeoutMs <= 0)
        return reply;
    ReplySink sink;
    real.reset(handle);
    real.setopt(handle, CURLOPT_URL, url.c_str());
    real.setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    real.setopt(handle, CURLOPT_PROXY, "");
    real.setopt(handle, CURLOPT_NOSIGNAL, 1L);
    real.setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    real.setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, connectTimeoutMs));
    real.setopt(handle, CURLOPT_WRITEFUNCTION, collectReply);
    real.setopt(handle, CURLOPT_WRITEDATA, &sink);
    // A libcurl too old to let the peer be checked sends nothing.
    if (real.setopt(handle, CURLOPT_PREREQFUNCTION, checkPeer) != CURLE_OK)
        return reply;
    curl_slist* headers = nullptr;
    if (postBody) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Expect:");
        real.setopt(handle, CURLOPT_HTTPHEADER, headers);
        real.setopt(handle, CURLOPT_POSTFIELDS, postBody->data());
        real.setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    }
    CURLcode result = real.perform(handle);
    real.setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(headers);
    if (result == CURLE_OK) {
        reply.completed = true;
        real.getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
        reply.body = std::move(sink.body);
    }
    return reply;
}

std::string escaped(CURL* handle, const std::string& text) {
    char* escapedText = curl_easy_escape(handle, text.c_str(), static_cast<int>(text.size()));
    if (!escapedText)
        return {};
    std::string result(escapedText);
    curl_free(escapedText);
    return result;
}

long millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
}

} // namespace

ProbeReporter::ProbeReporter()
    : identity_(ProbeIdentity::current()), port_(reportPortFrom(std::getenv("ZR_PROBE_PORT"))),
      pid_(getpid()), reportsForeground_(pid_ == installPid) {}

ProbeReporter& ProbeReporter::shared() {
    pid_t pid = getpid();
    ProbeReporter* reporter = current.load(std::memory_order_acquire);
    if (reporter && currentPid == pid)
        return *reporter;
    pthread_mutex_lock(&creation);
    reporter = current.load(std::memory_order_acquire);
    if (!reporter || currentPid != pid) {
        try {
            if (installPid == 0)
                installPid = pid;
            // Lives as long as the process: nothing may be destroyed while its thread runs.
            reporter = new ProbeReporter();
            currentPid = pid;
            current.store(reporter, std::memory_order_release);
            try {
                std::thread([reporter] { reporter->run(); }).detach();
            } catch (...) {
                std::lock_guard lock(reporter->mutex_);
                reporter->configAttempted_ = true;
                reporter->busy_ = false;
            }
        } catch (...) {
            pthread_mutex_unlock(&creation);
            throw;
        }
    }
    pthread_mutex_unlock(&creation);
    return *reporter;
}

ProbeReporter* ProbeReporter::existing() {
    ProbeReporter* reporter = current.load(std::memory_order_acquire);
    return reporter && currentPid == getpid() ? reporter : nullptr;
}

void ProbeReporter::forgetAfterFork() {
    // The parent's reporter stays allocated: its mutex may be held by a thread that is gone.
    creation = PTHREAD_MUTEX_INITIALIZER;
    current.store(nullptr, std::memory_order_release);
    currentPid = 0;
}

double ProbeReporter::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ProbeReporter::report(nlohmann::json event) {
    std::lock_guard lock(mutex_);
    bool opensWindow = !batcher_.due().has_value();
    batcher_.add(std::move(event), now());
    if (opensWindow)
        wake_.notify_all();
}

std::optional<ProbeEndpointFailure> ProbeReporter::failureMatching(std::string_view url) const {
    std::vector<ProbeEndpointFailure> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = failures_;
    }
    if (const auto* failure = tardigon::failureMatching(snapshot, url))
        return *failure;
    return std::nullopt;
}

void ProbeReporter::waitForFirstConfiguration(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, limit, [this] { return configAttempted_ || finishing_; });
}

void ProbeReporter::addOfflineObserver(std::function<void(bool)> observer) {
    std::lock_guard lock(mutex_);
    offlineObservers_.push_back(std::move(observer));
}

void ProbeReporter::run() {
    CURL* handle = curl_easy_init();
    // libcurl's set-up may just have registered atexit clean-up of its TLS library; the final
    // reports must go out before that runs.
    registerExitHook();
    if (handle)
        fetchConfiguration(handle);
    {
        std::lock_guard lock(mutex_);
        configAttempted_ = true;
    }
    wake_.notify_all();
    if (!handle) {
        std::lock_guard lock(mutex_);
        busy_ = false;
        wake_.notify_all();
        return;
    }
    if (reportsForeground_)
        postForeground(handle, true, requestTimeoutMs);
    double nextPoll = now() + pollInterval;
    for (;;) {
        std::vector<nlohmann::json> batch;
        bool poll = false;
        {
            std::unique_lock lock(mutex_);
            busy_ = false;
            wake_.notify_all();
            for (;;) {
                if (finishing_)
                    return; // the exiting thread sends what is left
                double t = now();
                if (auto due = batcher_.due(); due && *due <= t) {
                    batch = batcher_.takeDue(t);
                    break;
                }
                if (t >= nextPoll) {
                    poll = true;
                    break;
                }
                double until = nextPoll;
                if (auto due = batcher_.due())
                    until = std::min(until, *due);
                wake_.wait_for(lock, std::chrono::duration<double>(until - t));
            }
            busy_ = true;
        }
        if (!batch.empty())
            postBatch(handle, batch, requestTimeoutMs);
        if (poll) {
            fetchConfiguration(handle);
            nextPoll += pollInterval;
            if (nextPoll < now())
                nextPoll = now() + pollInterval;
        }
    }
}

void ProbeReporter::fetchConfiguration(void* handle) {
    try {
        auto* curl = static_cast<CURL*>(handle);
        std::string url = "http://127.0.0.1:" + std::to_string(port_) +
                          "/config?bundle=" + escaped(curl, identity_.bundleID);
        if (identity_.device)
            url += "&device=" + escaped(curl, *identity_.device);
        Reply reply = exchange(curl, url, nullptr, requestTimeoutMs);
        if (reply.completed)
            applyConfiguration(reply.status, reply.body);
    } catch (...) {
    }
}

void ProbeReporter::applyConfiguration(long status, const std::string& body) {
    auto update = readConfigReply(status, body);
    if (!update)
        return;
    std::vector<std::function<void(bool)>> observers;
    {
        std::lock_guard lock(mutex_);
        failures_ = std::move(update->failures);
        observers = offlineObservers_;
    }
    if (update->offline == offline_.load())
        return;
    offline_.store(update->offline);
    logLine(std::string("[Tardigon] Airplane Mode is ") + (update->offline ? "on" : "off") +
            " for " + identity_.bundleID);
    for (const auto& observer : observers)
        observer(update->offline);
}

void ProbeReporter::postForeground(void* handle, bool foreground, long timeoutMs) {
    try {
        nlohmann::json body = nlohmann::json::object();
        body["bundleID"] = identity_.bundleID;
        body["foreground"] = foreground;
        {
            std::lock_guard lock(mutex_);
            if (!launch_)
                launch_ = randomUUIDText();
            body["launch"] = *launch_;
        }
        if (identity_.device)
            body["device"] = *identity_.device;
        std::string text = serializeObject(body);
        exchange(static_cast<CURL*>(handle),
                 "http://127.0.0.1:" + std::to_string(port_) + "/foreground", &text, timeoutMs);
    } catch (...) {
    }
}

void ProbeReporter::postBatch(void* handle, const std::vector<nlohmann::json>& events,
                              long timeoutMs) {
    try {
        std::string text = serializeBatch(events);
        exchange(static_cast<CURL*>(handle),
                 "http://127.0.0.1:" + std::to_string(port_) + "/events", &text, timeoutMs);
    } catch (...) {
    }
}

void ProbeReporter::finishAtExit() {
    if (getpid() != pid_)
        return;
    auto deadline = std::chrono::steady_clock::now() + exitBudget;
    std::vector<nlohmann::json> batch;
    {
        std::unique_lock lock(mutex_);
        if (finishing_)
            return;
        finishing_ = true;
        wake_.notify_all();
        // A post that is under way most likely ends within moments; a stuck one is left behind.
        wake_.wait_for(lock, exitWaitForThread, [this] { return !busy_; });
        batch = batcher_.takeAll();
    }
    if (batch.empty() && !reportsForeground_)
        return;
    CURL* handle = curl_easy_init();
    if (!handle)
        return;
    if (!batch.empty())
        postBatch(handle, batch, millisecondsUntil(deadline));
    if (reportsForeground_)
        postForeground(handle, false, millisecondsUntil(deadline));
    RealCurl::get().cleanup(handle);
}

} // namespace tardigon
