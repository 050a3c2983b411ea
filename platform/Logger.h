#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tardigon {

enum class LogLevel { debug, info, error };

struct LogEntry {
    std::string subsystem;
    std::string category;
    LogLevel level = LogLevel::info;
    std::string message;
    bool operator==(const LogEntry&) const = default;
};

// Where log entries go. Sinks are called from any thread and must guard themselves.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry& entry) = 0;
};

// Lines "subsystem[category] level: message" on stderr, leaving out entries below `minimum`.
class StderrLogSink : public LogSink {
public:
    explicit StderrLogSink(LogLevel minimum = LogLevel::info) : minimum_(minimum) {}
    void write(const LogEntry& entry) override;

private:
    LogLevel minimum_;
};

// The system log (syslog): debug, info and error become LOG_DEBUG, LOG_INFO and LOG_ERR.
class SyslogLogSink : public LogSink {
public:
    void write(const LogEntry& entry) override;
};

// Keeps every entry, for tests to read back.
class CapturingLogSink : public LogSink {
public:
    void write(const LogEntry& entry) override;
    std::vector<LogEntry> entries() const;
    std::vector<std::string> messages(LogLevel level) const;
    void clear();

private:
    mutable std::mutex mutex_; // guards entries_
    std::vector<LogEntry> entries_;
};

// A log of one subsystem and category. Cheap to copy; messages arrive already formatted, and
// every message goes to the process-wide sink (stderr at info level unless replaced).
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    static void setSink(std::shared_ptr<LogSink> sink);
    static std::shared_ptr<LogSink> sink();

private:
    std::string subsystem_;
    std::string category_;
};

// Keeps a line that outside traffic can repeat at will (a refused peer's every connection) from
// flooding the log: one line per `interval` seconds gets through, and says how many were held
// back since the last one. Safe from any thread.
class LogThrottle {
public:
    explicit LogThrottle(double interval) : interval_(interval) {}
    // The number of lines held back since the last one let through, when the line at `now`
    // (seconds, monotonic) may be written; nothing when it is held back.
    std::optional<std::uint64_t> admit(double now);

private:
    std::mutex mutex_; // guards the fields below
    double interval_;
    std::optional<double> lastWritten_;
    std::uint64_t heldBack_ = 0;
};

// Sends every log entry to a capturing sink while it lives, then restores the previous sink.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    CapturingLogSink& sink() { return *capture_; }

private:
    std::shared_ptr<CapturingLogSink> capture_;
    std::shared_ptr<LogSink> previous_;
};

} // namespace tardigon
