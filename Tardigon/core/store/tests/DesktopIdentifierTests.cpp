#include <gtest/gtest.h>

#include "core/store/DesktopIdentifier.h"

using namespace tardigon;

TEST(DesktopIdentifier, OnlyDesktopIdCharactersMayReachAFileName) {
    struct Case {
        std::string_view identifier;
        bool safe;
    };
    const Case cases[] = {
        {"org.gnome.TextEditor", true},
        {"curl", true},
        {"my_app-2.0", true},
        {"a.b", true},
        {"", false},
        {"-rf", false},
        {"..", false},
        {"a..b", false},
        {"../etc/passwd", false},
        {"a/b", false},
        {"/usr/bin/curl", false},
        {"app name", false},
        {"app\n", false},
        {std::string_view("app\0x", 5), false},
        {"caf\xc3\xa9", false},
        {"*", false},
        {"a~b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSafeDesktopIdentifier(c.identifier), c.safe) << c.identifier;
        if (!c.safe) {
            EXPECT_EQ(desktopFilePath(c.identifier), std::nullopt) << c.identifier;
        }
    }
}
