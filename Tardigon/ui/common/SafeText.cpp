#include "ui/common/SafeText.h"

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <vector>

#include "ui/common/Theme.h"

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

// Each time the box shows, once it has put the focus on its button: the command field takes the
// focus with the whole command selected, so that Ctrl+C at once copies it. Selected from the end
// back, so that the field shows the command's start.
class FieldTakesFocus : public QObject {
public:
    FieldTakesFocus(QLineEdit* field, QObject* parent) : QObject(parent), field_(field) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show)
            QTimer::singleShot(0, field_, [field = field_] {
                field->setFocus(Qt::OtherFocusReason);
                const int length = static_cast<int>(field->text().size());
                field->setSelection(length, -length);
            });
        return false;
    }

private:
    QLineEdit* field_;
};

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

CommandField::CommandField(const QString& command, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tardigon_commandrow"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // A line edit holds its text as characters and never wraps it: a long path scrolls.
    field_ = new QLineEdit(this);
    field_->setReadOnly(true);
    field_->setAccessibleName(QStringLiteral("Command"));
    field_->setFont(Theme::monospacedFont(12));
    field_->installEventFilter(this);
    copy_ = new QPushButton(QStringLiteral("Copy"), this);
    copy_->setAccessibleName(QStringLiteral("Copy Command"));
    copy_->setAutoDefault(false); // Return stays with the window's own default button
    QObject::connect(copy_, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(field_->text());
        // Named as it reads for as long, so that a reader on the button hears the confirmation.
        copy_->setText(QStringLiteral("Copied"));
        copy_->setAccessibleName(QStringLiteral("Copied"));
        QTimer::singleShot(1500, copy_, [copy = copy_] {
            copy->setText(QStringLiteral("Copy"));
            copy->setAccessibleName(QStringLiteral("Copy Command"));
        });
    });
    layout->addWidget(field_, 1);
    layout->addWidget(copy_);
    setCommand(command);
}

QString CommandField::command() const {
    return field_->text();
}

void CommandField::setCommand(const QString& command) {
    if (field_->text() == command)
        return;
    field_->setText(command);
    field_->setCursorPosition(0);
}

int CommandField::rowHeight() const {
    return std::max(field_->sizeHint().height(), copy_->sizeHint().height());
}

void CommandField::selectWhole() {
    // From the end back, so that the field shows the command's start.
    const int length = static_cast<int>(field_->text().size());
    field_->setSelection(length, -length);
}

bool CommandField::eventFilter(QObject* watched, QEvent* event) {
    // Reached by the keys: the whole command, ready for Ctrl+C. A click keeps its own caret.
    if (watched == field_ && event->type() == QEvent::FocusIn) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::MouseFocusReason)
            QTimer::singleShot(0, field_, [this] {
                if (field_->hasFocus())
                    selectWhole();
            });
    }
    return QWidget::eventFilter(watched, event);
}

void addCommandField(QMessageBox* box, const QString& command, CommandFocus focus) {
    auto* commandField = new CommandField(command, box);
    QWidget* row = commandField;
    row->setContentsMargins(0, 0, 0, 8);
    QLineEdit* field = commandField->field();
    // Wide enough for the whole command where the screen allows; the box keeps its width limits.
    const int textWidth = QFontMetrics(field->font()).horizontalAdvance(command) + 16;
    field->setMinimumWidth(std::min(textWidth, 640));

    // The row goes in the box's grid right under the informative text: the rows below it (the
    // buttons) move down one.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    QLabel* label = informativeLabel(box);
    const int index = grid && label ? grid->indexOf(label) : -1;
    if (index < 0) {
        if (grid)
            grid->addWidget(row, grid->rowCount(), 0, 1, grid->columnCount());
        else if (box->layout())
            box->layout()->addWidget(row);
    } else {
        int labelRow = 0, column = 0, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(index, &labelRow, &column, &rowSpan, &columnSpan);
        struct Placed {
            QLayoutItem* item;
            int row, column, rowSpan, columnSpan;
            Qt::Alignment alignment;
        };
        std::vector<Placed> below;
        for (int i = grid->count() - 1; i >= 0; --i) {
            int r = 0, c = 0, rs = 0, cs = 0;
            grid->getItemPosition(i, &r, &c, &rs, &cs);
            if (r > labelRow) {
                QLayoutItem* item = grid->takeAt(i);
                below.push_back({item, r, c, rs, cs, item->alignment()});
            }
        }
        for (const Placed& p : below)
            grid->addItem(p.item, p.row + 1, p.column, p.rowSpan, p.columnSpan, p.alignment);
        grid->addWidget(row, labelRow + 1, column, 1, columnSpan);
    }
    if (focus == CommandFocus::field)
        box->installEventFilter(new FieldTakesFocus(field, box));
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
