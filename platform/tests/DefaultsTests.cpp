#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Defaults.h"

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
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write into a read-only folder";
    TemporaryDirectory dir;
    writeFile(dir.path / "locked" / "d.json", "not json");
    chmod((dir.path / "locked").c_str(), 0500);
    Defaults d("d", dir.path / "locked");
    EXPECT_TRUE(d.loadProblem());
    EXPECT_FALSE(d.set("x", 1));
    chmod((dir.path / "locked").c_str(), 0700);
    EXPECT_EQ(readFile(dir.path / "locked" / "d.json"), "not json");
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
