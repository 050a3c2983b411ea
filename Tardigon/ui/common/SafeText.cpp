#include "ui/common/SafeText.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QTextDocument>
#include <QWidget>

namespace tardigon {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    setPlainText(label, text);
    return label;
}

void setPlainText(QLabel* label, const QString& text) {
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

QString safeToolTip(const QString& text) {
    if (text.isEmpty())
        return {};
    QString capped = text;
    if (capped.size() > toolTipLimit) {
        qsizetype cut = toolTipLimit - 1;
        // Never keep half of a surrogate pair.
        if (capped[cut - 1].isHighSurrogate())
            --cut;
        capped = capped.left(cut) + QChar(0x2026);
    }
    // Tooltips guess the format from the text; the escaped paragraph is always taken as markup,
    // so what the data holds comes out literally.
    return Qt::convertFromPlainText(capped, Qt::WhiteSpaceNormal);
}

void setSafeToolTip(QWidget* widget, const QString& text) {
    widget->setToolTip(safeToolTip(text));
}

QString safeTitle(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('&'), QLatin1String("&&"));
    return out;
}

void setSafeText(QAction* action, const QString& text) {
    action->setText(safeTitle(text));
}

void setSafeText(QAbstractButton* button, const QString& text) {
    button->setText(safeTitle(text));
}

void makePlain(QMessageBox* box) {
    box->setTextFormat(Qt::PlainText);
    // The informative label does not follow the box's format in every Qt version.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
}

QMessageBox* plainMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                             const QString& informativeText, QMessageBox::StandardButtons buttons,
                             QWidget* parent) {
    auto* box = new QMessageBox(icon, title, QString(), buttons, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setInformativeText(informativeText);
    makePlain(box);
    return box;
}

} // namespace tardigon
