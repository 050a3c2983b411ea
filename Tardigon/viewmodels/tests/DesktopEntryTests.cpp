#include "viewmodels/common/DesktopEntry.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

TEST(DesktopEntry, IdsThatStayInsideTheSearchedFolders) {
    for (const char* id : {"org.example.App", "firefox-esr", "a b", "x..y"})
        EXPECT_TRUE(isSafeDesktopId(id)) << id;
    for (const char* id : {"", ".", "..", "../x", "a/b", "/etc/passwd", "-rf", "a\nb"})
        EXPECT_FALSE(isSafeDesktopId(id)) << id;
    EXPECT_FALSE(isSafeDesktopId(std::string_view("a\0b", 3)));
}

TEST(DesktopEntry, IconOfTheDesktopEntryGroupOnly) {
    struct Case {
        const char* contents;
        std::optional<std::string> icon;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nName=X\nIcon=utilities-terminal\n", "utilities-terminal"},
        {"[Desktop Entry]\r\nIcon = /opt/x/icon.png \r\n", "/opt/x/icon.png"},
        {"# Icon=no\n[Desktop Action New]\nIcon=action\n[Desktop Entry]\nIcon[de]=de\nIcon=main\n",
         "main"},
        {"[Desktop Entry]\nIcon=main\n[Desktop Action New]\nIcon=action\n", "main"},
        {"[Desktop Entry]\nIcon=\n", std::nullopt},
        {"[Desktop Entry]\nName=X\n", std::nullopt},
        {"Icon=outside\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktopEntryIcon(c.contents), c.icon) << c.contents;
}

} // namespace
} // namespace tardigon
