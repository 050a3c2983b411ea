#include "ui/common/SimulatorAppIcons.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include "core/simulator/tests/FakeSimulator.h"
#include "qt/QtTestHarness.h"

using namespace tardigon;
using namespace tardigon::testing;

namespace {
const std::string iOS18 = "com.apple.CoreSimulator.SimRuntime.iOS-18-1";

// A PNG of one colour whose file grows with `noise` (random pixels compress badly).
void writePng(const fs::path& path, QColor colour, int side, int noise = 0) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    for (int i = 0; i < noise; ++i)
        image.setPixel(std::rand() % side, std::rand() % side, qRgb(std::rand() % 256, 9, 7));
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
}

std::uint32_t crc32(const char* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QImage render(const QIcon& icon, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    icon.paint(&painter, QRect(0, 0, side, side));
    return image;
}

QImage symbol(const char* name) {
    return render(SimulatorAppIcons::symbolImage(name), 24);
}

struct IconsTest : ::testing::Test {
    FakeSimulator fake;
    TestMainQueue unused;
    std::shared_ptr<SimulatorCatalog> catalog;

    void SetUp() override {
        auto services = fake.services(unused);
        services.mainQueue = [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        };
        catalog = SimulatorCatalog::create(std::move(services));
    }
    void load() {
        bool done = false;
        catalog->refresh([&] { done = true; });
        ASSERT_TRUE(qttest::waitUntil([&] { return done; }, std::chrono::seconds(120)));
        ASSERT_EQ(catalog->errorMessage(), std::nullopt);
    }
    // Icons are keyed by the bundle folder alone.
    static SimulatorApp appAt(const fs::path& bundle) {
        return {"id", "App", bundle.string(), {}, {}};
    }
};
} // namespace

TEST_F(IconsTest, RenderedWithRoundedCornersAndCachedPerBundle) {
    auto data = fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "iPhone"}, {"state", "Booted"}});
    auto bundle = fake.addApp(
        data, "1", "Demo.app",
        {{"CFBundleIdentifier", "com.example.demo"},
         {"CFBundleIcons", {{"CFBundlePrimaryIcon", {{"CFBundleIconFiles", {"Icon60"}}}}}}});
    writePng(bundle / "Icon60x60@2x.png", QColor(20, 120, 220), 120);

    SimulatorAppIcons icons(catalog);
    QIcon icon = icons.icon(appAt(bundle));
    for (int side : {64, 256}) {
        QImage image = render(icon, side);
        double unit = side / 64.0;
        // Outside the 4-point margin, and inside it but cut by the rounded corner: transparent.
        EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0) << side;
        EXPECT_EQ(qAlpha(image.pixel(int(5 * unit), int(5 * unit))), 0) << side;
        EXPECT_EQ(qAlpha(image.pixel(int(32 * unit), int(2 * unit))), 0) << side;
        // The picture fills the middle and the straight part of the edges.
        EXPECT_EQ(image.pixelColor(side / 2, side / 2), QColor(20, 120, 220)) << side;
        EXPECT_EQ(image.pixelColor(side / 2, int(5 * unit)), QColor(20, 120, 220)) << side;
    }

    QLabel shown;
    shown.setPixmap(icon.pixmap(QSize(128, 128)));
    shown.setStyleSheet("background: #e0e0e0");
    qttest::saveScreenshot(&shown, "icon");

    // Later requests are one lookup: the same icon, even once the bundle is gone.
    fs::remove_all(bundle);
    QIcon again = icons.icon(appAt(data / "Containers/Bundle/Application/1/Demo.app"));
    EXPECT_EQ(again.cacheKey(), icon.cacheKey());
    EXPECT_EQ(render(again, 64), render(icon, 64));
}

TEST_F(IconsTest, TheLargestMatchingFileIsChosen) {
    auto data = fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "iPhone"}, {"state", "Booted"}});
    auto bundle = fake.addApp(
        data, "1", "A.app",
        {{"CFBundleIdentifier", "a"},
         {"CFBundleIcons~ipad", {{"CFBundlePrimaryIcon", {{"CFBundleIconName", "Pad"}}}}}});
    writePng(bundle / "Pad76.png", Qt::red, 76);
    writePng(bundle / "Pad152.png", Qt::green, 152, 2000);
    // Larger still, but not candidates: no matching prefix, "PNG" in upper case, in a subfolder.
    writePng(bundle / "Other.png", Qt::blue, 200, 9000);
    writePng(bundle / "AppIconBig.PNG", Qt::blue, 200, 9000);
    fs::create_directories(bundle / "Sub");
    writePng(bundle / "Sub/AppIcon.png", Qt::blue, 200, 9000);
    ASSERT_GT(fs::file_size(bundle / "Pad152.png"), fs::file_size(bundle / "Pad76.png"));
    auto chosen = SimulatorAppIcons::bundleIcon(bundle.string());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->width(), 152);

    // Of two equal sizes the one listed first wins; without icon keys "AppIcon" still counts.
    auto plain = fake.addApp(data, "2", "B.app", {{"CFBundleIdentifier", "b"}});
    writePng(plain / "AppIcon60.png", Qt::red, 40);
    writePng(plain / "AppIcon76.png", Qt::green, 40);
    ASSERT_EQ(fs::file_size(plain / "AppIcon60.png"), fs::file_size(plain / "AppIcon76.png"));
    std::string first;
    for (const auto& entry : fs::directory_iterator(plain))
        if (entry.path().extension() == ".png") {
            first = entry.path().filename().string();
            break;
        }
    auto equal = SimulatorAppIcons::bundleIcon(plain.string());
    ASSERT_TRUE(equal);
    EXPECT_EQ(equal->pixelColor(5, 5), QColor(first == "AppIcon60.png" ? Qt::red : Qt::green));
}

TEST_F(IconsTest, WhatCannotBeShownFallsBackToSymbols) {
    auto data = fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "iPhone"}, {"state", "Booted"}});
    auto noIcon = fake.addApp(data, "1", "None.app", {{"CFBundleIdentifier", "none"}});
    auto corrupt = fake.addApp(data, "2", "Bad.app", {{"CFBundleIdentifier", "bad"}});
    std::ofstream(corrupt / "AppIcon.png") << "not a png at all";
    auto huge = fake.addApp(data, "3", "Huge.app", {{"CFBundleIdentifier", "huge"}});
    // A PNG that claims 30000 by 30000 pixels: refused from its header, never allocated.
    QImage small(1, 1, QImage::Format_RGB32);
    small.fill(Qt::red);
    small.save(QString::fromStdString((huge / "AppIcon.png").string()), "PNG");
    {
        std::fstream png(huge / "AppIcon.png", std::ios::in | std::ios::out | std::ios::binary);
        png.seekp(16);
        const char size[8] = {0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30};
        png.write(size, 8);
        // The header's checksum covers its type and data, so that the reader trusts it.
        char chunk[17];
        png.seekg(12);
        png.read(chunk, 17);
        std::uint32_t crc = crc32(chunk, 17);
        const char sum[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
        png.seekp(29);
        png.write(sum, 4);
    }
    fs::path noPlist = fake.root() / "NoPlist.app";
    fs::create_directories(noPlist);
    writePng(noPlist / "AppIcon.png", Qt::red, 10);

    EXPECT_EQ(SimulatorAppIcons::bundleIcon(noIcon.string()), std::nullopt);
    EXPECT_EQ(SimulatorAppIcons::bundleIcon(corrupt.string()), std::nullopt);
    EXPECT_EQ(SimulatorAppIcons::bundleIcon(huge.string()), std::nullopt);
    EXPECT_EQ(SimulatorAppIcons::bundleIcon(noPlist.string()), std::nullopt);

    SimulatorAppIcons icons(catalog);
    QImage dashed = symbol("app.dashed");
    ASSERT_FALSE(dashed.isNull());
    EXPECT_EQ(render(icons.icon(appAt(noIcon)), 24), dashed);
    EXPECT_EQ(render(icons.icon(appAt(corrupt)), 24), dashed);
    EXPECT_TRUE(SimulatorAppIcons::symbolImage("no.such.symbol").isNull());
    EXPECT_TRUE(SimulatorAppIcons::symbolImage("no.such.symbol").availableSizes().isEmpty());
}

TEST_F(IconsTest, RulesFindTheirAppOnAnyDevice) {
    auto booted =
        fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "Booted"}, {"state", "Booted"}});
    auto off = fake.addDevice(iOS18, {{"udid", "BBBB"}, {"name", "Off"}, {"state", "Shutdown"}});
    auto onBooted = fake.addApp(booted, "1", "Same.app", {{"CFBundleIdentifier", "same"}});
    auto onOff = fake.addApp(off, "1", "Same.app", {{"CFBundleIdentifier", "same"}});
    fake.addApp(off, "2", "OffOnly.app", {{"CFBundleIdentifier", "offonly"}});
    writePng(onBooted / "AppIcon.png", Qt::green, 40);
    writePng(onOff / "AppIcon.png", Qt::red, 40);

    SimulatorAppIcons icons(catalog);
    AppRule any;
    any.appIdentifier = "*";
    EXPECT_EQ(render(icons.iconForRule(any), 24), symbol("iphone")); // also before any load
    AppRule rule;
    rule.appIdentifier = "same";
    EXPECT_EQ(render(icons.iconForRule(rule), 24), symbol("app.dashed")); // not loaded yet
    load();

    EXPECT_EQ(icons.app("same", std::nullopt)->bundleURL, onBooted.string());
    EXPECT_EQ(icons.app("same", "bbbb")->bundleURL, onOff.string());
    EXPECT_EQ(icons.app("same", "CCCC")->bundleURL, onBooted.string());
    EXPECT_EQ(icons.app("offonly", "AAAA")->bundleURL,
              (off / "Containers/Bundle/Application/2/OffOnly.app").string());
    EXPECT_EQ(icons.app("SAME", std::nullopt), std::nullopt);

    EXPECT_EQ(render(icons.iconForRule(rule), 64).pixelColor(32, 32), QColor(Qt::green));
    rule.simulator = SimulatorScope(std::string("BBBB"));
    EXPECT_EQ(render(icons.iconForRule(rule), 64).pixelColor(32, 32), QColor(Qt::red));
    rule.appIdentifier = "nowhere";
    EXPECT_EQ(render(icons.iconForRule(rule), 24), symbol("app.dashed"));
}

// The lightness of the most opaque pixel: the symbol's ink.
static int inkLightness(const QImage& image) {
    QColor ink(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (QColor c = image.pixelColor(x, y); c.alpha() > ink.alpha())
                ink = c;
    return ink.lightness();
}

TEST_F(IconsTest, SymbolIconsMadeInOneModeAreDrawnInTheOther) {
    SimulatorAppIcons icons(catalog);
    AppRule any;
    any.appIdentifier = "*";
    const QIcon made = icons.iconForRule(any); // kept, as the sidebar keeps its rows' icons
    EXPECT_LT(inkLightness(render(made, 24)), 100);
    qttest::setDarkMode(true);
    EXPECT_GT(inkLightness(render(made, 24)), 150);
    EXPECT_GT(inkLightness(made.pixmap(40, 40).toImage()), 150);
    qttest::setDarkMode(false);
}
