#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "model/Bytes.h"
#include "model/Coding.h"

namespace tardigon {

// One stored user default: a bool, an integer, a double, a text, bytes ("data"), an array or a
// dictionary of such values. Integers and doubles are kept apart the way JSON keeps them: 3 is
// an integer, 3.5 a double.
class DefaultsValue {
public:
    using Array = std::vector<DefaultsValue>;
    using Dictionary = std::map<std::string, DefaultsValue>;
    enum class Kind { boolean, integer, real, string, data, array, dictionary };

    DefaultsValue(bool value) : value_(value) {}
    DefaultsValue(std::int64_t value) : value_(value) {}
    DefaultsValue(int value) : value_(std::int64_t{value}) {}
    DefaultsValue(double value) : value_(value) {}
    DefaultsValue(std::string value) : value_(std::move(value)) {}
    DefaultsValue(const char* value) : value_(std::string(value)) {}
    DefaultsValue(Bytes value) : value_(std::move(value)) {}
    DefaultsValue(Array value) : value_(std::move(value)) {}
    DefaultsValue(Dictionary value) : value_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // Each is none when the value is of another kind. A whole double does not pass for an
    // integer unless it was stored as one; an integer does pass for a double.
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> integerValue() const;
    std::optional<double> doubleValue() const;
    const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
    const Bytes* dataValue() const { return std::get_if<Bytes>(&value_); }
    const Array* arrayValue() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionaryValue() const { return std::get_if<Dictionary>(&value_); }

    // The file form: plain JSON, except data, which is {"data":"<base64>"}. Throws
    // EncodingError for a non-finite double.
    Json toJSON() const;
    // Null has no value form; an object whose only member "data" is valid Base64 is data.
    static std::optional<DefaultsValue> fromJSON(const Json& json);

    bool operator==(const DefaultsValue&) const = default;

private:
    std::variant<bool, std::int64_t, double, std::string, Bytes, Array, Dictionary> value_;
};

class FileSystemCalls;

// A domain of user defaults: one JSON object in $XDG_CONFIG_HOME/tardigon/<domain>.json
// (~/.config when the variable is unset or not absolute). People, scripts and other processes
// may write the file too, so a save changes only the keys this process set: on the domain's own
// writer thread, under an advisory lock (.<domain>.json.lock beside it), the file is read again,
// those keys are changed and the result replaces the file atomically (temporary file, fsync,
// rename, folder fsync). Changes are seen by readers at once and written in order, coalesced.
// A file that cannot be read when the domain is opened is moved aside (to
// <domain>.json.unreadable-<time>) and reported, never overwritten; when it cannot be moved,
// nothing is written. Safe to use from any thread.
class Defaults {
public:
    // The application's own domain, "com.orvendal.Tardigon", opened on first use.
    static std::shared_ptr<Defaults> standard();
    static constexpr std::string_view standardDomain = "com.orvendal.Tardigon";

    // $XDG_CONFIG_HOME/tardigon, or ~/.config/tardigon.
    static std::filesystem::path configurationDirectory();

    // A read-only domain is read once and never changed, moved or written, whatever it holds.
    enum class Access { readWrite, readOnly };
    // Why a write failed, or none once it is on disk.
    using Completion = std::function<void(const std::optional<std::string>& error)>;
    // A change of one key: a value, or none to remove it.
    using Changes = std::vector<std::pair<std::string, std::optional<DefaultsValue>>>;

    explicit Defaults(std::string domain);
    Defaults(std::string domain, std::filesystem::path directory, Access access = Access::readWrite,
             FileSystemCalls* calls = nullptr);
    // Writes what is still queued.
    ~Defaults();
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

    const std::string& domain() const { return domain_; }
    std::filesystem::path filePath() const;

    // None when the key is absent. Use it to tell an absent value from one of the wrong kind.
    std::optional<DefaultsValue> object(std::string_view key) const;
    bool contains(std::string_view key) const { return object(key).has_value(); }
    std::vector<std::string> keys() const;

    // None when absent or of another kind (see DefaultsValue).
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Bytes> data(std::string_view key) const;
    std::optional<DefaultsValue::Array> array(std::string_view key) const;
    std::optional<DefaultsValue::Dictionary> dictionary(std::string_view key) const;

    // Queues the changes, seen by readers at once, and returns without waiting for the disk.
    // `done` runs on the writer thread once they are written or have failed; a failed write's
    // changes are dropped from memory again, so the domain always shows what the file holds.
    // False (and nothing queued) when a value cannot be stored (a non-finite double, text that
    // is not UTF-8) or the domain is read-only; `done` is then not called.
    bool change(Changes changes, Completion done = {});

    // Store, store together or remove, then wait for the write. False when a value cannot be
    // stored or the file could not be written. Not for the main thread: it waits on the disk.
    bool set(std::string_view key, DefaultsValue value);
    bool set(std::vector<std::pair<std::string, DefaultsValue>> values);
    bool remove(std::string_view key);
    // Waits until everything queued is written; the last write's error, or none.
    std::optional<std::string> flush();

    // Watches the file for changes made outside this process (inotify on the folder) and takes
    // them in. `changed` runs on a thread of the domain whenever what the domain holds changed
    // other than by this process's own queued changes: an outside edit, or a failed write.
    // An empty function stops the announcements.
    void watch(std::function<void()> changed);

    // Why the file was not read as it stood when the domain was opened (its old copy's path
    // included), or none.
    const std::optional<std::string>& loadProblem() const { return loadProblem_; }

private:
    using Values = std::map<std::string, DefaultsValue, std::less<>>;
    struct Read {
        std::optional<Values> values; // none when the file could not be read
        std::string problem;          // why not
    };

    void load();
    void removeAbandonedTemporaryFiles() const;
    Read readFile() const;
    void writerLoop();
    void watcherLoop(int inotifyFd, int stopFd);
    // Why the write failed, or none. `base` gets the file as written, or as re-read when only
    // the write failed; `fileLock` then holds the domain's file lock until it is reset.
    std::optional<std::string> writeBatch(const Changes& batch, std::optional<Values>& base,
                                          std::shared_ptr<void>& fileLock);
    // With mutex_ held: values_ again from base_ and the changes not yet written; true when
    // that changed what readers see.
    bool recompute();
    void notifyChanged();

    std::string domain_;
    std::filesystem::path directory_;
    Access access_;
    FileSystemCalls* calls_;
    std::optional<std::string> loadProblem_;
    bool writable_ = true; // false while an unreadable file could not be moved aside

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable wake_;
    Values base_;   // the file as last read or written
    Values values_; // base_ with the queued and in-flight changes: what readers see
    Changes pending_;
    std::vector<Completion> pendingDone_;
    Changes inFlight_;
    std::uint64_t queued_ = 0, written_ = 0;
    std::optional<std::string> lastError_;
    bool stopping_ = false;
    std::thread writer_;
    std::function<void()> changed_;
    std::thread watcher_;
    int watcherStop_ = -1;
};

} // namespace tardigon
