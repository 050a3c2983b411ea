#include "ui/common/ElidedLabel.h"
#include "ui/common/FlippedView.h"
#include "ui/common/SectionBox.h"
#include "ui/common/StatusPill.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"

#include "qt/QtTestHarness.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QRadioButton>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

namespace tardigon {
namespace {

class LightModeTest : public ::testing::Test {
protected:
    void TearDown() override { qttest::setDarkMode(false); }
};

using FlippedViewTest = LightModeTest;
using SectionBoxTest = LightModeTest;
using StatusPillTest = LightModeTest;

struct RecordingView : FlippedView {
    std::vector<std::string>* log;
    explicit RecordingView(std::vector<std::string>* l) : log(l) {}
    void layoutSubviews() override {
        log->push_back("subclass");
        FlippedView::layoutSubviews();
    }
};

TEST_F(FlippedViewTest, LayoutPassCallsOnLayoutWithBoundsAfterTheBaseLayout) {
    std::vector<std::string> log;
    RecordingView view(&log);
    std::vector<QRectF> seen;
    view.onLayout = [&](const QRectF& bounds) {
        log.push_back("onLayout");
        seen.push_back(bounds);
    };
    view.resize(200, 80);
    view.show();
    ASSERT_TRUE(qttest::waitUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.back(), QRectF(0, 0, 200, 80));
    EXPECT_EQ(log.front(), "subclass");
    EXPECT_EQ(log.at(1), "onLayout");

    // Requests before the event loop runs make one pass.
    seen.clear();
    view.setNeedsLayout();
    view.setNeedsLayout();
    view.setNeedsLayout();
    EXPECT_TRUE(view.needsLayout());
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(view.needsLayout());

    view.setNeedsLayout();
    view.layoutIfNeeded();
    EXPECT_EQ(seen.size(), 2u);
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.size(), 2u);

    // Without onLayout a pass does nothing of its own.
    FlippedView plain;
    plain.resize(10, 10);
    plain.setNeedsLayout();
    plain.layoutIfNeeded();
    EXPECT_FALSE(plain.needsLayout());
}

QColor pixelAt(QWidget* widget, int x, int y) {
    return widget->grab().toImage().pixelColor(x, y);
}

TEST_F(SectionBoxTest, DrawsDividersWhenSetAndFollowsDarkMode) {
    QWidget window;
    window.setAutoFillBackground(true);
    window.resize(300, 120);
    SectionBox box(&window);
    box.setGeometry(10, 10, 280, 100);
    window.show();
    ASSERT_TRUE(qttest::waitUntil([&] { return box.isVisible(); }));

    const QColor body = pixelAt(&box, 140, 40);
    EXPECT_EQ(body, QColor(Qt::white)); // the light section fill
    box.setDividers({40});
    EXPECT_EQ(box.dividers(), std::vector<double>{40});
    // The line spans the box 14 px in from each side.
    EXPECT_NE(pixelAt(&box, 140, 40), body);
    EXPECT_NE(pixelAt(&box, 14, 40), body);
    EXPECT_EQ(pixelAt(&box, 13, 40), body);
    EXPECT_EQ(pixelAt(&box, 280 - 15, 41), body);

    qttest::setDarkMode(true);
    const QColor dark = pixelAt(&box, 140, 60);
    EXPECT_LT(dark.lightness(), 80) << "the section fill must be a faint veil in dark mode";
    qttest::setDarkMode(false);
    EXPECT_EQ(pixelAt(&box, 140, 60), QColor(Qt::white));
}

TEST_F(StatusPillTest, SizeLabelPlacementAndTruncation) {
    StatusPill pill;
    EXPECT_EQ(pill.sizeHint(), QSize(34, 24));
    EXPECT_EQ(pill.color(), Theme::shared().color(SemanticColor::systemGray));
    EXPECT_EQ(pill.label()->font().pixelSize(), 12);
    EXPECT_EQ(pill.label()->font().weight(), QFont::Medium);

    pill.show();
    pill.setText(QStringLiteral("Watching 3 apps · 2 throttled"));
    const int textWidth = pill.label()->fontMetrics().horizontalAdvance(pill.text());
    EXPECT_EQ(pill.sizeHint(), QSize(textWidth + 34, 24));

    pill.resize(pill.sizeHint());
    EXPECT_EQ(pill.label()->geometry(), QRect(22, 4, textWidth + 4, 16));
    EXPECT_FALSE(pill.label()->isElided());

    pill.resize(100, 24);
    EXPECT_EQ(pill.label()->geometry(), QRect(22, 4, 70, 16));
    EXPECT_TRUE(pill.label()->isElided());
    EXPECT_TRUE(pill.label()->shownText().endsWith(QChar(0x2026)));

    pill.setColor(SemanticColor::systemGreen);
    EXPECT_EQ(pill.color(), Theme::shared().color(SemanticColor::systemGreen));
    qttest::setDarkMode(true);
    EXPECT_EQ(pill.color(), semanticColor(SemanticColor::systemGreen, true, QPalette()));
}

// The pill and the box as the main window shows them, for people to look at in both modes.
TEST_F(StatusPillTest, ScreenshotsInLightAndDark) {
    QWidget window;
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    const std::pair<SemanticColor, QString> pills[] = {
        {SemanticColor::systemGray, QStringLiteral("Not watching anything")},
        {SemanticColor::systemGreen, QStringLiteral("Watching 3 apps · 2 throttled")},
        {SemanticColor::systemOrange, QStringLiteral("Waiting for approval <b>&amp;</b> & more")},
        {SemanticColor::systemRed, QStringLiteral("A very long status text that does not fit")},
    };
    for (const auto& [role, text] : pills) {
        auto* pill = new StatusPill;
        pill->setColor(role);
        pill->setText(text);
        layout->addWidget(pill, 0, Qt::AlignLeft);
    }
    auto* box = new SectionBox;
    box->setMinimumSize(320, 110);
    box->setDividers({37, 73});
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(14, 10, 14, 10);
    boxLayout->setSpacing(16);
    for (const char* line : {"Allow the network extension", "Add an app", "Pick the conditions"}) {
        auto* label = new ElidedLabel(QString::fromUtf8(line));
        label->setFont(Theme::systemFont(13));
        boxLayout->addWidget(label);
    }
    layout->addWidget(box);
    window.resize(360, 290);
    // The last pill is squeezed to show its truncation.
    window.show();
    ASSERT_TRUE(qttest::waitUntil([&] { return window.isVisible(); }));
    auto* last = window.findChildren<StatusPill*>().last();
    last->setFixedWidth(200);

    qttest::saveScreenshot(&window, QStringLiteral("light"));
    qttest::setDarkMode(true);
    qttest::saveScreenshot(&window, QStringLiteral("dark"));
}

// The lightest pixel of an unchecked, unlabelled indicator: its outline on a dark window.
int lightestPixel(const QImage& image) {
    int lightest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            lightest = std::max(lightest, image.pixelColor(x, y).lightness());
    return lightest;
}

TEST_F(LightModeTest, UncheckedIndicatorsHaveAVisibleOutlineInDarkModeAndLightModeIsFusions) {
    std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    for (bool radio : {false, true}) {
        SCOPED_TRACE(radio ? "radio button" : "check box");
        auto make = [radio]() -> std::unique_ptr<QAbstractButton> {
            if (radio)
                return std::make_unique<QRadioButton>();
            return std::make_unique<QCheckBox>();
        };
        auto ours = make();
        auto plain = make();
        plain->setStyle(fusion.get());
        for (QAbstractButton* button : {ours.get(), plain.get()})
            button->resize(button->sizeHint());
        EXPECT_EQ(ours->grab().toImage(), plain->grab().toImage());

        qttest::setDarkMode(true);
        EXPECT_GT(lightestPixel(ours->grab().toImage()), 90);
        qttest::setDarkMode(false);
    }
}

TEST(Theme, DarkModeFollowsThePaletteAndFontsAreInPixels) {
    Theme& theme = Theme::shared();
    int changes = 0;
    bool lastDark = false;
    auto connection = QObject::connect(&theme, &Theme::appearanceChanged, [&](bool dark) {
        ++changes;
        lastDark = dark;
    });
    EXPECT_FALSE(theme.isDark());
    const QColor lightLabel = theme.color(SemanticColor::label);
    qttest::setDarkMode(true);
    EXPECT_TRUE(theme.isDark());
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(lastDark);
    EXPECT_NE(theme.color(SemanticColor::label), lightLabel);
    EXPECT_GT(theme.color(SemanticColor::label).lightness(), 200);
    // Setting the same palette again is no change of appearance.
    qttest::setDarkMode(true);
    EXPECT_EQ(changes, 1);
    qttest::setDarkMode(false);
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(lastDark);
    QObject::disconnect(connection);

    // The threshold sits at lightness 128.
    QPalette p;
    p.setColor(QPalette::Window, QColor::fromHsl(0, 0, 127));
    EXPECT_TRUE(isDarkPalette(p));
    p.setColor(QPalette::Window, QColor::fromHsl(0, 0, 128));
    EXPECT_FALSE(isDarkPalette(p));

    EXPECT_EQ(semanticColor(SemanticColor::sectionFill, false, p), QColor(Qt::white));
    auto expectGrey = [](QColor c, int level, double alpha) {
        EXPECT_EQ(c.rgb(), qRgb(level, level, level));
        EXPECT_NEAR(c.alphaF(), alpha, 1e-4);
    };
    expectGrey(semanticColor(SemanticColor::sectionFill, true, p), 255, 0.05);
    expectGrey(semanticColor(SemanticColor::tileFill, false, p), 0, 0.035);
    expectGrey(semanticColor(SemanticColor::tileFill, true, p), 255, 0.06);
    EXPECT_EQ(sectionFill(), QColor(Qt::white));

    QFont system = Theme::systemFont(11.5, QFont::DemiBold);
    EXPECT_EQ(system.pixelSize(), 12);
    EXPECT_EQ(system.weight(), QFont::DemiBold);
    QFont mono = Theme::monospacedFont(12);
    EXPECT_EQ(mono.pixelSize(), 12);
    // What the body views need of it: narrow and wide glyphs take one advance. (Fontconfig
    // records no spacing for some fixed fonts, so their fixedPitch() is false.)
    EXPECT_EQ(QFontMetricsF(mono).horizontalAdvance("i"),
              QFontMetricsF(mono).horizontalAdvance("W"))
        << QFontInfo(mono).family().toStdString();
}

// A fixed font that is in fact proportional gives way to a monospace family of the same size;
// a fixed one is kept as it is.
TEST(Theme, AProportionalFixedFontFallsBackToAMonospaceFamily) {
    QFont proportional = Theme::systemFont(12);
    QFontMetricsF wide(proportional);
    ASSERT_NE(wide.horizontalAdvance("i"), wide.horizontalAdvance("W"));
    QFont fallback = Theme::fixedWidthFont(proportional);
    QFontMetricsF metrics(fallback);
    EXPECT_EQ(metrics.horizontalAdvance("i"), metrics.horizontalAdvance("W"))
        << QFontInfo(fallback).family().toStdString();
    EXPECT_EQ(fallback.pixelSize(), 12);
    QFont mono = Theme::monospacedFont(12);
    EXPECT_EQ(Theme::fixedWidthFont(mono), mono);
}

TEST(AppIcon, InstalledEntryElseGenericIcon) {
    const QString applications =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/applications";
    ASSERT_TRUE(QDir().mkpath(applications));
    const QString iconPath = QDir::temp().filePath("tardigon-test-icon.svg");
    {
        QFile icon(iconPath);
        ASSERT_TRUE(icon.open(QIODevice::WriteOnly));
        icon.write("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 8 8\">"
                   "<rect width=\"8\" height=\"8\" fill=\"#f00\"/></svg>");
        QFile entry(applications + "/com.example.Red.desktop");
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(
            ("[Desktop Entry]\nType=Application\nName=Red\nIcon=" + iconPath + "\n").toUtf8());
    }
    QImage red = appIcon("com.example.Red").pixmap(16, 16).toImage();
    EXPECT_EQ(red.pixelColor(8, 8), QColor(Qt::red));

    const QImage generic = appIcon("com.example.Missing").pixmap(16, 16).toImage();
    EXPECT_FALSE(generic.isNull());
    for (const char* id : {"", "..", "../applications/com.example.Red", "-x"})
        EXPECT_EQ(appIcon(id).pixmap(16, 16).toImage(), generic) << id;
    QFile::remove(iconPath);
}

// Layouts size wrapping labels by this: a width of a few pixels or none must not ask the label for
// one character per line, and a text must get every line it wraps to.
TEST(WrappedHeight, WholeLinesAndOneLineWithoutTextOrWidth) {
    QLabel label;
    label.setWordWrap(true);
    QFont font = label.font();
    font.setPixelSize(12);
    label.setFont(font);
    label.setText(
        QStringLiteral("Relaunch the app in the simulator so that it picks up the rule."));
    const double wide = wrappedHeight(&label, 2000);
    const double narrow = wrappedHeight(&label, 120.7);
    EXPECT_GT(wide, 0);
    EXPECT_GE(narrow, 3 * wide) << "the text wraps to several lines";
    EXPECT_EQ(narrow, std::ceil(narrow));
    EXPECT_EQ(narrow, wrappedHeight(&label, 120)) << "the width is taken in whole pixels";
    for (double width : {0.0, 0.5, -40.0})
        EXPECT_EQ(wrappedHeight(&label, width), 16) << width;
    label.clear();
    EXPECT_EQ(wrappedHeight(&label, 300), 16);
}

} // namespace
} // namespace tardigon
