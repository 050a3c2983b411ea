#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Bundle.h"

using namespace tardigon;
namespace fs = std::filesystem;

namespace {
struct TemporaryDirectory {
    fs::path path;
    TemporaryDirectory() {
        std::string pattern = (fs::temp_directory_path() / "tardigon-bundle-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() { fs::remove_all(path); }
};

void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}
} // namespace

TEST(Bundle, FindsResourcesAndHelperInBothLayouts) {
    TemporaryDirectory dir;
    const std::string info = R"({"identifier":"com.orvendal.Tardigon","version":"1.2.0"})";
    // Build tree: Tardigon/app/Tardigon, Tardigon/resources, Tardigon/helper.
    writeFile(dir.path / "build/Tardigon/resources/Info.json", info);
    writeFile(dir.path / "build/Tardigon/resources/symbols/bolt.svg", "<svg/>");
    writeFile(dir.path / "build/Tardigon/helper/tardigon-privileged-helper", "#!/bin/sh\n", 0755);
    writeFile(dir.path / "build/mcp-server/tardigon-mcp", "#!/bin/sh\n", 0755);
    // Installed: bin/tardigon, share/tardigon, libexec/tardigon.
    writeFile(dir.path / "usr/share/tardigon/Info.json", info);
    writeFile(dir.path / "usr/libexec/tardigon/tardigon-privileged-helper", "#!/bin/sh\n", 0755);
    writeFile(dir.path / "usr/bin/tardigon-mcp", "#!/bin/sh\n", 0755);

    struct Row {
        fs::path executable, resources, helper, mcp;
    };
    const Row rows[] = {
        {dir.path / "build/Tardigon/app/Tardigon", dir.path / "build/Tardigon/resources",
         dir.path / "build/Tardigon/helper/tardigon-privileged-helper",
         dir.path / "build/mcp-server/tardigon-mcp"},
        {dir.path / "usr/bin/tardigon", dir.path / "usr/share/tardigon",
         dir.path / "usr/libexec/tardigon/tardigon-privileged-helper",
         dir.path / "usr/bin/tardigon-mcp"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.executable);
        Bundle bundle = Bundle::forExecutable(row.executable);
        EXPECT_EQ(bundle.resourcePath(), row.resources);
        EXPECT_FALSE(bundle.loadProblem());
        EXPECT_EQ(bundle.bundleIdentifier(), "com.orvendal.Tardigon");
        EXPECT_EQ(bundle.version(), "1.2.0");
        EXPECT_EQ(bundle.pathForAuxiliaryExecutable("tardigon-privileged-helper"), row.helper);
        EXPECT_FALSE(bundle.pathForAuxiliaryExecutable("../helper/tardigon-privileged-helper"));
        EXPECT_EQ(bundle.pathForAuxiliaryExecutable("tardigon-mcp"), row.mcp);
    }
    Bundle build = Bundle::forExecutable(dir.path / "build/Tardigon/app/Tardigon");
    EXPECT_EQ(build.pathForResource("Info", "json"),
              dir.path / "build/Tardigon/resources/Info.json");
    EXPECT_FALSE(build.pathForResource("bolt", "svg")); // not a folder walk
    EXPECT_FALSE(build.pathForResource("ZRNetworkProbe", "so"));
    EXPECT_FALSE(build.object("missing"));

    Bundle nowhere = Bundle::forExecutable(dir.path / "elsewhere/program");
    EXPECT_TRUE(nowhere.resourcePath().empty());
    EXPECT_EQ(nowhere.bundleIdentifier(), "");
}

TEST(Bundle, ABrokenInformationFileIsReportedAndReadsAsEmpty) {
    TemporaryDirectory dir;
    writeFile(dir.path / "resources/Info.json", "{\"identifier\": ");
    Bundle bundle = Bundle::forExecutable(dir.path / "program");
    EXPECT_TRUE(bundle.loadProblem());
    EXPECT_EQ(bundle.bundleIdentifier(), "");
    EXPECT_TRUE(bundle.infoDictionary().empty());
}

// The information file the project ships is the one the build tree's programs find.
TEST(Bundle, TheProjectsInformationFileNamesTheApplication) {
    Bundle bundle(fs::path(), fs::path(TARDIGON_SOURCE_DIR) / "Tardigon/resources");
    ASSERT_FALSE(bundle.loadProblem()) << *bundle.loadProblem();
    EXPECT_EQ(bundle.bundleIdentifier(), "com.orvendal.Tardigon");
    EXPECT_FALSE(bundle.version().empty());
}

TEST(Bundle, VersionsCompareNumberByNumber) {
    EXPECT_LT(compareVersions("1.9", "1.10"), 0);
    EXPECT_GT(compareVersions("2", "1.99.99"), 0);
    EXPECT_EQ(compareVersions("1.0", "1"), 0);
    EXPECT_EQ(compareVersions("1.0.0", "1.0.0"), 0);
    EXPECT_LT(compareVersions("", "0.1"), 0);
    EXPECT_LT(compareVersions("1.x", "1.1"), 0);
}
