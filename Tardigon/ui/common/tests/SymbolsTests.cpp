#include "ui/common/Symbols.h"

#include "qt/QtTestHarness.h"

#include <QDir>

#include <cmath>

namespace tardigon {
namespace {

// Every symbol the windows name.
const char* const usedSymbols[] = {
    "airplane",
    "antenna.radiowaves.left.and.right.slash",
    "app.badge.checkmark",
    "app.dashed",
    "arrow.left",
    "arrow.up.forward.app",
    "battery.75percent",
    "bolt.horizontal",
    "checkmark.circle.fill",
    "chevron.down",
    "circle",
    "doc.on.doc",
    "exclamationmark.triangle.fill",
    "globe",
    "iphone",
    "list.bullet.rectangle",
    "magnifyingglass",
    "minus",
    "minus.circle.fill",
    "network.badge.shield.half.filled",
    "pencil.circle",
    "play.circle.fill",
    "plus",
    "speedometer",
    "square.and.arrow.up",
    "stop.circle.fill",
    "wifi",
    "xmark",
    "xmark.octagon.fill",
};

int inkedPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 0;
    return count;
}

TEST(Symbols, EveryUsedSymbolDrawsInItsTint) {
    const QColor tint(255, 149, 0);
    for (const char* name : usedSymbols) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(hasSymbol(name));
        QImage image = symbolImage(name, 12, QFont::Medium, tint);
        ASSERT_EQ(image.size(), QSize(15, 15));
        EXPECT_GT(inkedPixels(image), 15);
        // Ink is the tint, whatever its coverage.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                QColor c = QColor::fromRgba(image.pixel(x, y));
                if (c.alpha() == 255) {
                    EXPECT_EQ(c.rgb(), tint.rgb());
                }
            }
    }
    // Every drawing in the resources is one the windows use (no stale files).
    EXPECT_EQ(QDir(":/symbols").entryList().size(), static_cast<qsizetype>(std::size(usedSymbols)));
}

TEST(Symbols, CutOutsAreTransparentAndScaleAndWeightApply) {
    QImage stop = symbolImage("stop.circle.fill", 20, QFont::Normal, Qt::black);
    const int middle = stop.width() / 2;
    EXPECT_EQ(qAlpha(stop.pixel(middle, middle)), 0) << "the square is cut out of the disc";
    EXPECT_EQ(qAlpha(stop.pixel(middle, 3)), 255);

    QImage sharp = symbolImage("xmark", 12, QFont::Normal, Qt::black, 2.0);
    EXPECT_EQ(sharp.size(), QSize(30, 30));
    EXPECT_EQ(sharp.devicePixelRatio(), 2.0);
    EXPECT_GT(inkedPixels(symbolImage("xmark", 24, QFont::Bold, Qt::black)),
              inkedPixels(symbolImage("xmark", 24, QFont::Light, Qt::black)));

    QColor halfRed(255, 0, 0, 128);
    QImage faint = symbolImage("minus", 20, QFont::Normal, halfRed);
    EXPECT_EQ(qAlpha(faint.pixel(faint.width() / 2, faint.height() / 2)), 128);
}

TEST(Symbols, UnknownNamesGiveEmptyImages) {
    for (const char* name : {"", "no.such.symbol", "../symbols/xmark", "xmark.svg"}) {
        EXPECT_FALSE(hasSymbol(name)) << name;
        EXPECT_TRUE(symbolImage(name, 12, QFont::Normal, Qt::black).isNull()) << name;
        EXPECT_TRUE(symbolIcon(name, 12, QFont::Normal, Qt::black).isNull()) << name;
    }
    EXPECT_TRUE(symbolImage("xmark", 0, QFont::Normal, Qt::black).isNull());
    EXPECT_TRUE(symbolImage("xmark", std::nan(""), QFont::Normal, Qt::black).isNull());
    EXPECT_FALSE(symbolIcon("xmark", 12, QFont::Normal, Qt::black).isNull());
}

} // namespace
} // namespace tardigon
