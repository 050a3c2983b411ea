#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Defaults.h"

namespace defaults_tests {

using namespace tardigon;
namespace fs = std::filesystem;

namespace {

struct TemporaryDirectory {
    fs::path path;
    TemporaryDirectory() {
        std::string pattern = (fs::temp_directory_path() / "tardigon-defaults-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() { fs::remove_all(path); }
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs `body` in a child process as a user that root's rights over files do not help: this
// user when not root, else uid and gid 65534, which gets `owned` handed over first. The child's
// exit code: 0 when `body` returned 0.
int asUnprivilegedUser(const fs::path& owned, const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0) {
            if (chown(owned.c_str(), 65534, 65534) != 0 || setgroups(0, nullptr) != 0 ||
                setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(100);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// Each key of the file read through every typed getter: absent and wrong-kind values both give
// none, but only the wrong kind shows up through object().
TEST(Defaults, TypedReadsTellAbsentFromWrongKind) {
    TemporaryDirectory dir;
    writeFile(dir.path / "d.json", R"({"flag": true, "count": 3, "ratio": 2.5, "name": "x",
        "blob": {"data": "AAEC/w=="}, "list": [1, "a"], "map": {"k": false},
        "notData": {"data": "**"}, "nothing": null})");
    Defaults d("d", dir.path);
    ASSERT_FALSE(d.loadProblem());

    struct Row {
        const char* key;
        bool present;
        std::optional<bool> b;
        std::optional<std::int64_t> i;
        std::optional<double> r;
        bool isString, isData, isArray, isDictionary;
    };
    const Row rows[] = {
        {"missing", false, {}, {}, {}, false, false, false, false},
        {"nothing", false, {}, {}, {}, false, false, false, false}, // null is no value
        {"flag", true, true, {}, {}, false, false, false, false},   // a bool is not a number
        {"count", true, {}, 3, 3.0, false, false, false, false},    // an integer is also a double
        {"ratio", true, {}, {}, 2.5, false, false, false, false},   // 2.5 is no integer
        {"name", true, {}, {}, {}, true, false, false, false},
        {"blob", true, {}, {}, {}, false, true, false, false},
        {"list", true, {}, {}, {}, false, false, true, false},
        {"map", true, {}, {}, {}, false, false, false, true},
        {"notData", true, {}, {}, {}, false, false, false, true}, // bad Base64: a dictionary
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(d.object(row.key).has_value(), row.present);
        EXPECT_EQ(d.boolValue(row.key), row.b);
        EXPECT_EQ(d.integer(row.key), row.i);
        EXPECT_EQ(d.doubleValue(row.key), row.r);
        EXPECT_EQ(d.string(row.key).has_value(), row.isString);
        EXPECT_EQ(d.data(row.key).has_value(), row.isData);
        EXPECT_EQ(d.array(row.key).has_value(), row.isArray);
        EXPECT_EQ(d.dictionary(row.key).has_value(), row.isDictionary);
    }
    EXPECT_EQ(*d.data("blob"), (Bytes{0, 1, 2, 255}));
    EXPECT_EQ(d.array("list")->size(), 2u);
}

TEST(Defaults, ValuesSurviveReopeningWithTheirKinds) {
    TemporaryDirectory dir;
    Bytes bytes{'{', '"', 0, 0xff, '\n'}; // not text: must come back byte for byte
    {
        Defaults d("com.example.domain", dir.path);
        EXPECT_TRUE(d.set("flag", false));
        EXPECT_TRUE(d.set("count", std::int64_t{-7}));
        EXPECT_TRUE(d.set("whole", 780.0));
        EXPECT_TRUE(d.set("text", "café"));
        EXPECT_TRUE(d.set("bytes", bytes));
        EXPECT_TRUE(d.set("nested", DefaultsValue::Dictionary{
                                        {"a", DefaultsValue::Array{1, 2.5, "b", Bytes{1}}}}));
        EXPECT_TRUE(d.set("gone", true));
        EXPECT_TRUE(d.remove("gone"));
        EXPECT_TRUE(d.remove("never there"));
    }
    struct stat status {};
    ASSERT_EQ(stat((dir.path / "com.example.domain.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    Defaults again("com.example.domain", dir.path);
    EXPECT_EQ(again.boolValue("flag"), false);
    EXPECT_EQ(again.integer("count"), -7);
    // A whole double is written without a fraction, so it reads back as a number either way.
    EXPECT_EQ(again.doubleValue("whole"), 780.0);
    EXPECT_EQ(again.string("text"), "café");
    EXPECT_EQ(again.data("bytes"), bytes);
    EXPECT_EQ(again.object("nested"), DefaultsValue(DefaultsValue::Dictionary{
                                          {"a", DefaultsValue::Array{1, 2.5, "b", Bytes{1}}}}));
    EXPECT_FALSE(again.contains("gone"));
    EXPECT_EQ(again.keys(),
              (std::vector<std::string>{"bytes", "count", "flag", "nested", "text", "whole"}));
    // The file is plain JSON that people may edit; data is {"data": base64}.
    EXPECT_NE(readFile(again.filePath()).find(R"("bytes": {)"), std::string::npos);
}

TEST(Defaults, RefusesValuesThatCannotBeWritten) {
    TemporaryDirectory dir;
    Defaults d("d", dir.path);
    ASSERT_TRUE(d.set("keep", 1));
    EXPECT_FALSE(d.set("nan", std::nan("")));
    EXPECT_FALSE(d.set("deep", DefaultsValue::Array{INFINITY}));
    EXPECT_FALSE(d.set("latin1", std::string("caf\xe9")));
    EXPECT_FALSE(d.contains("nan"));
    EXPECT_FALSE(d.contains("latin1"));
    EXPECT_EQ(Defaults("d", dir.path).keys(), std::vector<std::string>{"keep"});
}

TEST(Defaults, AnUnreadableFileIsKeptAsideAndReported) {
    TemporaryDirectory dir;
    const std::string broken = "{\"AutomationEnabled\": tru";
    writeFile(dir.path / "d.json", broken);
    Defaults d("d", dir.path);
    ASSERT_TRUE(d.loadProblem());
    EXPECT_FALSE(d.contains("AutomationEnabled"));
    fs::path aside;
    for (const auto& entry : fs::directory_iterator(dir.path))
        if (entry.path().filename().string().starts_with("d.json.unreadable-"))
            aside = entry.path();
    ASSERT_FALSE(aside.empty());
    EXPECT_NE(d.loadProblem()->find(aside.string()), std::string::npos);
    EXPECT_EQ(readFile(aside), broken);
    EXPECT_TRUE(d.set("new", 1));
    EXPECT_EQ(readFile(aside), broken);

    // A JSON value that is not an object is no preferences file either.
    writeFile(dir.path / "e.json", "[1,2]");
    EXPECT_TRUE(Defaults("e", dir.path).loadProblem());
}

TEST(Defaults, AFileThatCannotBeMovedAsideIsNeverOverwritten) {
    TemporaryDirectory dir;
    // Root writes into read-only folders, so the case runs as another user.
    EXPECT_EQ(asUnprivilegedUser(dir.path,
                                 [&] {
                                     writeFile(dir.path / "locked" / "d.json", "not json");
                                     chmod((dir.path / "locked").c_str(), 0500);
                                     Defaults d("d", dir.path / "locked");
                                     int failed = !d.loadProblem() || d.set("x", 1);
                                     chmod((dir.path / "locked").c_str(), 0700);
                                     return failed ||
                                            readFile(dir.path / "locked" / "d.json") != "not json";
                                 }),
              0);
}

// A write that fails (a read-only folder, a full disk) is reported to the one who made the
// change and taken back, so that the domain shows what the file holds.
TEST(Defaults, AFailedWriteIsReportedAndTakenBack) {
    TemporaryDirectory dir;
    EXPECT_EQ(asUnprivilegedUser(dir.path,
                                 [&] {
                                     fs::path folder = dir.path / "ro";
                                     writeFile(folder / "d.json", R"({"kept": 1})");
                                     chmod(folder.c_str(), 0500);
                                     Defaults d("d", folder);
                                     std::promise<std::optional<std::string>> reported;
                                     Defaults::Changes changes;
                                     changes.emplace_back("lost", DefaultsValue(2));
                                     if (!d.change(std::move(changes), [&](const auto& error) {
                                             reported.set_value(error);
                                         }))
                                         return 1;
                                     auto error = reported.get_future().get();
                                     int failed = !error || d.contains("lost") ||
                                                  d.integer("kept") != 1 || d.set("also", 3) ||
                                                  d.contains("also");
                                     chmod(folder.c_str(), 0700);
                                     return failed;
                                 }),
              0);
}

// A folder where the file should be is no parse error: it is reported as a folder and left
// alone.
TEST(Defaults, AFolderInPlaceOfTheFileIsReportedAsOne) {
    TemporaryDirectory dir;
    fs::create_directories(dir.path / "d.json");
    Defaults d("d", dir.path);
    ASSERT_TRUE(d.loadProblem());
    EXPECT_NE(d.loadProblem()->find("is a folder"), std::string::npos) << *d.loadProblem();
    EXPECT_EQ(d.loadProblem()->find("parse"), std::string::npos) << *d.loadProblem();
    EXPECT_FALSE(d.set("x", 1));
    EXPECT_TRUE(fs::is_directory(dir.path / "d.json"));
}

// Another program's domain opened read-only is never moved, changed or written, whatever it
// holds.
TEST(Defaults, AReadOnlyDomainIsLeftAsItIs) {
    TemporaryDirectory dir;
    for (std::string text : {R"({"a": 1})", "{broken"}) {
        writeFile(dir.path / "old.json", text);
        Defaults d("old", dir.path, Defaults::Access::readOnly);
        EXPECT_EQ(d.loadProblem().has_value(), text == "{broken");
        EXPECT_FALSE(d.set("b", 2));
        EXPECT_EQ(readFile(dir.path / "old.json"), text);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1)
            << "nothing beside it";
    }
}

TEST(Defaults, ConfigurationDirectoryFollowsXdgOnlyWhenAbsolute) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    std::string savedValue = saved ? saved : "";
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(Defaults::configurationDirectory(), fs::path("/cfg/tardigon"));
    setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
    EXPECT_EQ(Defaults::configurationDirectory(), fs::path("/home/someone/.config/tardigon"));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Defaults::configurationDirectory(), fs::path("/home/someone/.config/tardigon"));
    if (saved)
        setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
}

// A writer killed at a random moment leaves the whole old file or the whole new one.
TEST(Defaults, AWriterKilledMidWriteLeavesAWholeFile) {
    TemporaryDirectory dir;
    const std::string big(256 * 1024, 'x'); // large, so a kill often lands inside a write
    {
        Defaults seed("d", dir.path);
        ASSERT_TRUE(seed.set("generation", 0));
        ASSERT_TRUE(seed.set("payload", big));
    }
    std::mt19937 random(42);
    for (int round = 0; round < 25; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Defaults d("d", dir.path);
            for (std::int64_t generation = 1;; ++generation)
                d.set("generation", generation);
        }
        usleep(std::uniform_int_distribution<useconds_t>(1000, 20000)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        Defaults after("d", dir.path);
        ASSERT_FALSE(after.loadProblem()) << "round " << round << ": " << *after.loadProblem();
        ASSERT_TRUE(after.integer("generation")) << "round " << round;
        ASSERT_EQ(after.string("payload"), big) << "round " << round;
    }
}

TEST(Defaults, OpeningRemovesOnlyAbandonedTemporaryFiles) {
    TemporaryDirectory dir;
    writeFile(dir.path / ".d.json.abc123", "{\"half");
    writeFile(dir.path / ".d.json.def456", "{\"fresh");
    writeFile(dir.path / ".other.json.abc123", "{");
    auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(dir.path / ".d.json.abc123", old);
    fs::last_write_time(dir.path / ".other.json.abc123", old);
    Defaults d("d", dir.path);
    EXPECT_FALSE(fs::exists(dir.path / ".d.json.abc123"));
    EXPECT_TRUE(fs::exists(dir.path / ".d.json.def456")); // may be another writer's, still busy
    EXPECT_TRUE(fs::exists(dir.path / ".other.json.abc123"));
}

// Two processes writing different keys of one domain at the same time: each save re-reads the
// file under the lock and changes only its own keys, so no key is lost.
TEST(Defaults, TwoProcessesWritingDifferentKeysLoseNone) {
    TemporaryDirectory dir;
    constexpr int keysEach = 40;
    std::vector<pid_t> children;
    for (std::string name : {"a", "b"}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Defaults d("d", dir.path);
            bool ok = true;
            for (int i = 0; i < keysEach; ++i)
                ok = d.set(name + std::to_string(i), i) && ok;
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Defaults("d", dir.path).keys().size(), 2u * keysEach);
}

namespace {

// Records the calls of a file replacement, with the path each descriptor stands for; it can
// hold the first fsync until released, to show that writers do not wait for the disk.
class RecordingCalls : public FileSystemCalls {
public:
    std::vector<std::string> calls;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool holdFirstSync = false;

    int makeTemporary(std::string& pattern, int flags) override {
        int fd = FileSystemCalls::makeTemporary(pattern, flags);
        paths_[fd] = fs::path(pattern).filename().string().substr(0, 7);
        calls.push_back("create " + paths_[fd]);
        return fd;
    }
    int openFile(const char* path, int flags, mode_t mode) override {
        int fd = FileSystemCalls::openFile(path, flags, mode);
        paths_[fd] = fs::is_directory(path) ? "folder" : fs::path(path).filename().string();
        calls.push_back("open " + paths_[fd]);
        return fd;
    }
    ssize_t write(int fd, const void* data, std::size_t size) override {
        calls.push_back("write " + paths_[fd]);
        return FileSystemCalls::write(fd, data, size);
    }
    int fsync(int fd) override {
        if (holdFirstSync) {
            holdFirstSync = false;
            released.wait();
        }
        calls.push_back("fsync " + paths_[fd]);
        return FileSystemCalls::fsync(fd);
    }
    int rename(const char* from, const char* to) override {
        calls.push_back("rename " + fs::path(from).filename().string().substr(0, 7) + " " +
                        fs::path(to).filename().string());
        return FileSystemCalls::rename(from, to);
    }

private:
    std::map<int, std::string> paths_;
};

} // namespace

// The order that keeps a whole file through a crash or a power cut: the data goes to a
// temporary file beside the domain, which is synced before it replaces the domain, and the
// folder is synced after. Nothing is ever written to the domain file itself.
TEST(Defaults, AWriteReachesTheDiskThroughASyncedTemporaryFile) {
    TemporaryDirectory dir;
    RecordingCalls recorder;
    {
        Defaults d("d", dir.path, Defaults::Access::readWrite, &recorder);
        ASSERT_TRUE(d.set("key", 1));
    }
    std::vector<std::string> fsyncs, writes;
    for (const auto& call : recorder.calls) {
        if (call.starts_with("write "))
            writes.push_back(call);
    }
    EXPECT_EQ(std::set<std::string>(writes.begin(), writes.end()),
              std::set<std::string>{"write .d.json"});
    auto at = [&](const std::string& call) {
        return std::find(recorder.calls.begin(), recorder.calls.end(), call) -
               recorder.calls.begin();
    };
    std::ptrdiff_t end = static_cast<std::ptrdiff_t>(recorder.calls.size());
    ASSERT_LT(at("fsync .d.json"), end) << "the new file is synced";
    ASSERT_LT(at("rename .d.json d.json"), end) << "the new file replaces the old one";
    ASSERT_LT(at("fsync folder"), end) << "the folder is synced";
    EXPECT_LT(at("write .d.json"), at("fsync .d.json"));
    EXPECT_LT(at("fsync .d.json"), at("rename .d.json d.json"));
    EXPECT_LT(at("rename .d.json d.json"), at("fsync folder"));
    EXPECT_EQ(readFile(dir.path / "d.json"), "{\n  \"key\": 1\n}\n");
}

// A change returns before the disk is written: readers see it at once, and the write follows
// on the domain's own thread, in order, with later changes coalesced.
TEST(Defaults, ChangesDoNotWaitForTheDisk) {
    TemporaryDirectory dir;
    RecordingCalls recorder;
    recorder.holdFirstSync = true;
    Defaults d("d", dir.path, Defaults::Access::readWrite, &recorder);
    std::vector<std::string> done;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    for (int i = 0; i < 3; ++i) {
        Defaults::Changes changes;
        changes.emplace_back("n", DefaultsValue(i));
        ASSERT_TRUE(d.change(std::move(changes), [&, i](const auto& error) {
            std::lock_guard lock(doneMutex);
            done.push_back(std::to_string(i) + (error ? " failed" : ""));
            doneChanged.notify_all();
        }));
        EXPECT_EQ(d.integer("n"), i);
    }
    {
        std::lock_guard lock(doneMutex);
        EXPECT_TRUE(done.empty()) << "the disk is still held";
    }
    recorder.release.set_value();
    EXPECT_EQ(d.flush(), std::nullopt);
    {
        // The writer thread runs them once the write is done, which flush() may see first.
        std::unique_lock lock(doneMutex);
        doneChanged.wait_for(lock, std::chrono::seconds(20), [&] { return done.size() >= 3; });
        EXPECT_EQ(done, (std::vector<std::string>{"0", "1", "2"}));
    }
    EXPECT_EQ(Defaults("d", dir.path).integer("n"), 2);
    EXPECT_LE(std::count(recorder.calls.begin(), recorder.calls.end(), "rename .d.json d.json"), 2)
        << "changes queued during a write go out together";
}

// An edit made outside (a script, a person, another instance) is taken in and announced; this
// process's own writes are not announced, and its keys still queued stay.
TEST(Defaults, AnOutsideEditIsNoticedAndAnnounced) {
    TemporaryDirectory dir;
    Defaults d("d", dir.path);
    std::mutex mutex;
    std::condition_variable announced;
    int announcements = 0;
    d.watch([&] {
        std::lock_guard lock(mutex);
        ++announcements;
        announced.notify_all();
    });
    ASSERT_TRUE(d.set("own", 1));
    // A text editor that writes in place, as a person would.
    { std::ofstream(dir.path / "d.json") << R"({"own": 1, "AutomationEnabled": true})"; }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(announced.wait_for(lock, std::chrono::seconds(20), [&] { return announcements; }));
    EXPECT_EQ(announcements, 1) << "own writes are not announced";
    EXPECT_EQ(d.boolValue("AutomationEnabled"), true);
    EXPECT_EQ(d.integer("own"), 1);
}

namespace {

// Holds the first thread that lets go of the domain's file lock after arm(), just after it did,
// until released (or for 20 s at most), so that other writers and the watcher can run then.
class LockReleasePause : public FileSystemCalls {
public:
    std::promise<void> paused;
    std::promise<void> release;

    void arm() { armed_ = true; }
    int openFile(const char* path, int flags, mode_t mode) override {
        int fd = FileSystemCalls::openFile(path, flags, mode);
        if (fd >= 0 && std::string_view(path).ends_with(".lock")) {
            std::lock_guard lock(mutex_);
            lockFiles_.insert(fd);
        }
        return fd;
    }
    int close(int fd) override {
        bool hold;
        {
            std::lock_guard lock(mutex_);
            hold = lockFiles_.erase(fd) && std::exchange(armed_, false);
        }
        int result = FileSystemCalls::close(fd);
        if (hold) {
            paused.set_value();
            release.get_future().wait_for(std::chrono::seconds(20));
        }
        return result;
    }

private:
    std::mutex mutex_;
    std::set<int> lockFiles_;
    bool armed_ = false;
};

} // namespace

// Another writer's change that lands the moment this process's write lets go of the file lock
// is read by the watcher, and must not be overwritten afterwards by this process's older copy
// of the file: nothing would correct it until the next outside change.
TEST(Defaults, AnOutsideWriteJustAfterOurOwnIsNotOverwrittenInMemory) {
    TemporaryDirectory dir;
    LockReleasePause pause;
    Defaults d("d", dir.path, Defaults::Access::readWrite, &pause);
    std::mutex mutex;
    std::condition_variable announced;
    d.watch([&] {
        std::lock_guard lock(mutex);
        announced.notify_all();
    });
    pause.arm();
    Defaults::Changes changes;
    changes.emplace_back("own", DefaultsValue(1));
    ASSERT_TRUE(d.change(std::move(changes)));
    ASSERT_EQ(pause.paused.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);

    // Another instance: it waits for the lock as any writer of the domain does.
    ASSERT_TRUE(Defaults("d", dir.path).set("outside", 2));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(announced.wait_for(lock, std::chrono::seconds(20),
                                       [&] { return d.integer("outside") == 2; }));
    }
    pause.release.set_value();
    EXPECT_EQ(d.flush(), std::nullopt);
    EXPECT_EQ(readFile(dir.path / "d.json"), "{\n  \"outside\": 2,\n  \"own\": 1\n}\n");
    EXPECT_EQ(d.integer("outside"), 2) << "the domain shows what the file holds";
    EXPECT_EQ(d.integer("own"), 1);
}

} // namespace defaults_tests
