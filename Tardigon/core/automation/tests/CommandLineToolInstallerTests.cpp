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
