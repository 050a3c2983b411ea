#include "platform/Defaults.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/Base64.h"
#include "platform/AtomicFile.h"
#include "platform/Logger.h"

namespace tardigon {

namespace fs = std::filesystem;

namespace {
const Logger& defaultsLog() {
    static const Logger logger("com.orvendal.Tardigon", "defaults");
    return logger;
}

std::string errnoText() {
    return std::strerror(errno);
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}
} // namespace

std::optional<bool> DefaultsValue::boolValue() const {
    if (auto* v = std::get_if<bool>(&value_))
        return *v;
    return std::nullopt;
}

std::optional<std::int64_t> DefaultsValue::integerValue() const {
    if (auto* v = std::get_if<std::int64_t>(&value_))
        return *v;
    return std::nullopt;
}

std::optional<double> DefaultsValue::doubleValue() const {
    if (auto* v = std::get_if<double>(&value_))
        return *v;
    if (auto* v = std::get_if<std::int64_t>(&value_))
        return static_cast<double>(*v);
    return std::nullopt;
}

Json DefaultsValue::toJSON() const {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                return encodeNumber(v);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                Json data = Json::object();
                data["data"] = base64Encode(v);
                return data;
            } else if constexpr (std::is_same_v<T, Array>) {
                Json array = Json::array();
                for (const auto& element : v)
                    array.push_back(element.toJSON());
                return array;
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                Json object = Json::object();
                for (const auto& [key, element] : v)
                    object[key] = element.toJSON();
                return object;
            } else {
                return Json(v);
            }
        },
        value_);
}

std::optional<DefaultsValue> DefaultsValue::fromJSON(const Json& json) {
    switch (json.type()) {
    case Json::value_t::boolean:
        return DefaultsValue(json.get<bool>());
    case Json::value_t::number_integer:
        return DefaultsValue(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
        auto v = json.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX))
            return DefaultsValue(static_cast<double>(v));
        return DefaultsValue(static_cast<std::int64_t>(v));
    }
    case Json::value_t::number_float:
        return DefaultsValue(json.get<double>());
    case Json::value_t::string:
        return DefaultsValue(json.get<std::string>());
    case Json::value_t::array: {
        Array array;
        for (const auto& element : json)
            if (auto value = fromJSON(element))
                array.push_back(std::move(*value));
        return DefaultsValue(std::move(array));
    }
    case Json::value_t::object: {
        if (json.size() == 1 && json.contains("data") && json["data"].is_string())
            if (auto bytes = base64Decode(json["data"].get<std::string>()))
                return DefaultsValue(std::move(*bytes));
        Dictionary dictionary;
        for (const auto& [key, element] : json.items())
            if (auto value = fromJSON(element))
                dictionary.emplace(key, std::move(*value));
        return DefaultsValue(std::move(dictionary));
    }
    default:
        return std::nullopt;
    }
}

std::filesystem::path Defaults::configurationDirectory() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "tardigon";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
        home = entry->pw_dir;
    }
    return std::filesystem::path(home) / ".config" / "tardigon";
}

std::shared_ptr<Defaults> Defaults::standard() {
    static const std::shared_ptr<Defaults> defaults =
        std::make_shared<Defaults>(std::string(standardDomain));
    return defaults;
}

Defaults::Defaults(std::string domain) : Defaults(std::move(domain), configurationDirectory()) {}

Defaults::Defaults(std::string domain, std::filesystem::path directory, Access access,
                   FileSystemCalls* calls)
    : domain_(std::move(domain)), directory_(std::move(directory)), access_(access),
      calls_(calls ? calls : &FileSystemCalls::system()) {
    load();
}

Defaults::~Defaults() {
    if (writer_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true; // the writer empties the queue before it ends
        }
        wake_.notify_all();
        writer_.join();
    }
    if (watcher_.joinable()) {
        std::uint64_t one = 1;
        (void)::write(watcherStop_, &one, sizeof one);
        watcher_.join();
        ::close(watcherStop_);
    }
}

std::filesystem::path Defaults::filePath() const {
    return directory_ / (domain_ + ".json");
}

Defaults::Read Defaults::readFile() const {
    const std::string path = filePath();
    Read read;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            read.values.emplace();
        else
            read.problem = "cannot be opened: " + errnoText();
        return read;
    }
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        read.problem = "is a folder, not a file";
        return read;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            read.problem = "cannot be read: " + errnoText();
            ::close(fd);
            return read;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    try {
        Json json = Json::parse(text);
        if (!json.is_object())
            throw std::runtime_error("it is not a JSON object");
        Values values;
        for (const auto& [key, element] : json.items())
            if (auto value = DefaultsValue::fromJSON(element))
                values.emplace(key, std::move(*value));
        read.values = std::move(values);
    } catch (const std::exception& e) {
        read.problem = std::string("is not valid: ") + e.what();
    }
    return read;
}

void Defaults::load() {
    if (access_ == Access::readWrite)
        removeAbandonedTemporaryFiles();
    const std::string path = filePath();
    Read read = readFile();
    if (read.values) {
        base_ = values_ = std::move(*read.values);
        return;
    }
    struct stat status {};
    bool folder = stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (access_ == Access::readOnly || folder) {
        // Not ours to move: another program's domain, or a folder someone put in its place.
        writable_ = false;
        loadProblem_ = "The preferences file " + path + " " + read.problem +
                       (access_ == Access::readOnly ? "." : "; changes are not saved.");
        defaultsLog().error(*loadProblem_);
        return;
    }
    std::string aside = path + ".unreadable-" + timestamp();
    for (int n = 2; std::filesystem::exists(aside); ++n)
        aside = path + ".unreadable-" + timestamp() + "-" + std::to_string(n);
    if (std::rename(path.c_str(), aside.c_str()) == 0) {
        loadProblem_ =
            "The preferences file " + path + " " + read.problem + "; it was kept as " + aside + ".";
    } else {
        writable_ = false;
        loadProblem_ = "The preferences file " + path + " " + read.problem +
                       "; it could not be moved aside (" + errnoText() +
                       "), so changes are not saved.";
    }
    defaultsLog().error(*loadProblem_);
}

// A writer killed between creating its temporary file and renaming it leaves the file behind;
// one untouched for a minute belongs to nobody any more.
void Defaults::removeAbandonedTemporaryFiles() const {
    std::error_code error;
    const std::string prefix = "." + domain_ + ".json.";
    auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (fs::directory_iterator it(directory_, error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
            continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored) && it->last_write_time(ignored) < cutoff)
            fs::remove(it->path(), ignored);
    }
}

std::optional<DefaultsValue> Defaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> Defaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, value] : values_)
        keys.push_back(key);
    return keys;
}

std::optional<bool> Defaults::boolValue(std::string_view key) const {
    auto value = object(key);
    return value ? value->boolValue() : std::nullopt;
}

std::optional<std::int64_t> Defaults::integer(std::string_view key) const {
    auto value = object(key);
    return value ? value->integerValue() : std::nullopt;
}

std::optional<double> Defaults::doubleValue(std::string_view key) const {
    auto value = object(key);
    return value ? value->doubleValue() : std::nullopt;
}

std::optional<std::string> Defaults::string(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->stringValue())
        return std::nullopt;
    return *value->stringValue();
}

std::optional<Bytes> Defaults::data(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->dataValue())
        return std::nullopt;
    return *value->dataValue();
}

std::optional<DefaultsValue::Array> Defaults::array(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->arrayValue())
        return std::nullopt;
    return *value->arrayValue();
}

std::optional<DefaultsValue::Dictionary> Defaults::dictionary(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->dictionaryValue())
        return std::nullopt;
    return *value->dictionaryValue();
}

bool Defaults::recompute() {
    Values values = base_;
    for (const Changes* changes : {&inFlight_, &pending_})
        for (const auto& [key, value] : *changes) {
            if (value)
                values.insert_or_assign(key, *value);
            else
                values.erase(key);
        }
    bool changed = values != values_;
    values_ = std::move(values);
    return changed;
}

bool Defaults::change(Changes changes, Completion done) {
    if (access_ == Access::readOnly)
        return false;
    for (const auto& [key, value] : changes) {
        try {
            // A non-finite double or text that is not UTF-8 cannot be written, so none is taken.
            if (value)
                (void)value->toJSON().dump();
        } catch (const std::exception& e) {
            defaultsLog().error("Not storing \"" + key + "\": " + e.what());
            return false;
        }
    }
    {
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), std::make_move_iterator(changes.begin()),
                        std::make_move_iterator(changes.end()));
        if (done)
            pendingDone_.push_back(std::move(done));
        ++queued_;
        recompute();
        if (!writer_.joinable())
            writer_ = std::thread([this] { writerLoop(); });
    }
    wake_.notify_all();
    return true;
}

bool Defaults::set(std::string_view key, DefaultsValue value) {
    Changes changes;
    changes.emplace_back(std::string(key), std::move(value));
    auto result = std::make_shared<std::promise<bool>>();
    if (!change(std::move(changes), [result](const auto& error) { result->set_value(!error); }))
        return false;
    return result->get_future().get();
}

bool Defaults::set(std::vector<std::pair<std::string, DefaultsValue>> values) {
    bool allTaken = true;
    Changes changes;
    for (auto& [key, value] : values) {
        try {
            (void)value.toJSON().dump();
            changes.emplace_back(std::move(key), std::move(value));
        } catch (const std::exception& e) {
            defaultsLog().error("Not storing \"" + key + "\": " + e.what());
            allTaken = false;
        }
    }
    auto result = std::make_shared<std::promise<bool>>();
    if (!change(std::move(changes), [result](const auto& error) { result->set_value(!error); }))
        return false;
    return result->get_future().get() && allTaken;
}

bool Defaults::remove(std::string_view key) {
    Changes changes;
    changes.emplace_back(std::string(key), std::nullopt);
    auto result = std::make_shared<std::promise<bool>>();
    if (!change(std::move(changes), [result](const auto& error) { result->set_value(!error); }))
        return false;
    return result->get_future().get();
}

std::optional<std::string> Defaults::flush() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return written_ == queued_; });
    return lastError_;
}

void Defaults::writerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty() || written_ != queued_; });
        if (written_ == queued_ && pending_.empty())
            return; // stopping, and nothing is left
        // Everything queued so far goes out in one write, in the order it was queued.
        inFlight_ = std::move(pending_);
        pending_.clear();
        std::vector<Completion> done = std::move(pendingDone_);
        pendingDone_.clear();
        std::uint64_t upTo = queued_;
        Changes batch = inFlight_;
        lock.unlock();

        std::optional<Values> base;
        std::shared_ptr<void> fileLock;
        std::optional<std::string> error = writeBatch(batch, base, fileLock);

        // Taken over while the file lock is still held (file lock, then mutex: the watcher's
        // order too), so that an outside edit the watcher reads once the lock goes is never
        // overwritten with this older copy of the file.
        lock.lock();
        if (base)
            base_ = std::move(*base);
        inFlight_.clear();
        bool changed = recompute();
        written_ = upTo;
        lastError_ = error;
        lock.unlock();
        fileLock.reset();
        if (error)
            defaultsLog().error(*error);
        wake_.notify_all();
        for (auto& completion : done)
            completion(error);
        // A failed write takes its changes back; a successful one may bring in other writers'.
        if (changed)
            notifyChanged();
        lock.lock();
    }
}

void Defaults::notifyChanged() {
    std::function<void()> changed;
    {
        std::lock_guard lock(mutex_);
        changed = changed_;
    }
    if (changed)
        changed();
}

namespace {
// An advisory lock on the domain, held from the re-read to the rename, so that two writers never
// both start from the same file and one of them drops the other's keys.
class DomainLock {
public:
    DomainLock(const fs::path& path, int operation, FileSystemCalls& calls) : calls_(calls) {
        fd_ = calls_.openFile(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = errnoText();
            return;
        }
        while (flock(fd_, operation) != 0) {
            if (errno != EINTR) {
                error_ = errnoText();
                break;
            }
        }
    }
    ~DomainLock() {
        if (fd_ >= 0)
            calls_.close(fd_);
    }
    DomainLock(const DomainLock&) = delete;
    DomainLock& operator=(const DomainLock&) = delete;
    const std::optional<std::string>& error() const { return error_; }

private:
    FileSystemCalls& calls_;
    int fd_ = -1;
    std::optional<std::string> error_;
};
} // namespace

std::optional<std::string> Defaults::writeBatch(const Changes& batch, std::optional<Values>& base,
                                                std::shared_ptr<void>& fileLock) {
    const std::string path = filePath();
    if (!writable_)
        return "The preferences file " + path + " could not be read, so nothing is written to it.";
    std::error_code error;
    fs::create_directories(directory_, error);
    if (error)
        return "Cannot create " + directory_.string() + ": " + error.message();
    auto lock =
        std::make_shared<DomainLock>(directory_ / ("." + domain_ + ".json.lock"), LOCK_EX, *calls_);
    if (lock->error())
        return "Cannot lock " + path + ": " + *lock->error();
    fileLock = lock;
    Read read = readFile();
    if (!read.values)
        // Someone else's edit that does not parse (yet): writing now would lose it.
        return "The preferences file " + path + " " + read.problem +
               ", so the change was not saved.";
    Values values = *read.values;
    base = *read.values;
    for (const auto& [key, value] : batch) {
        if (value)
            values.insert_or_assign(key, *value);
        else
            values.erase(key);
    }
    Json file = Json::object();
    for (const auto& [k, v] : values)
        file[k] = v.toJSON();
    if (auto why = writeFileAtomically(path, file.dump(2) + "\n", 0600, *calls_))
        return "Cannot write " + path + ": " + *why;
    base = std::move(values);
    return std::nullopt;
}

void Defaults::watch(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
    if (watcher_.joinable() || !changed_)
        return;
    std::error_code error;
    fs::create_directories(directory_, error);
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || inotify_add_watch(fd, directory_.c_str(),
                                    IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
        defaultsLog().error("Cannot watch " + directory_.string() + ": " + errnoText() +
                            "; changes made outside are seen after a restart.");
        if (fd >= 0)
            ::close(fd);
        return;
    }
    watcherStop_ = eventfd(0, EFD_CLOEXEC);
    watcher_ = std::thread([this, fd, stop = watcherStop_] { watcherLoop(fd, stop); });
}

void Defaults::watcherLoop(int inotifyFd, int stopFd) {
    const std::string name = domain_ + ".json";
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        bool ours = false;
        for (;;) {
            ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len && name == event->name)
                    ours = true;
                p += sizeof(inotify_event) + event->len;
            }
        }
        if (!ours)
            continue;
        bool changed = false;
        {
            // Shared: a writer's re-read, write and take-over of the result are one step.
            DomainLock lock(directory_ / ("." + domain_ + ".json.lock"), LOCK_SH, *calls_);
            Read read = readFile();
            // A file half written in place by an editor does not parse; its next event will.
            if (read.values) {
                std::lock_guard guard(mutex_);
                base_ = std::move(*read.values);
                changed = recompute();
            }
        }
        if (changed)
            notifyChanged();
    }
    ::close(inotifyFd);
}

} // namespace tardigon
