#include "ui/common/SafeText.h"

#include "qt/MarkupBait.h"
#include "qt/QtTestHarness.h"

#include <QAction>
#include <QFontMetrics>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

namespace tardigon {
namespace {

// Data that would turn into markup, a mnemonic or an entity if it were not shown as plain text.
const QStringList hostileTexts = {
    QStringLiteral("<b>Bold</b> & <i>co</i>"),        QStringLiteral("R&D <a href=\"x\">link</a>"),
    QStringLiteral("&amp; &lt;tag&gt; & &&"),         QStringLiteral("line one\nline <two>"),
    QStringLiteral("  two  spaces and &lt;h1&gt;  "), QStringLiteral("Tom & Jerry"),
};

using qttest::shownToolTip;

TEST(SafeText, LabelsShowDataLiterally) {
    for (const QString& text : hostileTexts) {
        SCOPED_TRACE(text.toStdString());
        std::unique_ptr<QLabel> label(plainLabel(text));
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), text);
        // Laid out as the literal characters: as wide as their widest line (QLabel rounds up).
        QFontMetrics metrics(label->font());
        int widest = 0;
        for (const QString& line : text.split('\n'))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        EXPECT_NEAR(label->sizeHint().width(), widest, 1);
    }
}

TEST(SafeText, ToolTipsShowDataLiterally) {
    for (const QString& text : hostileTexts) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(shownToolTip(safeToolTip(text)).toStdString(), text.toStdString());
    }
    EXPECT_EQ(safeToolTip(QString()), QString());
}

TEST(SafeText, ToolTipsAreCappedWithoutSplittingACharacter) {
    QString longText = QString(toolTipLimit + 50, QLatin1Char('<'));
    QString shown = shownToolTip(safeToolTip(longText));
    EXPECT_EQ(shown.size(), toolTipLimit);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));

    // A character outside the basic plane right at the cut is left out whole.
    QString emoji = QString::fromUtf8("\U0001F600");
    QString mixed = QString(toolTipLimit - 2, QLatin1Char('a')) + emoji + QString(10, 'b');
    shown = shownToolTip(safeToolTip(mixed));
    EXPECT_FALSE(shown.at(shown.size() - 2).isHighSurrogate());
    EXPECT_EQ(shown, QString(toolTipLimit - 2, QLatin1Char('a')) + QChar(0x2026));

    QString exact(toolTipLimit, QLatin1Char('x'));
    EXPECT_EQ(shownToolTip(safeToolTip(exact)), exact);
}

TEST(SafeText, MenuActionsAndButtonsShowAmpersandsAndMarkup) {
    QMainWindow window;
    QMenu* menu = window.menuBar()->addMenu(QStringLiteral("&Rules"));
    for (const QString& text : hostileTexts) {
        SCOPED_TRACE(text.toStdString());
        QAction* action = menu->addAction(QString());
        setSafeText(action, text);
        EXPECT_EQ(qttest::plainTitle(action->text()), text);
        bool triggered = false;
        QObject::connect(action, &QAction::triggered, [&] { triggered = true; });
        EXPECT_TRUE(qttest::clickMenuItem(&window, {QStringLiteral("Rules"), text}));
        EXPECT_TRUE(triggered);

        QPushButton button;
        setSafeText(&button, text);
        EXPECT_EQ(qttest::plainTitle(button.text()), text);
    }
}

TEST(SafeText, MessageBoxesShowDataLiterally) {
    qttest::MarkupBait bait;
    const QString text = hostileTexts[0] + bait.markup();
    const QString detail = bait.markup() + qttest::MarkupBait::entities();
    QMessageBox* box = plainMessageBox(QMessageBox::Warning, QStringLiteral("Delete"), text, detail,
                                       QMessageBox::Ok | QMessageBox::Cancel);
    box->open();
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
    EXPECT_EQ(box->text(), text);
    EXPECT_EQ(box->informativeText(), detail);
    EXPECT_TRUE(qttest::plainLabelShows(box, text));
    EXPECT_TRUE(qttest::plainLabelShows(box, detail));
    EXPECT_EQ(qttest::labelsShowingMarkup(box), std::vector<std::string>());
    qttest::saveScreenshot(box, QStringLiteral("markup-light"));
    qttest::setDarkMode(true);
    qttest::saveScreenshot(box, QStringLiteral("markup-dark"));
    qttest::setDarkMode(false);
    EXPECT_FALSE(bait.pictureOpened());

    // A box filled again keeps both labels plain, and an empty detail takes its label away.
    setPlainMessage(box, detail, text);
    EXPECT_TRUE(qttest::plainLabelShows(box, detail));
    EXPECT_TRUE(qttest::plainLabelShows(box, text));
    EXPECT_EQ(qttest::labelsShowingMarkup(box), std::vector<std::string>());
    setPlainMessage(box, text);
    EXPECT_EQ(box->informativeText(), QString());
    QApplication::processEvents();
    EXPECT_FALSE(bait.pictureOpened());
    EXPECT_TRUE(qttest::answerMessageBox(QStringLiteral("Cancel")));
    EXPECT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() == nullptr; }));
}

} // namespace
} // namespace tardigon
