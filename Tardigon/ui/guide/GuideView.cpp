#include "ui/guide/GuideView.h"

#include "platform/MainQueue.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace tardigon {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QFont codeFont() {
    return Theme::monospacedFont(11.5);
}

QTextOption wrapAnywhere() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    return option;
}

QLabel* wrappingLabel(const QString& text, double size, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFont(Theme::systemFont(size));
    return label;
}

void setTextColor(QWidget* widget, SemanticColor role) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, Theme::shared().color(role));
    palette.setColor(QPalette::Text, Theme::shared().color(role));
    widget->setPalette(palette);
    widget->setProperty("tardigonColor", static_cast<int>(role));
}

void fade(QWidget* widget, double from, double to, int milliseconds) {
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(from);
    widget->setGraphicsEffect(effect);
    auto* animation = new QVariantAnimation(effect);
    animation->setDuration(milliseconds);
    animation->setStartValue(from);
    animation->setEndValue(to);
    QObject::connect(animation, &QVariantAnimation::valueChanged, effect,
                     [effect](const QVariant& value) { effect->setOpacity(value.toDouble()); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace

// ---- CodeBlockView ------------------------------------------------------------------------------

CodeBlockView::CodeBlockView(const QString& text, QWidget* parent)
    : FlippedView(parent), text_(text), label_(new QTextEdit(this)),
      copyButton_(new QPushButton(QStringLiteral("Copy"), this)) {
    label_->setReadOnly(true);
    label_->setFrameShape(QFrame::NoFrame);
    label_->setFont(codeFont());
    label_->document()->setDocumentMargin(0);
    label_->document()->setDefaultTextOption(wrapAnywhere());
    label_->setWordWrapMode(QTextOption::WrapAnywhere);
    label_->setLineWrapMode(QTextEdit::WidgetWidth);
    label_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    label_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    label_->viewport()->setAutoFillBackground(false);
    label_->setAttribute(Qt::WA_TranslucentBackground);
    label_->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    label_->setPlainText(text);
    label_->setAccessibleName(QStringLiteral("Code"));
    copyButton_->setFont(Theme::systemFont(11));
    // One width for "Copy" and "Copied", inside the room the text leaves.
    QFontMetrics metrics(copyButton_->font());
    copyButton_->setFixedSize(metrics.horizontalAdvance(QStringLiteral("Copied")) + 16, 22);
    copyButton_->setAutoDefault(false);
    copyButton_->setAccessibleDescription(QStringLiteral("Copies the code"));
    connect(copyButton_, &QPushButton::clicked, this, [this] { copyText(); });
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] {
        setTextColor(label_, SemanticColor::label);
        update();
    });
    setTextColor(label_, SemanticColor::label);
}

double CodeBlockView::textHeight(double width) const {
    QTextDocument document;
    document.setDefaultFont(codeFont());
    document.setDocumentMargin(0);
    document.setDefaultTextOption(wrapAnywhere());
    document.setPlainText(text_);
    document.setTextWidth(std::max(1.0, width));
    return document.size().height();
}

void CodeBlockView::layoutSubviews() {
    FlippedView::layoutSubviews();
    Rect bounds = toRect(QRectF(rect()));
    QSize button = copyButton_->size();
    copyButton_->setGeometry(
        toQRectF(guide::codeButtonFrame(bounds, {double(button.width()), double(button.height())}))
            .toAlignedRect());
    label_->setGeometry(toQRectF(guide::codeLabelFrame(bounds)).toAlignedRect());
}

void CodeBlockView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, Theme::shared().color(SemanticColor::label, 0.06));
}

void CodeBlockView::copyText() {
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(text_);
    copyButton_->setText(QStringLiteral("Copied"));
    layoutSubviews(); // the wider title keeps its margin
    QPointer<CodeBlockView> guard(this);
    MainQueue::asyncAfter(1.5, [guard] {
        if (!guard)
            return;
        guard->copyButton_->setText(QStringLiteral("Copy"));
        guard->layoutSubviews();
    });
}

// ---- GuideView ----------------------------------------------------------------------------------

namespace {

// The toast floats over the guide's text: on a rounded plate of the window's colour, with room
// around its text, so that it neither runs into the text under it nor sits on the view's edge.
class ToastLabel : public ElidedLabel {
public:
    explicit ToastLabel(QWidget* parent) : ElidedLabel(parent) { setContentsMargins(10, 5, 10, 5); }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Theme::shared().color(SemanticColor::separator));
            painter.setBrush(Theme::shared().color(SemanticColor::windowBackground));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        }
        ElidedLabel::paintEvent(event);
    }
};

} // namespace

GuideView::GuideView(QWidget* parent) : FlippedView(parent), toast_(new ToastLabel(this)) {
    toast_->setFont(Theme::systemFont(12, QFont::Medium));
    toast_->setTextColor(SemanticColor::systemGreen);
    toast_->hide();
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] {
        for (auto& [kind, view] : views_) {
            QList<QWidget*> widgets = view->findChildren<QWidget*>();
            widgets.append(view);
            for (QWidget* w : widgets) {
                QVariant role = w->property("tardigonColor");
                if (role.isValid())
                    setTextColor(w, static_cast<SemanticColor>(role.toInt()));
            }
        }
    });
}

QScrollArea* GuideView::scrollArea() const {
    // Inside a scroll area the parent is its viewport.
    QWidget* viewport = parentWidget();
    return viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
}

QWidget* GuideView::makeView(const Entry& entry) {
    using K = guide::ItemKind;
    const guide::Item& item = entry.item;
    auto oneLine = [&](double size, QFont::Weight weight) {
        auto* label = new ElidedLabel(qs(item.text), this);
        label->setFont(Theme::systemFont(size, weight));
        label->setTextColor(SemanticColor::label);
        return label;
    };
    switch (item.kind) {
    case K::title:
        return oneLine(26, QFont::Bold);
    case K::heading:
        return oneLine(17, QFont::DemiBold);
    case K::subheading:
        return oneLine(13, QFont::DemiBold);
    case K::text: {
        auto* label = wrappingLabel(qs(item.text), 13, this);
        setTextColor(label, SemanticColor::label);
        return label;
    }
    case K::note: {
        auto* label = wrappingLabel(qs(item.text), 12, this);
        setTextColor(label, SemanticColor::secondaryLabel);
        return label;
    }
    case K::bullets: {
        // A hanging indent of 18 so that wrapped lines align with the text after the bullet.
        auto* label = new QLabel(this);
        label->setTextFormat(Qt::RichText); // plain: each bullet is escaped below
        label->setWordWrap(true);
        label->setFont(Theme::systemFont(13));
        QString html;
        for (const auto& bullet : item.bullets)
            html += QStringLiteral("<p style=\"margin-left:18px; text-indent:-18px; "
                                   "margin-bottom:4px\">\u2022&nbsp;&nbsp;%1</p>")
                        .arg(qs(bullet).toHtmlEscaped());
        label->setText(html);
        setTextColor(label, SemanticColor::label);
        return label;
    }
    case K::code:
        return new CodeBlockView(qs(item.text), this);
    case K::row: {
        auto* row = new FlippedView(this);
        auto* term = new ElidedLabel(qs(item.text), row);
        term->setFont(Theme::monospacedFont(12, QFont::DemiBold));
        term->setTextColor(SemanticColor::label);
        auto* description = wrappingLabel(qs(item.detail), 12, row);
        setTextColor(description, SemanticColor::label);
        row->onLayout = [this, term, description](const QRectF& bounds) {
            term->setGeometry(toQRectF(guide::rowTermFrame(termWidth_)).toAlignedRect());
            const QRectF frame =
                toQRectF(guide::rowDescriptionFrame(bounds.width(), 0, termWidth_));
            double height = std::ceil(description->heightForWidth(static_cast<int>(frame.width())));
            description->setGeometry(
                toQRectF(guide::rowDescriptionFrame(bounds.width(), height, termWidth_))
                    .toAlignedRect());
        };
        return row;
    }
    case K::button: {
        auto* button = new QPushButton(qs(item.text), this);
        button->setAutoDefault(false);
        auto action = entry.action;
        connect(button, &QPushButton::clicked, this, [action] {
            if (action)
                action();
        });
        return button;
    }
    case K::control:
        if (entry.control) {
            entry.control->setParent(this);
            return entry.control;
        }
        return new QWidget(this);
    }
    return new QWidget(this);
}

void GuideView::rebuild() {
    // Controls belong to their owner and outlive a rebuild; everything else is made anew.
    std::vector<QWidget*> kept;
    for (const auto& entry : items)
        if (entry.control)
            kept.push_back(entry.control);
    for (auto& [kind, view] : views_) {
        if (std::find(kept.begin(), kept.end(), view) != kept.end())
            continue;
        view->hide();
        view->deleteLater();
    }
    views_.clear();
    // Every term shows whole: the column takes the widest, in the font the rows use.
    const QFontMetricsF terms(Theme::monospacedFont(12, QFont::DemiBold));
    termWidth_ = guide::rowTermWidth;
    for (const auto& entry : items)
        if (entry.item.kind == guide::ItemKind::row)
            termWidth_ =
                std::max(termWidth_, std::ceil(terms.horizontalAdvance(qs(entry.item.text))));
    QString lastSubheading;
    for (const auto& entry : items) {
        QWidget* view = makeView(entry);
        view->show();
        views_.emplace_back(entry.item.kind, view);
        // Several blocks each have a text and a Copy button: a reader hears which one this is,
        // by the subheading right above it or else by the code's first line.
        if (entry.item.kind == guide::ItemKind::code) {
            const QString code = qs(entry.item.text);
            const QString firstLine = code.section(QLatin1Char('\n'), 0, 0);
            const QString what = !lastSubheading.isEmpty() ? lastSubheading : firstLine;
            auto* block = static_cast<CodeBlockView*>(view);
            block->copyButton()->setAccessibleName(QStringLiteral("Copy ") + what);
            block->label()->setAccessibleName(!lastSubheading.isEmpty()
                                                  ? QStringLiteral("Code for ") + lastSubheading
                                                  : firstLine);
        }
        lastSubheading =
            entry.item.kind == guide::ItemKind::subheading ? qs(entry.item.text) : QString();
    }
    toast_->hide();
    toast_->raise();
    setNeedsLayout();
}

void GuideView::layoutSubviews() {
    FlippedView::layoutSubviews();
    QScrollArea* scroll = scrollArea();
    double available = scroll ? scroll->viewport()->width() : width();
    double visible = scroll ? scroll->viewport()->height() : 0;
    std::vector<guide::ItemKind> kinds;
    for (const auto& [kind, view] : views_)
        kinds.push_back(kind);
    auto measure = [this](std::size_t i, double width) -> guide::Size {
        auto [kind, view] = views_[i];
        using K = guide::ItemKind;
        switch (kind) {
        case K::title:
        case K::heading:
        case K::subheading:
            return {width, double(view->sizeHint().height())};
        case K::text:
        case K::note:
        case K::bullets:
            return {width, double(view->heightForWidth(static_cast<int>(width)))};
        case K::code:
            return {width, static_cast<CodeBlockView*>(view)->textHeight(width)};
        case K::row: {
            auto* description = view->findChildren<QLabel*>().last();
            return {width, double(description->heightForWidth(static_cast<int>(width)))};
        }
        case K::button: {
            QSize size = view->sizeHint();
            return {double(size.width()), double(size.height())};
        }
        case K::control:
            return {width, items[i].item.height};
        }
        return {};
    };
    guide::GuideLayout layout = guide::layoutGuide(kinds, measure, available, visible, termWidth_);
    for (std::size_t i = 0; i < views_.size(); ++i)
        views_[i].second->setGeometry(toQRectF(layout.frames[i]).toAlignedRect());
    if (std::abs(layout.width - width()) > 0.5 || std::abs(layout.height - height()) > 0.5)
        resize(static_cast<int>(std::round(layout.width)),
               static_cast<int>(std::ceil(layout.height)));
}

void GuideView::showToast(const QString& text) {
    toast_->setText(text);
    QSize size = toast_->sizeHint();
    QScrollArea* scroll = scrollArea();
    int top = scroll ? scroll->verticalScrollBar()->value() : 0;
    toast_->setGeometry(32, top + 10, size.width(), size.height());
    toast_->raise();
    toast_->show();
    fade(toast_, 0, 1, 150);
    int generation = ++toastGeneration_;
    QPointer<GuideView> guard(this);
    MainQueue::asyncAfter(2.5, [guard, generation] {
        if (!guard || guard->toastGeneration_ != generation)
            return;
        fade(guard->toast_, 1, 0, 300);
        MainQueue::asyncAfter(0.3, [guard, generation] {
            if (guard && guard->toastGeneration_ == generation)
                guard->toast_->hide();
        });
    });
}

} // namespace tardigon
