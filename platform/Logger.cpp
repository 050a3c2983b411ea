#include "platform/Logger.h"

#include <cstdio>
#include <syslog.h>
#include <utility>

namespace tardigon {

namespace {

std::mutex sinkMutex; // guards currentSink
std::shared_ptr<LogSink>& currentSink() {
    static std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
    return sink;
}

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::error:
        return "error";
    }
    return "?";
}

} // namespace

void StderrLogSink::write(const LogEntry& entry) {
    if (entry.level < minimum_)
        return;
    std::string line = entry.subsystem + "[" + entry.category + "] " + levelName(entry.level) +
                       ": " + entry.message + "\n";
    // One write per line keeps lines of different threads apart.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void SyslogLogSink::write(const LogEntry& entry) {
    int priority = entry.level == LogLevel::error  ? LOG_ERR
                   : entry.level == LogLevel::info ? LOG_INFO
                                                   : LOG_DEBUG;
    // The message is an argument, never the format: it may contain '%'.
    syslog(priority, "%s[%s] %s", entry.subsystem.c_str(), entry.category.c_str(),
           entry.message.c_str());
}

void CapturingLogSink::write(const LogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<LogEntry> CapturingLogSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CapturingLogSink::messages(LogLevel level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& entry : entries_)
        if (entry.level == level)
            result.push_back(entry.message);
    return result;
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::optional<std::uint64_t> LogThrottle::admit(double now) {
    std::lock_guard lock(mutex_);
    if (lastWritten_ && now >= *lastWritten_ && now - *lastWritten_ < interval_) {
        ++heldBack_;
        return std::nullopt;
    }
    lastWritten_ = now;
    return std::exchange(heldBack_, 0);
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
    auto target = sink();
    if (target)
        target->write(LogEntry{subsystem_, category_, level, std::string(message)});
}

void Logger::setSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex);
    currentSink() = std::move(sink);
}

std::shared_ptr<LogSink> Logger::sink() {
    std::lock_guard lock(sinkMutex);
    return currentSink();
}

ScopedLogCapture::ScopedLogCapture()
    : capture_(std::make_shared<CapturingLogSink>()), previous_(Logger::sink()) {
    Logger::setSink(capture_);
}

ScopedLogCapture::~ScopedLogCapture() {
    Logger::setSink(previous_);
}

} // namespace tardigon
