#include "platform/ProcessRunner.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tardigon;

namespace {
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "runner-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

void writeScript(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}
} // namespace

TEST(ProcessRunner, ExtraEnvironmentIsMergedIntoTheInheritedOne) {
    setenv("RUNNER_TEST_INHERITED", "kept", 1);
    setenv("RUNNER_TEST_REPLACED", "old", 1);
    ProcessOptions options;
    options.environment = {{"RUNNER_TEST_REPLACED", "new"}, {"RUNNER_TEST_ADDED", "a=b"}};
    auto merged =
        ProcessRunner::run({"sh", "-c",
                            "echo $RUNNER_TEST_INHERITED $RUNNER_TEST_REPLACED $RUNNER_TEST_ADDED; "
                            "env | grep -c '^RUNNER_TEST_REPLACED='"},
                           options);
    EXPECT_EQ(merged.standardOutput, "kept new a=b\n1\n");

    auto plain = ProcessRunner::run({"sh", "-c", "echo $RUNNER_TEST_REPLACED"}, ProcessOptions{});
    EXPECT_EQ(plain.standardOutput, "old\n");
}

TEST(ProcessRunner, NotStartingIsToldApartFromBeingKilled) {
    auto missing = ProcessRunner::run({"/nonexistent/tool"}, ProcessOptions{});
    EXPECT_FALSE(missing.started());
    EXPECT_EQ(missing.startError, ENOENT);
    EXPECT_EQ(missing.terminatingSignal, 0);

    TempDir dir;
    std::ofstream(dir.path / "notexec") << "#!/bin/sh\n";
    auto notExecutable = ProcessRunner::run({(dir.path / "notexec").string()}, ProcessOptions{});
    EXPECT_EQ(notExecutable.startError, EACCES);

    auto killed = ProcessRunner::run({"sh", "-c", "kill -TERM $$"}, ProcessOptions{});
    EXPECT_TRUE(killed.started());
    EXPECT_EQ(killed.terminatingSignal, SIGTERM);
    EXPECT_EQ(killed.exitStatus, -1);
    EXPECT_FALSE(killed.timedOut);
    EXPECT_FALSE(killed.succeeded());
}

TEST(ProcessRunner, TimeLimitKillsTheChildAndWhatItStarted) {
    // The child names its own child once it has started it. On a busy machine the limit can end
    // the child before it gets that far, which shows nothing about a grandchild: the run is made
    // again with a longer limit until the child has told its child's number in time.
    ProcessOptions options;
    ProcessResult hung;
    for (auto limit = std::chrono::milliseconds(200); limit <= std::chrono::seconds(60);
         limit *= 2) {
        options.timeLimit = limit;
        hung = ProcessRunner::run({"sh", "-c", "sleep 300 & echo $!; wait"}, options);
        ASSERT_TRUE(hung.timedOut);
        ASSERT_EQ(hung.terminatingSignal, SIGKILL);
        ASSERT_FALSE(hung.succeeded());
        if (hung.standardOutput.ends_with('\n'))
            break;
    }
    ASSERT_TRUE(hung.standardOutput.ends_with('\n')) << "the child never told its child's number";
    // The grandchild must not live on: it is gone (or a zombie awaiting its reaper) soon after.
    pid_t grandchild = std::stoi(hung.standardOutput);
    auto gone = [&] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        return line.substr(line.rfind(')') + 2, 1) == "Z";
    };
    // A killed process still has to be scheduled to end; the bound is far beyond that.
    for (int i = 0; i < 2000 && !gone(); ++i)
        usleep(10000);
    EXPECT_TRUE(gone());
}

TEST(ProcessRunner, OutputIsCappedButDrainedToTheEnd) {
    ProcessOptions options;
    options.outputLimit = 1000;
    auto chatty = ProcessRunner::run(
        {"sh", "-c",
         "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo done >&2; exit 4"},
        options);
    EXPECT_EQ(chatty.exitStatus, 4);
    EXPECT_TRUE(chatty.outputTruncated);
    EXPECT_EQ(chatty.standardOutput.size(), 1000u);
    EXPECT_EQ(chatty.standardError.size(), 1000u);

    auto small = ProcessRunner::run({"echo", "hi"}, options);
    EXPECT_FALSE(small.outputTruncated);
}

TEST(ProcessRunner, ExecutablesAreLookedUpOnThePath) {
    TempDir first, second;
    writeScript(second.path / "tool", "echo second");
    writeScript(first.path / "tool", "echo first");
    fs::create_directory(first.path / "dir");
    std::string path = (first.path / "nothere").string() + ":" + second.path.string();
    EXPECT_EQ(ProcessRunner::findExecutable("tool", path), (second.path / "tool").string());
    path = first.path.string() + ":" + second.path.string();
    EXPECT_EQ(ProcessRunner::findExecutable("tool", path), (first.path / "tool").string());
    EXPECT_EQ(ProcessRunner::findExecutable("dir", path), std::nullopt);
    EXPECT_EQ(ProcessRunner::findExecutable("tool", ""), std::nullopt);
    EXPECT_EQ(ProcessRunner::findExecutable((second.path / "tool").string(), ""),
              (second.path / "tool").string());

    // The child's PATH, when the caller sets one, is where its program is found.
    ProcessOptions options;
    options.environment = {{"PATH", second.path.string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(ProcessRunner::run({"tool"}, options).standardOutput, "second\n");
}

// A child holds its three standard streams only: a listening socket or a file this process
// opened without close-on-exec stays here, so the child can neither use it nor keep a port
// taken after this process ends.
TEST(ProcessRunner, AChildGetsOnlyItsStandardStreams) {
    int file = open("/dev/null", O_RDONLY);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ProcessResult result = ProcessRunner::run({"sh", "-c", "ls /proc/$$/fd"});
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(result.standardOutput, "0\n1\n2\n");
    close(file);
    close(listener);
}
