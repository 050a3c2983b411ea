#include "viewmodels/requests/HARExportText.h"

#include "model/Unicode.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

TEST(HARFileName, UntrustedTitlesBecomeOneSafeNameThatFits) {
    const std::string date = "2025-03-14 09.05";
    const std::pair<std::string, std::string> cases[] = {
        {"Requests", "Requests 2025-03-14 09.05.har"},
        {"Requests matching api", "Requests matching api 2025-03-14 09.05.har"},
        {"Requests matching path:/v1/users",
         "Requests matching path:-v1-users 2025-03-14 09.05.har"},
        {"../../etc/passwd", "..-..-etc-passwd 2025-03-14 09.05.har"},
        {"a\tb\nc\x7f"
         "d\xC2\x85"
         "e",
         "a b c d e 2025-03-14 09.05.har"},
    };
    for (const auto& [title, name] : cases)
        EXPECT_EQ(harFileName(title, date), name) << title;
}

TEST(HARFileName, LongTitlesAreCutAtACharacterBoundaryWithinTheLimit) {
    const std::string date = "2025-03-14 09.05";
    const std::string ascii(400, 'a');
    const std::string name = harFileName("Requests matching " + ascii, date);
    EXPECT_EQ(name.size(), fileNameByteLimit);
    EXPECT_TRUE(name.ends_with(" 2025-03-14 09.05.har"));

    std::string wide;
    for (int i = 0; i < 200; ++i)
        wide += "é"; // two bytes each
    const std::string cut = harFileName("x" + wide, date);
    EXPECT_LE(cut.size(), fileNameByteLimit);
    EXPECT_GE(cut.size(), fileNameByteLimit - 1);
    EXPECT_TRUE(isValidUTF8(cut));
    EXPECT_TRUE(cut.ends_with(".har"));
}

TEST(HARExportMessage, CountsRequests) {
    EXPECT_EQ(harExportMessage(1),
              "1 request. HAR files open in Proxyman, Charles and browser developer tools.");
    EXPECT_EQ(harExportMessage(12).substr(0, 13), "12 requests. ");
}

} // namespace
} // namespace tardigon
