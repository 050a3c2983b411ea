// Installing the shell tool through a fake pkexec that runs the real privileged helper under
// --root, as root, the way pkexec would.

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/automation/CommandLineToolInstaller.h"
#include "core/http/tests/HTTPTestSupport.h"
#include "core/simulator/tests/FakeSimulator.h"
#include "requests/AutomationRequest.h"

namespace tardigon::testing {
namespace {

struct InstallerTest : ::testing::Test {
    TempDir dir;
    fs::path root() const { return dir.path / "root"; }

    CommandLineToolInstaller installer(const std::string& pkexecBody) {
        fs::path pkexec = dir.path / "pkexec";
        std::ofstream(pkexec) << "#!/bin/bash\n" << pkexecBody << "\n";
        fs::permissions(pkexec, fs::perms::owner_all);
        CommandLineToolInstaller installer;
        installer.pkexec = pkexec.string();
        installer.helperPath = HELPER_PATH;
        installer.isRoot = [] { return false; }; // asks the pkexec above, also run as root
        std::ifstream script(std::string(TARDIGON_SOURCE_DIR) + "/Tardigon/resources/tardigon");
        installer.script = std::string(std::istreambuf_iterator<char>(script), {});
        return installer;
    }
};

TEST_F(InstallerTest, TheHelperInstallsTheToolRootOwnedAndExecutable) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the helper installs root-owned files: run as root";
    fs::create_directories(root());
    auto tool =
        installer("PKEXEC_UID=$(id -u) exec \"$1\" --root " + root().string() + " \"${@:2}\"");
    // A hostile TMPDIR plays no part: nothing goes through a temporary folder of the user.
    setenv("TMPDIR", "/nonexistent/../../etc", 1);
    EXPECT_EQ(tool.install(), "/usr/local/bin/tardigon");
    unsetenv("TMPDIR");
    fs::path installed = root() / "usr/local/bin/tardigon";
    struct stat info {};
    ASSERT_EQ(stat(installed.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    std::ifstream file(installed);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), *tool.script);
    auto help = run(installed.string() + " --help");
    EXPECT_EQ(help.status, 0);

    // Over 64 KiB is refused before anything runs.
    tool.script = "#!/bin/bash\n" + std::string(70000, '#');
    EXPECT_THROW(tool.install(), AutomationRequest::Failure);
}

// An application that runs as root runs the helper itself, as it installs the extension: no
// pkexec, which would need a polkit agent. The helper names the tool in its record, so removing
// the extension takes it too.
TEST_F(InstallerTest, AsRootTheHelperRunsWithoutPkexecAndRemoveTakesTheTool) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the helper installs root-owned files: run as root";
    fs::create_directories(root());
    auto tool = installer("echo ran >> '" + (dir.path / "pkexec.log").string() + "'; exit 1");
    tool.isRoot = [] { return true; };
    // The helper, kept under the test's root folder.
    const fs::path helper = dir.path / "helper";
    std::ofstream(helper) << "#!/bin/sh\nexec '" << HELPER_PATH << "' --root '" << root().string()
                          << "' \"$@\"\n";
    fs::permissions(helper, fs::perms::owner_all);
    tool.helperPath = helper.string();
    EXPECT_EQ(tool.install(), "/usr/local/bin/tardigon");
    EXPECT_FALSE(fs::exists(dir.path / "pkexec.log"));
    const fs::path installed = root() / "usr/local/bin/tardigon";
    ASSERT_TRUE(fs::exists(installed));
    auto removed = run("'" + helper.string() + "' remove-extension 2>&1");
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_FALSE(fs::exists(installed));

    // The helper's own 126 is a failure, not a dismissed password prompt.
    tool.helperPath = (dir.path / "refusing").string();
    std::ofstream(tool.helperPath) << "#!/bin/sh\ncat >/dev/null; echo refused >&2; exit 126\n";
    fs::permissions(tool.helperPath, fs::perms::owner_all);
    try {
        tool.install();
        ADD_FAILURE() << "no failure";
    } catch (const AutomationRequest::Failure& failure) {
        EXPECT_EQ(failure.description(), "refused");
    }
}

TEST_F(InstallerTest, CancelledAndFailedPrompts) {
    EXPECT_EQ(installer("cat >/dev/null; exit 126").install(), "");
    struct Case {
        std::string body, text;
    } cases[] = {
        {"cat >/dev/null; echo 'Error executing command as another user: Not authorized' >&2; "
         "exit 127",
         "Error executing command as another user: Not authorized"},
        {"cat >/dev/null; exit 1", "Couldn't install the tool."},
    };
    for (const auto& c : cases) {
        try {
            installer(c.body).install();
            ADD_FAILURE() << "no failure for " << c.body;
        } catch (const AutomationRequest::Failure& failure) {
            EXPECT_EQ(failure.description(), c.text);
            EXPECT_EQ(failure.httpStatus(), 400);
            EXPECT_EQ(failure.code(), std::nullopt);
        }
    }
}

} // namespace
} // namespace tardigon::testing
