#include "ui/common/SafeText.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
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
    // Qt lays a tooltip out as markup when it looks like markup and as plain text otherwise, so
    // escaping alone would show "&amp;" literally in a tooltip without tags. Wrapped in a
    // paragraph it is always markup, and the escaped characters come out as the data's own;
    // pre-wrap keeps runs of spaces and line breaks.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + capped.toHtmlEscaped() +
           QStringLiteral("</p>");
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

namespace {

QLabel* informativeLabel(QMessageBox* box) {
    return box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
}

} // namespace

void setPlainMessage(QMessageBox* box, const QString& text, const QString& informativeText) {
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    if (informativeText.isEmpty()) {
        box->setInformativeText(QString());
        return;
    }
    // QMessageBox makes the informative label on the first informative text and guesses its
    // format from that text (setTextFormat leaves it alone), so the label is made on a blank,
    // switched to plain text, and only then given the text.
    QLabel* label = informativeLabel(box);
    if (!label) {
        box->setInformativeText(QStringLiteral(" "));
        label = informativeLabel(box);
    }
    if (!label) {
        // A Qt that keeps the label elsewhere: the whole message goes into the plain main text.
        box->setInformativeText(QString());
        box->setText(text + QStringLiteral("\n\n") + informativeText);
        return;
    }
    label->setTextFormat(Qt::PlainText);
    box->setInformativeText(informativeText);
}

void selectableInformativeText(QMessageBox* box) {
    constexpr auto flags = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    box->setTextInteractionFlags(flags); // where setPlainMessage put it all in the main text
    if (QLabel* label = informativeLabel(box))
        label->setTextInteractionFlags(flags);
}

QMessageBox* plainMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                             const QString& informativeText, QMessageBox::StandardButtons buttons,
                             QWidget* parent) {
    auto* box = new QMessageBox(icon, title, QString(), buttons, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    setPlainMessage(box, text, informativeText);
    return box;
}

} // namespace tardigon
