#include "ProbeReporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NetworkState.h"
#include "PeerCheck.h"
#include "ProbeEvent.h"
#include "ProbeInstall.h"
#include "QuietThread.h"
#include "ReportBatches.h"
#include "ReportHTTP.h"

namespace tardigon {

namespace {

constexpr long requestTimeoutMs = 5000; // every report, like the URL session of the reports
constexpr long connectTimeoutMs = 2000;
constexpr std::size_t replyLimit = 1 << 20; // a /config reply larger than this is not read
constexpr double pollInterval = 2.0;
// At exit, sending goes on while the server takes each report within the first span, and never
// past the second: an app that ends in a burst of reports still hands them all over.
constexpr auto exitStall = std::chrono::milliseconds(1000);
constexpr auto exitLimit = std::chrono::milliseconds(10000);
constexpr auto exitWaitForThread = std::chrono::milliseconds(400);

std::atomic<ProbeReporter*> current{nullptr};
pid_t currentPid = 0;
pid_t installPid = 0;
pthread_mutex_t creation = PTHREAD_MUTEX_INITIALIZER;

// Whether `fd` became ready within `timeoutMs` (an interrupted wait goes on).
bool ready(int fd, short events, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd waiting{fd, events, 0};
        int result = poll(&waiting, 1, timeoutMs);
        if (result == 1)
            return true;
        if (result == 0 || errno != EINTR)
            return false;
        timeoutMs = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count()));
    }
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline, long cap) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
    return static_cast<int>(std::clamp<long long>(ms, 0, cap));
}

} // namespace

// One request to the probe server: connecting, then sent and waiting for its reply.
struct ReportExchange {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    bool sent = false;
    std::string received;
    bool finished = false;
    bool timedOut = false; // finished because its deadline passed
    std::optional<ReportReply> reply;

    ReportExchange() = default;
    ReportExchange(ReportExchange&& other) noexcept
        : fd(std::exchange(other.fd, -1)), deadline(other.deadline), sent(other.sent),
          received(std::move(other.received)), finished(other.finished), timedOut(other.timedOut),
          reply(std::move(other.reply)) {}
    ReportExchange& operator=(ReportExchange&&) = delete;
    ~ReportExchange() {
        if (fd >= 0)
            close(fd);
    }

    // Reads what has arrived; true once the exchange has ended, with or without a reply.
    bool readAvailable() {
        char buffer[16384];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return finished = errno != EAGAIN && errno != EWOULDBLOCK;
            }
            received.append(buffer, static_cast<std::size_t>(n));
            auto progress = readReportReply(received, n == 0, replyLimit);
            if (progress.state == ReplyProgress::State::done)
                reply = std::move(progress.reply);
            if (progress.state != ReplyProgress::State::needMore || n == 0)
                return finished = true;
        }
    }
};

namespace {

// Starts connecting to the probe server: plain HTTP to 127.0.0.1 on a connection of its own,
// with no libcurl, bounded in time. Nothing when even that fails.
std::optional<ReportExchange> startConnecting(int port, long timeoutMs) {
    if (!isReportPort(port) || timeoutMs <= 0)
        return std::nullopt;
    ReportExchange exchange;
    exchange.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    exchange.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (exchange.fd < 0)
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(exchange.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS)
        return std::nullopt;
    return exchange;
}

// `refused`: connected to the server, which stopped taking the request before it was whole.
enum class Sending { sent, notYet, failed, refused };

// Finishes connecting and sends the request once the listener proves to belong to this user.
// Without `mayWait` nothing blocks: a connection still under way is "not yet", and a request
// that does not go out whole at once fails.
Sending sendOn(ReportExchange& exchange, int port, std::string_view method,
               const std::string& target, const std::string* body, bool mayWait) {
    int fd = exchange.fd;
    if (!ready(fd, POLLOUT, mayWait ? millisecondsLeft(exchange.deadline, connectTimeoutMs) : 0))
        return mayWait ? Sending::failed : Sending::notYet;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return Sending::failed;
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        !loopbackPeerBelongsTo(geteuid(), "127.0.0.1", port, "127.0.0.1", ntohs(local.sin_port)))
        return Sending::failed;
    std::string request = reportRequest(method, target, port, body);
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (!mayWait)
            return Sending::failed;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return Sending::refused;
        if (!ready(fd, POLLOUT, millisecondsLeft(exchange.deadline, INT_MAX)))
            return Sending::failed;
    }
    exchange.sent = true;
    return Sending::sent;
}

// Sends one request to the probe server, waiting within its time limit for what must be waited
// for; nothing when it could not be sent.
std::optional<ReportExchange> sendRequest(int port, std::string_view method,
                                          const std::string& target, const std::string* body,
                                          long timeoutMs) {
    auto exchange = startConnecting(port, timeoutMs);
    if (!exchange || sendOn(*exchange, port, method, target, body, true) != Sending::sent)
        return std::nullopt;
    return exchange;
}

// Waits for the replies of requests sent together, each until its own deadline.
void awaitReplies(std::vector<ReportExchange>& all) {
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<ReportExchange*> owners;
        int timeoutMs = 0;
        for (auto& outgoing : all) {
            if (outgoing.finished)
                continue;
            int left = millisecondsLeft(outgoing.deadline, INT_MAX);
            if (left == 0) {
                outgoing.finished = outgoing.timedOut = true;
                continue;
            }
            waiting.push_back({outgoing.fd, POLLIN, 0});
            owners.push_back(&outgoing);
            timeoutMs = std::max(timeoutMs, left);
        }
        if (waiting.empty())
            return;
        int result = poll(waiting.data(), waiting.size(), timeoutMs);
        if (result < 0 && errno != EINTR)
            return;
        for (std::size_t i = 0; result > 0 && i < waiting.size(); ++i)
            if (waiting[i].revents != 0)
                owners[i]->readAvailable();
    }
}

// One exchange with the probe server, bounded in time and in the size of the reply.
std::optional<ReportReply> exchange(int port, std::string_view method, const std::string& target,
                                    const std::string* body, long timeoutMs) {
    std::vector<ReportExchange> all;
    if (auto outgoing = sendRequest(port, method, target, body, timeoutMs))
        all.push_back(std::move(*outgoing));
    awaitReplies(all);
    return all.empty() ? std::nullopt : std::move(all.front().reply);
}

// What became of one POST /events.
enum class Delivery {
    handedOver,  // sent whole: answered, or still in the hands of a busy server
    refused,     // closed without a reply, or unreadable to the server (400): worth splitting
    unreachable, // no server, or none that takes the bytes in time: the rest would fare no better
};

// Connects and sends one POST /events; the exchange once its request went out whole.
std::optional<ReportExchange> sendEvents(int port, const std::string& body, long timeoutMs,
                                         Delivery& failure) {
    auto outgoing = startConnecting(port, timeoutMs);
    failure = Delivery::unreachable;
    if (!outgoing)
        return std::nullopt;
    switch (sendOn(*outgoing, port, "POST", "/events", &body, true)) {
    case Sending::sent:
        return outgoing;
    case Sending::refused:
        failure = Delivery::refused;
        return std::nullopt;
    case Sending::notYet:
    case Sending::failed:
        return std::nullopt;
    }
    return std::nullopt;
}

// What an exchange whose request went out whole came to once its reply was awaited.
Delivery deliveryOf(const ReportExchange& done) {
    if (done.reply)
        return done.reply->status == 400 ? Delivery::refused : Delivery::handedOver;
    return done.timedOut ? Delivery::handedOver : Delivery::refused;
}

Delivery deliverEvents(int port, const std::string& body, long timeoutMs) {
    Delivery failure{};
    auto outgoing = sendEvents(port, body, timeoutMs, failure);
    if (!outgoing)
        return failure;
    std::vector<ReportExchange> all;
    all.push_back(std::move(*outgoing));
    awaitReplies(all);
    return deliveryOf(all.front());
}

long millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
}

} // namespace

ProbeReporter::ProbeReporter()
    : identity_(ProbeIdentity::current()), port_(reportPortFrom(std::getenv("ZR_PROBE_PORT"))),
      pid_(getpid()), reportsForeground_(pid_ == installPid) {
    // Before the thread can learn the first state: the app's monitors and hook hear every change.
    offlineObservers_.push_back(networkStateChanged);
}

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
            reporter->startConfiguration();
            try {
                startQuietThread([reporter] { reporter->run(); });
            } catch (...) {
                reporter->firstConfiguration_.reset();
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
    // Fetching the configuration is not waited for at exit: nothing there is lost, and a stuck
    // server would otherwise add to the end of every process.
    fetchConfiguration();
    {
        std::lock_guard lock(mutex_);
        configAttempted_ = true;
        wake_.notify_all();
        if (finishing_)
            return; // the exiting thread reports the app as gone; no "foreground" after that
        busy_ = reportsForeground_;
    }
    if (reportsForeground_)
        postForeground(true, requestTimeoutMs);
    double nextPoll = now() + pollInterval;
    for (;;) {
        std::vector<nlohmann::json> due;
        SerializedEvents batch;
        bool poll = false;
        {
            std::unique_lock lock(mutex_);
            busy_ = false;
            wake_.notify_all();
            for (;;) {
                if (finishing_)
                    return; // the exiting thread sends what is left
                double t = now();
                if (t >= nextPoll) {
                    poll = true;
                    break;
                }
                if (!outgoing_.empty()) {
                    batch = std::move(outgoing_.front());
                    outgoing_.pop_front();
                    break;
                }
                if (auto closes = batcher_.due(); closes && *closes <= t) {
                    due = batcher_.takeDue(t);
                    break;
                }
                double until = nextPoll;
                if (auto closes = batcher_.due())
                    until = std::min(until, *closes);
                wake_.wait_for(lock, std::chrono::duration<double>(until - t));
            }
            busy_ = !batch.empty();
            batching_ = !due.empty();
        }
        if (!due.empty()) {
            queueBatches(std::move(due));
            std::lock_guard lock(mutex_);
            batching_ = false;
            wake_.notify_all();
        }
        if (!batch.empty() && !postEvents(batch, [] { return requestTimeoutMs; })) {
            // The server is gone or stuck: what was waiting for it is lost, as it always was.
            std::lock_guard lock(mutex_);
            outgoing_.clear();
        }
        if (poll) {
            fetchConfiguration();
            nextPoll += pollInterval;
            if (nextPoll < now())
                nextPoll = now() + pollInterval;
        }
    }
}

ProbeReporter::~ProbeReporter() = default;

std::string ProbeReporter::configurationTarget() const {
    std::string target = "/config?bundle=" + percentEncoded(identity_.bundleID);
    if (identity_.device)
        target += "&device=" + percentEncoded(*identity_.device);
    return target;
}

void ProbeReporter::startConfiguration() {
    // Touched here before the reporter's thread exists, then only by that thread.
    firstConfigurationTried_ = true;
    try {
        auto exchange = startConnecting(port_, requestTimeoutMs);
        if (exchange && sendOn(*exchange, port_, "GET", configurationTarget(), nullptr, false) !=
                            Sending::failed)
            firstConfiguration_ = std::make_unique<ReportExchange>(std::move(*exchange));
    } catch (...) {
    }
}

void ProbeReporter::fetchConfiguration() {
    try {
        std::vector<ReportExchange> all;
        std::string target = configurationTarget();
        if (auto first = std::move(firstConfiguration_)) {
            // Started by the thread that started the probe; a failed start was this attempt.
            if (first->sent || sendOn(*first, port_, "GET", target, nullptr, true) == Sending::sent)
                all.push_back(std::move(*first));
        } else if (!std::exchange(firstConfigurationTried_, false)) {
            if (auto exchange = sendRequest(port_, "GET", target, nullptr, requestTimeoutMs))
                all.push_back(std::move(*exchange));
        }
        firstConfigurationTried_ = false;
        awaitReplies(all);
        if (!all.empty() && all.front().reply)
            applyConfiguration(all.front().reply->status, all.front().reply->body);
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

std::string ProbeReporter::foregroundBody(bool foreground) {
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
    return serializeObject(body);
}

void ProbeReporter::postForeground(bool foreground, long timeoutMs) {
    try {
        std::string text = foregroundBody(foreground);
        exchange(port_, "POST", "/foreground", &text, timeoutMs);
    } catch (...) {
    }
}

void ProbeReporter::queueBatches(std::vector<nlohmann::json> events) {
    std::vector<SerializedEvents> batches;
    try {
        batches = reportBatches(std::move(events), reportBodyLimit);
    } catch (...) {
        return;
    }
    // Handed over one at a time, so at exit every batch not yet under way is still here.
    std::lock_guard lock(mutex_);
    for (auto& batch : batches)
        outgoing_.push_back(std::move(batch));
}

bool ProbeReporter::postEvents(std::span<const std::string> events,
                               const std::function<long()>& timeoutMs) {
    if (events.empty())
        return true;
    Delivery delivery = Delivery::unreachable;
    try {
        delivery = deliverEvents(port_, batchBody(events), timeoutMs());
    } catch (...) {
    }
    if (delivery != Delivery::refused)
        return delivery == Delivery::handedOver;
    return postHalves(events, timeoutMs);
}

bool ProbeReporter::postHalves(std::span<const std::string> events,
                               const std::function<long()>& timeoutMs) {
    // Split until the event the server cannot take stands alone; only that one is lost.
    if (events.size() <= 1)
        return true;
    std::size_t half = events.size() / 2;
    return postEvents(events.first(half), timeoutMs) && postEvents(events.subspan(half), timeoutMs);
}

void ProbeReporter::finishAtExit() {
    if (getpid() != pid_)
        return;
    auto limit = std::chrono::steady_clock::now() + exitLimit;
    auto timeLeft = [&] { return std::min<long>(millisecondsUntil(limit), exitStall.count()); };
    std::vector<nlohmann::json> pending;
    std::deque<SerializedEvents> batches;
    {
        std::unique_lock lock(mutex_);
        if (finishing_)
            return;
        finishing_ = true;
        wake_.notify_all();
        // Events the thread took from the batcher are only in its hands until they are queued:
        // that is work of this process alone, so it is waited for. A post that is under way most
        // likely ends within moments; a stuck one is left behind.
        wake_.wait_until(lock, limit, [this] { return !batching_; });
        wake_.wait_for(lock, exitWaitForThread, [this] { return !busy_; });
        batches = std::move(outgoing_);
        pending = batcher_.takeAll();
    }
    if (batches.empty() && pending.empty() && !reportsForeground_)
        return;
    // Every request goes out before any reply is awaited, and each reply is awaited within its
    // request's own time: once the server has the bytes it keeps the report, so the process's
    // end waits for the sending and about one second more, not for all of the server's work,
    // and starts no thread for it. Only a batch the server refused is sent again, split.
    try {
        std::vector<ReportExchange> sent;
        if (reportsForeground_) {
            std::string text = foregroundBody(false);
            if (auto outgoing = sendRequest(port_, "POST", "/foreground", &text, timeLeft()))
                sent.push_back(std::move(*outgoing));
        }
        std::size_t firstEvents = sent.size();
        for (auto& batch : reportBatches(std::move(pending), reportBodyLimit))
            batches.push_back(std::move(batch));
        std::vector<const SerializedEvents*> sentBatches, refused;
        for (const auto& batch : batches) {
            Delivery failure{};
            auto outgoing = sendEvents(port_, batchBody(batch), timeLeft(), failure);
            if (outgoing) {
                sent.push_back(std::move(*outgoing));
                sentBatches.push_back(&batch);
            } else if (failure == Delivery::refused) {
                refused.push_back(&batch);
            } else {
                break;
            }
        }
        awaitReplies(sent);
        for (std::size_t i = 0; i < sentBatches.size(); ++i)
            if (deliveryOf(sent[firstEvents + i]) == Delivery::refused)
                refused.push_back(sentBatches[i]);
        for (const auto* batch : refused)
            if (!postHalves(*batch, timeLeft))
                break;
    } catch (...) {
    }
}

} // namespace tardigon
