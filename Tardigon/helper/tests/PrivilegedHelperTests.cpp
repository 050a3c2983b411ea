// The real helper, installing under --root, with a fake systemctl on PATH that logs its calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ProcessRunner.h"

using namespace tardigon;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct PrivilegedHelperTest : ::testing::Test {
    fs::path dir, root, bin;
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the helper installs root-owned files: run as root";
        std::string pattern = (fs::temp_directory_path() / "tardigon-helper-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        chmod(dir.c_str(), 0755);
        root = dir / "root";
        bin = dir / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "systemctl")
            << "#!/bin/sh\necho \"$*\" >> '" << (dir / "systemctl.log").string() << "'\n";
        chmod((bin / "systemctl").c_str(), 0755);
        setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
        unsetenv("SUDO_UID"); // a test run through sudo must not name a user by accident
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        unsetenv("PKEXEC_UID");
        unsetenv("SUDO_UID");
        if (!dir.empty())
            fs::remove_all(dir);
    }

    ProcessResult helper(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), HELPER_PATH);
        return ProcessRunner::run(arguments, {}, std::chrono::seconds(60));
    }
};

void expectOwnedByRoot(const fs::path& path, mode_t mode) {
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0) << path;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
    EXPECT_EQ(status.st_uid, 0u) << path;
    EXPECT_EQ(status.st_gid, 0u) << path;
    EXPECT_EQ(status.st_mode & 07777, mode) << path;
}

} // namespace

TEST_F(PrivilegedHelperTest, InstallsTheDaemonUnitAndPolicyRootOwned) {
    fs::create_directories(root / "run/systemd/system");
    setenv("PKEXEC_UID", "4242", 1);
    auto result = helper({"--root", root.string(), "install-extension"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    fs::path daemon = root / "usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension";
    expectOwnedByRoot(daemon, 0755);
    EXPECT_EQ(fs::file_size(daemon), fs::file_size(fs::path(HELPER_PATH).parent_path() /
                                                   "com.orvendal.Tardigon.ProxyExtension"));
    fs::path units = root / "etc/systemd/system";
    ASSERT_EQ(std::distance(fs::directory_iterator(units), fs::directory_iterator()), 1);
    fs::path unit = fs::directory_iterator(units)->path();
    expectOwnedByRoot(unit, 0644);
    std::string unitText = readFile(unit);
    EXPECT_NE(unitText.find("ExecStart=/usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension"),
              std::string::npos);
    expectOwnedByRoot(root / "usr/share/polkit-1/actions/com.orvendal.Tardigon.policy", 0644);
    EXPECT_NE(readFile(root / "usr/share/polkit-1/actions/com.orvendal.Tardigon.policy")
                  .find("com.orvendal.Tardigon.install-extension"),
              std::string::npos);

    // The user pkexec named is the one the daemon serves, through the unit's instance or its
    // environment file, whichever the unit uses.
    std::string unitName = unit.filename().string();
    std::string enabled = unitName;
    if (auto at = unitName.find("@."); at != std::string::npos) {
        enabled.insert(at + 1, "4242");
    } else {
        ASSERT_NE(unitText.find("EnvironmentFile="), std::string::npos);
        EXPECT_NE(unitText.find("--allow-uid ${TARDIGON_ALLOW_UID}"), std::string::npos);
        EXPECT_EQ(readFile(root / "etc/tardigon/extension.conf"), "TARDIGON_ALLOW_UID=4242\n");
        expectOwnedByRoot(root / "etc/tardigon/extension.conf", 0644);
    }
    EXPECT_EQ(readFile(dir / "systemctl.log"), "daemon-reload\nenable --now " + enabled + "\n");

    // Installing again replaces the files in place and leaves no temporary files.
    ASSERT_EQ(helper({"--root=" + root.string(), "install-extension"}).exitStatus, 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(PrivilegedHelperTest, WithoutSystemdItSaysHowToStartTheDaemon) {
    setenv("PKEXEC_UID", "1000", 1);
    auto result = helper({"--root", root.string(), "install-extension"});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_NE(result.standardError.find(
                  "/usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension --allow-uid 1000"),
              std::string::npos)
        << result.standardError;
    EXPECT_TRUE(fs::exists(root / "usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension"));
    EXPECT_FALSE(fs::exists(dir / "systemctl.log"));
}

TEST_F(PrivilegedHelperTest, RefusesAUidItWasNotGivenByPkexec) {
    fs::create_directories(root / "run/systemd/system");
    for (const char* given : {"", "1000x", "-1", "4294967295"}) {
        SCOPED_TRACE(given);
        if (*given)
            setenv("PKEXEC_UID", given, 1);
        else
            unsetenv("PKEXEC_UID");
        auto result = helper({"--root", root.string(), "install-extension"});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find("must be started through pkexec"), std::string::npos);
    }
    // Arguments cannot name the user either.
    setenv("PKEXEC_UID", "1000", 1);
    EXPECT_EQ(helper({"--root", root.string(), "install-extension", "--allow-uid", "0"}).exitStatus,
              64);
    EXPECT_EQ(helper({"--uid", "0", "install-extension"}).exitStatus, 64);
    EXPECT_FALSE(fs::exists(root / "usr"));
    EXPECT_FALSE(fs::exists(dir / "systemctl.log"));
}

// The command a person runs by hand where no polkit agent can ask for the password: sudo names
// the user; pkexec's word wins when both are there.
TEST_F(PrivilegedHelperTest, RunByHandThroughSudoItServesTheUserSudoNames) {
    fs::create_directories(root / "run/systemd/system");
    struct Row {
        const char* pkexecUid;
        const char* sudoUid;
        std::string served;
    };
    for (const Row& row : {Row{nullptr, "1000", "1000"}, Row{"4242", "1000", "4242"}}) {
        SCOPED_TRACE(row.served);
        fs::remove_all(root / "etc");
        fs::remove(dir / "systemctl.log");
        if (row.pkexecUid)
            setenv("PKEXEC_UID", row.pkexecUid, 1);
        else
            unsetenv("PKEXEC_UID");
        setenv("SUDO_UID", row.sudoUid, 1);
        auto result = helper({"--root", root.string(), "install-extension"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        const std::string log = readFile(dir / "systemctl.log");
        if (fs::exists(root / "etc/tardigon/extension.conf"))
            EXPECT_EQ(readFile(root / "etc/tardigon/extension.conf"),
                      "TARDIGON_ALLOW_UID=" + row.served + "\n");
        else
            EXPECT_NE(log.find("@" + row.served + "."), std::string::npos) << log;
    }
}

TEST_F(PrivilegedHelperTest, RefusesAnInstallFolderOthersCanChange) {
    fs::create_directories(root / "run/systemd/system");
    fs::create_directories(root / "usr/libexec");
    chmod((root / "usr/libexec").c_str(), 0777);
    setenv("PKEXEC_UID", "1000", 1);
    auto result = helper({"--root", root.string(), "install-extension"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("is not a folder that only root can change"),
              std::string::npos)
        << result.standardError;
    EXPECT_FALSE(fs::exists(root / "usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension"));
}
