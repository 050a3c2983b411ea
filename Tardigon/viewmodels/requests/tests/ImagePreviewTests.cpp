#include "viewmodels/requests/ImagePreview.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

TEST(ImagePreviewLayout, SizesOfImageLoadingAndErrorPopovers) {
    struct Case {
        std::optional<std::pair<double, double>> size;
        bool spinner;
        double width, height;
        Rect image;
    };
    const Case cases[] = {
        {std::pair{1000.0, 500.0}, false, 300, 182, {10, 10, 280, 140}},
        {std::pair{100.0, 50.0}, false, 160, 92, {30, 10, 100, 50}},
        {std::pair{2000.0, 1.0}, false, 300, 43, {10, 10, 280, 1}},
        {std::pair{5000.0, 5000.0}, false, 300, 322, {10, 10, 280, 280}},
        {std::nullopt, true, 160, 66, {80, 10, 0, 24}},
        {std::nullopt, false, 160, 36, {80, 4, 0, 0}},
    };
    for (const Case& c : cases) {
        const ImagePreviewLayout l = imagePreviewLayout(c.size, c.spinner);
        EXPECT_EQ(l.width, c.width);
        EXPECT_EQ(l.height, c.height);
        EXPECT_EQ(l.image, c.image) << c.width << "x" << c.height;
        EXPECT_EQ(l.caption, (Rect{10, c.height - 26, c.width - 20, 16}));
    }
}

TEST(ImagePreviewCaption, PixelSizeAndFileStyleBytes) {
    EXPECT_EQ(imagePreviewCaption(1000, 500, 12'345), "1000 × 500 · 12 KB");
    EXPECT_EQ(imagePreviewCaption(16, 16, std::nullopt), "16 × 16");
    EXPECT_EQ(fileByteCountText(999), "999 bytes");
    EXPECT_EQ(fileByteCountText(1'500'000), "1.5 MB");
}

TEST(ImagePreviewResult, FirstRuleThatApplies) {
    using Kind = ImagePreviewResult::Kind;
    struct Case {
        ImageDownload download;
        const char* url;
        ImagePreviewResult result;
    };
    const Case cases[] = {
        {{true, std::nullopt, false, 404}, "https://x.test/a", {Kind::image, ""}},
        {{false, "Timeout was reached", false, std::nullopt},
         "https://x.test/a.png",
         {Kind::message, "Timeout was reached"}},
        {{false, std::nullopt, false, 404},
         "https://x.test/a.png",
         {Kind::message, "404 Not Found"}},
        {{false, std::nullopt, false, 200},
         "https://x.test/a.jpg",
         {Kind::message, "Not an image"}},
        {{false, std::nullopt, false, 200}, "https://x.test/avatar/1", {Kind::dismiss, ""}},
        {{false, "aborted", true, std::nullopt}, "https://x.test/avatar/1", {Kind::dismiss, ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(imagePreviewResult(c.download, c.url), c.result) << c.url;
}

TEST(ImagePreviewDecoding, DecodeSizeFitsTheViewAndRefusesHugeImages) {
    struct Case {
        PixelSize source;
        int side;
        std::optional<PixelSize> decoded;
    };
    const Case cases[] = {
        {{40, 20}, 2048, PixelSize{40, 20}}, // never scaled up
        {{2048, 100}, 2048, PixelSize{2048, 100}},
        {{8000, 8000}, 2048, PixelSize{2048, 2048}},
        {{8000, 4000}, 560, PixelSize{560, 280}},
        {{100000, 3}, 560, PixelSize{560, 1}},    // at least one pixel each way
        {{8192, 8192}, 560, PixelSize{560, 560}}, // exactly the most pixels decoded
        {{8192, 8193}, 560, std::nullopt},        // one row more
        {{65535, 65535}, 560, std::nullopt},
        {{0, 10}, 560, std::nullopt},
        {{-1, 10}, 560, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source.width << "x" << c.source.height);
        EXPECT_EQ(imageDecodeSize(c.source, c.side), c.decoded);
    }
}

TEST(ImagePreviewDecoding, DataURLsAndTheRasterAllowList) {
    EXPECT_EQ(dataURLBytes("data:image/png;base64"), std::nullopt);
    EXPECT_EQ(dataURLBytes("data:image/png;base64,***"), std::nullopt);
    EXPECT_EQ(dataURLBytes("data:image/gif;base64,R0lGODlh"),
              (Bytes{'G', 'I', 'F', '8', '9', 'a'}));

    auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    EXPECT_EQ(sniffRasterFormat(bytes("\x89PNG\r\n\x1a\n....")), RasterFormat::png);
    EXPECT_EQ(sniffRasterFormat(bytes("\xff\xd8\xff\xe0")), RasterFormat::jpeg);
    EXPECT_EQ(sniffRasterFormat(bytes(std::string_view("RIFF\0\0\0\0WEBPVP8 ", 16))),
              RasterFormat::webp);
    EXPECT_EQ(sniffRasterFormat(bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")),
              std::nullopt);
    EXPECT_EQ(sniffRasterFormat(bytes("<?xml version=\"1.0\"?><svg/>")), std::nullopt);
    EXPECT_EQ(sniffRasterFormat(bytes("<html>")), std::nullopt);
    EXPECT_EQ(sniffRasterFormat({}), std::nullopt);
}

} // namespace
} // namespace tardigon
