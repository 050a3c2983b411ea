#include "ui/mainwindow/EmptyStateView.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <QShortcut>
#include <utility>

#include <algorithm>
#include <cmath>
#include <utility>

#include "ui/common/ElidedLabel.h"
#include "ui/common/SafeText.h"
#include "ui/common/SectionBox.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"

namespace tardigon {

namespace {

void setTextColour(QLabel* label, SemanticColor role) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::shared().color(role));
    label->setPalette(palette);
}

// The numbered circle at the left of a step.
class StepBadge : public QWidget {
public:
    StepBadge(int number, StepState state, QWidget* parent)
        : QWidget(parent), number_(number), state_(state) {
        static const char* const names[] = {"done", "current", "to do", "blocked"};
        setAccessibleName(QStringLiteral("Step %1, %2")
                              .arg(number)
                              .arg(QLatin1String(names[static_cast<int>(state)])));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Theme& theme = Theme::shared();
        const BadgeLook look = badgeLook(state_);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
        switch (look.circle) {
        case BadgeLook::Circle::filledGreen:
        case BadgeLook::Circle::filledAccent:
        case BadgeLook::Circle::filledOrange: {
            const SemanticColor role =
                look.circle == BadgeLook::Circle::filledGreen    ? SemanticColor::systemGreen
                : look.circle == BadgeLook::Circle::filledAccent ? SemanticColor::accent
                                                                 : SemanticColor::systemOrange;
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme.color(role));
            painter.drawEllipse(circle);
            break;
        }
        case BadgeLook::Circle::outlinedTertiary:
            painter.setPen(QPen(theme.color(SemanticColor::tertiaryLabel), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(circle);
            break;
        }
        const QColor ink =
            look.whiteMark ? QColor(Qt::white) : theme.color(SemanticColor::secondaryLabel);
        if (look.mark == BadgeLook::Mark::check) {
            QPen pen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter.setPen(pen);
            QPainterPath path;
            const auto points = badgeCheckMark(width());
            path.moveTo(points[0].x, points[0].y);
            for (std::size_t i = 1; i < points.size(); ++i)
                path.lineTo(points[i].x, points[i].y);
            painter.drawPath(path);
            return;
        }
        const QString text = look.mark == BadgeLook::Mark::exclamation ? QStringLiteral("!")
                                                                       : QString::number(number_);
        painter.setFont(Theme::systemFont(11, QFont::Bold));
        painter.setPen(ink);
        const QSizeF size = painter.fontMetrics().size(Qt::TextSingleLine, text);
        const QPointF centre = QRectF(rect()).center();
        painter.drawText(QRectF(centre - QPointF(size.width(), size.height()) / 2, size),
                         Qt::AlignCenter, text);
    }

private:
    int number_;
    StepState state_;
};

// The badge rises 2 above its row; a child widget cannot draw outside its parent, so each row
// widget starts that much higher and moves its content down by as much.
constexpr int badgeOverhang = 2;

// One step: badge, title, wrapping detail and its buttons.
class StepRow : public FlippedView {
public:
    StepRow(int number, const EmptyStateView::Step& step, QWidget* parent)
        : FlippedView(parent), step_(step) {
        badge_ = new StepBadge(number, step.state, this);
        title_ = new ElidedLabel(step.title, this);
        detail_ = plainLabel(step.detail, this);
        detail_->setWordWrap(true);
        detail_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        detail_->setFont(Theme::systemFont(12));
        if (!step.command.isEmpty())
            command_ = new CommandField(step.command, this);
        if (!step.note.isEmpty()) {
            note_ = plainLabel(step.note, this);
            note_->setWordWrap(true);
            note_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            note_->setFont(Theme::systemFont(12));
        }
        if (!step.noteCommand.isEmpty())
            noteCommand_ = new CommandField(step.noteCommand, this);
        const StepStyle style = stepStyle(step.state);
        title_->setFont(
            Theme::systemFont(13, style.semiboldTitle ? QFont::DemiBold : QFont::Normal));
        title_->setTextColor(style.secondaryTitle ? SemanticColor::secondaryLabel
                                                  : SemanticColor::label);
        applyColours();
        int index = 0;
        for (const auto* action : {&step.action, &step.secondaryAction}) {
            if (!*action)
                continue;
            auto* button = new QPushButton(safeTitle((*action)->title), this);
            button->setProperty("handlerIndex", index);
            if (index == 0 && style.returnKey) {
                button->setDefault(true);
                answersReturn_ = button;
            }
            button->resize(button->sizeHint());
            handlers_.push_back((*action)->handler);
            buttons_.push_back(button);
            QObject::connect(button, &QPushButton::clicked, this,
                             [this, button] { buttonPressed(button); });
            ++index;
        }
    }

    const std::vector<QPushButton*>& buttons() const { return buttons_; }
    CommandField* command() const { return command_; }
    CommandField* noteCommand() const { return noteCommand_; }
    QPushButton* answersReturn() const { return answersReturn_; }
    const EmptyStateView::Step& step() const { return step_; }
    // Takes the handlers of a step that looks the same.
    void takeHandlers(const EmptyStateView::Step& step) {
        step_ = step;
        handlers_.clear();
        for (const auto* action : {&step.action, &step.secondaryAction})
            if (*action)
                handlers_.push_back((*action)->handler);
    }

    double heightForWidth(double width) const {
        return stepRowHeight(detailBlockHeight(width - StepRowMetrics::textX), tallestButton());
    }

    void applyColours() {
        for (QLabel* label : {detail_, note_})
            if (label)
                setTextColour(label, stepStyle(step_.state).tertiaryDetail
                                         ? SemanticColor::tertiaryLabel
                                         : SemanticColor::secondaryLabel);
    }

protected:
    void layoutSubviews() override {
        FlippedView::layoutSubviews();
        std::vector<Rect> sizes;
        for (QPushButton* button : buttons_)
            sizes.push_back({0, 0, double(button->width()), double(button->height())});
        const double w = width();
        const double textWidth = w - StepRowMetrics::textX;
        const StepRowGeometry g = stepRowGeometry(w, detailBlockHeight(textWidth), sizes);
        auto place = [](QWidget* widget, const Rect& r) {
            widget->setGeometry(toQRectF(r).toRect().translated(0, badgeOverhang));
        };
        place(badge_, g.badge);
        place(title_, g.title);
        Rect detail = g.detail;
        detail.height = wrappedHeight(detail_, textWidth);
        place(detail_, detail);
        double y = detail.maxY();
        for (auto [label, field] : {std::pair{detail_, command_}, std::pair{note_, noteCommand_}}) {
            if (label && label != detail_) {
                const double height = wrappedHeight(label, textWidth);
                place(label, Rect{detail.x, y + commandGap, detail.width, height});
                y += commandGap + height;
            }
            if (field) {
                place(field,
                      Rect{detail.x, y + commandGap, detail.width, double(field->rowHeight())});
                y += commandGap + field->rowHeight();
            }
        }
        for (std::size_t i = 0; i < buttons_.size(); ++i)
            place(buttons_[i], g.buttons[i]);
    }

private:
    static constexpr double commandGap = 8;

    // The detail's text and, under it, the command field, then the note and its command.
    double detailBlockHeight(double width) const {
        double height = wrappedHeight(detail_, width);
        if (command_)
            height += commandGap + command_->rowHeight();
        if (note_)
            height += commandGap + wrappedHeight(note_, width);
        if (noteCommand_)
            height += commandGap + noteCommand_->rowHeight();
        return height;
    }

    double tallestButton() const {
        int tallest = 0;
        for (QPushButton* button : buttons_)
            tallest = std::max(tallest, button->height());
        return tallest;
    }

    void buttonPressed(QPushButton* button) {
        const int index = button->property("handlerIndex").toInt();
        if (index >= 0 && static_cast<std::size_t>(index) < handlers_.size() && handlers_[index])
            handlers_[index](button);
    }

    EmptyStateView::Step step_;
    StepBadge* badge_;
    ElidedLabel* title_;
    QLabel* detail_;
    CommandField* command_ = nullptr;
    QLabel* note_ = nullptr;
    CommandField* noteCommand_ = nullptr;
    std::vector<QPushButton*> buttons_;
    std::vector<std::function<void(QPushButton*)>> handlers_;
    QPushButton* answersReturn_ = nullptr;
};

} // namespace

EmptyStateView::EmptyStateView(QWidget* parent) : FlippedView(parent) {
    iconView_ = new QLabel(this);
    iconView_->setAlignment(Qt::AlignCenter);
    iconView_->setAccessibleName(QStringLiteral("Network"));
    titleLabel_ = new ElidedLabel(QStringLiteral("Slow down or break one app's network"), this);
    titleLabel_->setFont(Theme::systemFont(20, QFont::DemiBold));
    titleLabel_->setAlignment(Qt::AlignCenter);
    messageLabel_ = plainLabel(
        QStringLiteral("Pick a program on this computer or an app in the iOS Simulator and give "
                       "it a bad connection — 3G, high latency, dropped requests — without "
                       "touching anything else."),
        this);
    messageLabel_->setWordWrap(true);
    messageLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    messageLabel_->setFont(Theme::systemFont(13));
    stepsBox_ = new SectionBox(this);
    updateIcon();

    // The first button of a step that is not still to come answers Return; with several, the
    // topmost one does.
    auto* returnKey = new QShortcut(QKeySequence(Qt::Key_Return), this);
    auto* enterKey = new QShortcut(QKeySequence(Qt::Key_Enter), this);
    for (QShortcut* shortcut : {returnKey, enterKey}) {
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            for (FlippedView* view : stepViews_)
                if (QPushButton* button = static_cast<StepRow*>(view)->answersReturn()) {
                    button->click();
                    return;
                }
        });
    }
}

void EmptyStateView::updateIcon() {
    const qreal scale = devicePixelRatioF();
    const QImage image =
        symbolImage(QStringLiteral("network.badge.shield.half.filled"), 40, QFont::Light,
                    Theme::shared().color(SemanticColor::tertiaryLabel), scale);
    iconView_->setPixmap(QPixmap::fromImage(image));
    setTextColour(messageLabel_, SemanticColor::secondaryLabel);
}

void EmptyStateView::changeEvent(QEvent* event) {
    FlippedView::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        updateIcon();
        for (FlippedView* view : stepViews_)
            static_cast<StepRow*>(view)->applyColours();
    }
}

namespace {

bool looksAlike(const EmptyStateView::Step& a, const EmptyStateView::Step& b) {
    auto title = [](const std::optional<EmptyStateView::Action>& action) {
        return action ? std::optional<QString>(action->title) : std::nullopt;
    };
    return a.title == b.title && a.detail == b.detail && a.command == b.command &&
           a.note == b.note && a.noteCommand == b.noteCommand && a.state == b.state &&
           title(a.action) == title(b.action) &&
           title(a.secondaryAction) == title(b.secondaryAction);
}

} // namespace

void EmptyStateView::setSteps(std::vector<Step> steps) {
    // A step that looks as it did keeps its row: a row made anew would take the focus from a
    // button the keys are on, and a screen reader would announce it again (or the control Qt
    // hands the keys to on the way) though the user did nothing. Only the rows that change are
    // made anew; the keys stay on the button of the same title.
    std::vector<FlippedView*> old = std::move(stepViews_);
    stepViews_.assign(steps.size(), nullptr);
    for (std::size_t i = 0; i < steps.size() && i < old.size(); ++i)
        if (looksAlike(steps[i], steps_[i])) {
            static_cast<StepRow*>(old[i])->takeHandlers(steps[i]);
            stepViews_[i] = std::exchange(old[i], nullptr);
        }
    QString focusedTitle;
    for (FlippedView* view : old)
        if (view)
            for (QPushButton* button : static_cast<StepRow*>(view)->buttons())
                if (button->hasFocus())
                    focusedTitle = button->text();
    steps_ = std::move(steps);
    bool changed = false;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        if (stepViews_[i])
            continue;
        changed = true;
        auto* row = new StepRow(static_cast<int>(i) + 1, steps_[i], stepsBox_);
        row->show();
        stepViews_[i] = row;
        for (QPushButton* button : row->buttons())
            if (!focusedTitle.isNull() && button->text() == focusedTitle)
                button->setFocus(Qt::OtherFocusReason);
    }
    for (FlippedView* view : old) {
        if (!view)
            continue;
        changed = true;
        view->hide();
        view->deleteLater();
    }
    if (changed) {
        // A reader reading by object takes the rows in the order of the box's children, where a
        // row made anew comes last: each goes back to its step's place.
        for (FlippedView* view : stepViews_)
            view->raise();
        setNeedsLayout();
    }
}

std::vector<QPushButton*> EmptyStateView::buttons(std::size_t index) const {
    if (index >= stepViews_.size())
        return {};
    return static_cast<StepRow*>(stepViews_[index])->buttons();
}

CommandField* EmptyStateView::commandField(std::size_t index) const {
    if (index >= stepViews_.size())
        return nullptr;
    return static_cast<StepRow*>(stepViews_[index])->command();
}

CommandField* EmptyStateView::noteCommandField(std::size_t index) const {
    if (index >= stepViews_.size())
        return nullptr;
    return static_cast<StepRow*>(stepViews_[index])->noteCommand();
}

void EmptyStateView::layoutSubviews() {
    FlippedView::layoutSubviews();
    const double w = width();
    const double c = emptyStateContentWidth(w);
    std::vector<double> heights;
    for (FlippedView* view : stepViews_)
        heights.push_back(static_cast<StepRow*>(view)->heightForWidth(c - 28));
    const EmptyStateGeometry g =
        emptyStateGeometry({0, 0, w, double(height())}, wrappedHeight(messageLabel_, c), heights);
    iconView_->setGeometry(toQRectF(g.icon).toRect());
    titleLabel_->setGeometry(toQRectF(g.title).toRect());
    messageLabel_->setGeometry(toQRectF(g.message).toRect());
    stepsBox_->setGeometry(toQRectF(g.stepsBox).toRect());
    for (std::size_t i = 0; i < stepViews_.size(); ++i)
        stepViews_[i]->setGeometry(toQRectF(g.rows[i]).toRect().adjusted(0, -badgeOverhang, 0, 0));
    stepsBox_->setDividers(g.dividers);
}

} // namespace tardigon
