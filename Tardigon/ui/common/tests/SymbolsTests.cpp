#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"

#include "qt/QtTestHarness.h"

#include <QDir>
#include <QLabel>
#include <QPixmap>

#include <cmath>
#include <cstdlib>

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

// Every symbol at the sizes the windows use, for people to look at in both modes.
TEST(Symbols, GalleryScreenshots) {
    QWidget gallery;
    gallery.setAutoFillBackground(true);
    const int columns = 8, cell = 36;
    const int rows = static_cast<int>((std::size(usedSymbols) + columns - 1) / columns);
    gallery.resize(columns * cell, rows * cell);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        const QColor tints[] = {Theme::shared().color(SemanticColor::label),
                                Theme::shared().color(SemanticColor::systemOrange)};
        int index = 0;
        for (auto* old : gallery.findChildren<QLabel*>())
            delete old;
        for (const char* name : usedSymbols) {
            auto* label = new QLabel(&gallery);
            label->setToolTip(name);
            label->setPixmap(QPixmap::fromImage(
                symbolImage(name, index % 2 ? 14 : 20, QFont::Medium, tints[index % 2], 1.0)));
            label->setAlignment(Qt::AlignCenter);
            label->setGeometry((index % columns) * cell, (index / columns) * cell, cell, cell);
            label->show();
            ++index;
        }
        gallery.show();
        QImage shot = qttest::saveScreenshot(&gallery, dark ? QStringLiteral("dark")
                                                            : QStringLiteral("light"));
        // Every cell shows its symbol: pixels of its tint laid over the cell's background.
        for (int i = 0; i < index; ++i) {
            const QColor& tint = tints[i % 2];
            const int left = (i % columns) * cell, top = (i / columns) * cell;
            QColor background = QColor::fromRgb(shot.pixel(left, top));
            auto over = [&](int ink, int ground) {
                return static_cast<int>(
                    std::lround(ink * tint.alphaF() + ground * (1 - tint.alphaF())));
            };
            QColor expected(over(tint.red(), background.red()),
                            over(tint.green(), background.green()),
                            over(tint.blue(), background.blue()));
            int inked = 0;
            for (int y = top; y < top + cell; ++y)
                for (int x = left; x < left + cell; ++x) {
                    QColor pixel = QColor::fromRgb(shot.pixel(x, y));
                    inked += std::abs(pixel.red() - expected.red()) +
                                 std::abs(pixel.green() - expected.green()) +
                                 std::abs(pixel.blue() - expected.blue()) <
                             24;
                }
            EXPECT_GT(inked, 4) << usedSymbols[i] << (dark ? " dark" : " light");
        }
    }
    qttest::setDarkMode(false);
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
