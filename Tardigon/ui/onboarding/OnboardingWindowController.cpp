#include "ui/onboarding/OnboardingWindowController.h"

#include "core/analytics/Analytics.h"
#include "core/proxy/ProxyController.h"
#include "platform/Defaults.h"
#include "platform/ExtensionActivator.h"
#include "platform/MainQueue.h"
#include "ui/common/Accessibility.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/FlippedView.h"
#include "ui/common/SafeText.h"
#include "ui/common/Spinner.h"
#include "ui/onboarding/OnboardingIllustrations.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVariantAnimation>

#include <cmath>
#include <unistd.h>

namespace tardigon {

using onboarding::windowHeight;
using onboarding::windowWidth;

// The window is the content view: it hands its close and Return key to the controller.
class OnboardingWindow : public FlippedView {
public:
    explicit OnboardingWindow(OnboardingWindowController* controller)
        : FlippedView(nullptr), controller_(controller) {
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                       Qt::CustomizeWindowHint);
    }
    // Cleared when the controller is done with the window, so that closing counts for nothing.
    OnboardingWindowController* controller_;

protected:
    void closeEvent(QCloseEvent* event) override {
        FlippedView::closeEvent(event);
        if (auto* controller = controller_) {
            controller_ = nullptr;
            controller->windowWillClose();
        }
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (controller_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
            if (QPushButton* button = controller_->defaultButton()) {
                button->click();
                return;
            }
        }
        FlippedView::keyPressEvent(event);
    }
};

namespace {

ElidedLabel* oneLineLabel(const QString& text, double size, QWidget* parent) {
    auto* label = new ElidedLabel(text, parent);
    label->setFont(Theme::systemFont(size, QFont::Bold));
    label->setTextColor(SemanticColor::label);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QRect rounded(double x, double y, double w, double h) {
    return QRectF(x, y, w, h).toAlignedRect();
}

double textHeight(const QLabel* label, double width) {
    return std::ceil(label->heightForWidth(static_cast<int>(width)));
}

onboarding::ExtensionPhase phaseOf(const ProxyController::ExtensionState& state,
                                   std::string& failure) {
    using P = onboarding::ExtensionPhase;
    using S = ProxyController::ExtensionState;
    if (state.is<S::Activating>())
        return P::activating;
    if (state.is<S::NeedsApproval>())
        return P::needsApproval;
    if (state.is<S::Ready>())
        return P::ready;
    if (const auto* failed = std::get_if<S::Failed>(&state.value)) {
        failure = failed->message;
        return P::failed;
    }
    return P::unknown;
}

SemanticColor colorOf(onboarding::Tone tone) {
    switch (tone) {
    case onboarding::Tone::orange:
        return SemanticColor::systemOrange;
    case onboarding::Tone::green:
        return SemanticColor::systemGreen;
    case onboarding::Tone::secondary:
        break;
    }
    return SemanticColor::secondaryLabel;
}

void styleBigButton(QPushButton* button) {
    button->setFont(Theme::systemFont(13));
    button->setAutoDefault(false);
}

} // namespace

OnboardingWindowController::OnboardingWindowController(std::shared_ptr<ProxyController> proxy)
    : proxy_(std::move(proxy)), self_(std::make_shared<OnboardingWindowController*>(this)) {
    content_ = new OnboardingWindow(this);
    content_->setWindowTitle(QStringLiteral("Welcome to Tardigon"));
    content_->setFixedSize(static_cast<int>(windowWidth), static_cast<int>(windowHeight));
    dots_ = new PageDots(content_);
    skipButton_ = new QPushButton(QStringLiteral("Set Up Later"), content_);
    allowButton_ = new QPushButton(QString::fromUtf8(
        onboarding::allowTitle.data(), static_cast<int>(onboarding::allowTitle.size())));
    settingsButton_ = new QPushButton(QStringLiteral("Open System Settings"));
    statusSpinner_ = new Spinner;
    statusIcon_ = new SymbolView;
    statusLabel_ = new QLabel;
    helperPath_ = ExtensionActivator::shippedHelperPath().value_or("");
    asRoot_ = ExtensionActivator::shared().installsAsRoot();
    buildContent();
    std::weak_ptr<OnboardingWindowController*> weak = self_;
    if (proxy_)
        observer_ = NotificationCenter::defaultCenter().addObserver(
            std::string(ProxyController::didChangeNotification), proxy_.get(),
            [weak](const Notification&) {
                if (auto self = weak.lock())
                    (*self)->proxyChanged();
            });
    show(Page::welcome, false);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        content_->move(area.center() - content_->rect().center());
    }
}

OnboardingWindowController::~OnboardingWindowController() {
    stopObserving();
    // The window's callbacks hold this controller: it goes with it. The owner releases the
    // controller outside the window's own event handling.
    if (content_) {
        content_->controller_ = nullptr;
        delete content_.data();
    }
}

void OnboardingWindowController::setInstallCommandContext(std::string helperPath, bool asRoot) {
    helperPath_ = std::move(helperPath);
    asRoot_ = asRoot;
    refreshAllowState();
}

QWidget* OnboardingWindowController::window() const {
    return content_;
}

FlippedView* OnboardingWindowController::pageView(Page page) const {
    auto it = pages_.find(page);
    return it == pages_.end() ? nullptr : it->second.data();
}

void OnboardingWindowController::buildContent() {
    pages_[Page::welcome] = makeWelcomePage();
    pages_[Page::allow] = makeAllowPage();
    pages_[Page::done] = makeDonePage();
    for (auto& [page, view] : pages_)
        view->setParent(content_);
    skipButton_->setFlat(true);
    skipButton_->setFont(Theme::systemFont(12));
    skipButton_->setAutoDefault(false);
    skipButton_->setCursor(Qt::PointingHandCursor);
    QObject::connect(skipButton_, &QPushButton::clicked, content_, [this] { skip(); });
    // The flat, link-like buttons draw no focus frame of their own: they are underlined while
    // they have the keyboard focus.
    QObject::connect(qApp, &QApplication::focusChanged, content_, [this](QWidget*, QWidget* now) {
        for (QPushButton* button : {skipButton_, agentsLink_}) {
            if (!button)
                continue;
            QFont font = button->font();
            font.setUnderline(button == now);
            button->setFont(font);
        }
    });
    dots_->raise();
    skipButton_->raise();
    QObject::connect(&Theme::shared(), &Theme::appearanceChanged, content_,
                     [this] { applyColors(); });
    applyColors();
    content_->onLayout = [this](const QRectF& bounds) {
        for (auto& [page, view] : pages_)
            view->setGeometry(bounds.toAlignedRect());
        dots_->setGeometry(rounded((windowWidth - 60) / 2, windowHeight - 30, 60, 10));
        QSize size = skipButton_->sizeHint();
        skipButton_->setGeometry(24, static_cast<int>(windowHeight - 38), size.width(),
                                 size.height());
    };
}

void OnboardingWindowController::applyColors() {
    for (auto& [label, role] : wrappingLabels_) {
        if (!label)
            continue;
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Theme::shared().color(role));
        label->setPalette(palette);
    }
    QPalette palette = statusLabel_->palette();
    palette.setColor(QPalette::WindowText, Theme::shared().color(colorOf(statusTone_)));
    statusLabel_->setPalette(palette);
    auto tintButton = [](QPushButton* button, SemanticColor role) {
        QPalette p = button->palette();
        p.setColor(QPalette::ButtonText, Theme::shared().color(role));
        button->setPalette(p);
    };
    tintButton(skipButton_, SemanticColor::secondaryLabel);
    if (agentsLink_)
        tintButton(agentsLink_, SemanticColor::accent);
}

QPushButton*
OnboardingWindowController::makePrimaryButton(const QString& title,
                                              void (OnboardingWindowController::*action)()) {
    auto* button = new QPushButton(title);
    styleBigButton(button);
    QObject::connect(button, &QPushButton::clicked, content_,
                     [this, action] { (this->*action)(); });
    return button;
}

FlippedView* OnboardingWindowController::makeWelcomePage() {
    auto* view = new FlippedView;
    auto* icon = new SymbolView(view);
    icon->setApplicationIcon();
    icon->setAccessibleName(QStringLiteral("Tardigon"));
    auto* title = oneLineLabel(QStringLiteral("Welcome to Tardigon"), 26, view);
    auto* subtitle = new QLabel(QStringLiteral("Slow down and break the network of one app at a "
                                               "time, while everything else on this computer "
                                               "stays fast."),
                                view);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setWordWrap(true);
    subtitle->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    subtitle->setFont(Theme::systemFont(14));
    wrappingLabels_.emplace_back(subtitle, SemanticColor::secondaryLabel);
    continueButton_ =
        makePrimaryButton(QStringLiteral("Continue"), &OnboardingWindowController::goToAllow);
    continueButton_->setParent(view);
    struct Feature {
        const char *symbol, *title, *detail;
    };
    const Feature features[] = {
        {"app.badge.checkmark", "Pick any app",
         "A program on this computer, or an app in the iOS Simulator. Nothing else is touched."},
        {"antenna.radiowaves.left.and.right.slash", "Give it a bad network",
         "3G, high latency, packet loss, Airplane Mode, or one failing endpoint."},
        {"list.bullet.rectangle", "See every request",
         "What a program or a simulator app sends and gets back. No certificates or proxy "
         "settings."},
    };
    std::vector<FeatureRow*> rows;
    for (const auto& f : features)
        rows.push_back(new FeatureRow(QString::fromUtf8(f.symbol), QString::fromUtf8(f.title),
                                      QString::fromUtf8(f.detail), view));
    view->onLayout = [=, this](const QRectF&) {
        const double w = windowWidth;
        icon->setGeometry(rounded((w - 84) / 2, 46, 84, 84));
        title->setGeometry(rounded(40, 46 + 84 + 14, w - 80, 32));
        double subtitleY = title->geometry().bottom() + 1 + 6;
        double subtitleHeight = textHeight(subtitle, 440);
        subtitle->setGeometry(rounded((w - 440) / 2, subtitleY, 440, subtitleHeight));
        double y = subtitleY + subtitleHeight + 26;
        for (FeatureRow* row : rows) {
            double height = std::max(32.0, row->detailHeight(w - 192) + 19);
            row->setGeometry(rounded(96, y, w - 192, height));
            y += height + 14;
        }
        continueButton_->setGeometry(rounded((w - 200) / 2, windowHeight - 112, 200, 32));
    };
    return view;
}

FlippedView* OnboardingWindowController::makeAllowPage() {
    auto* view = new FlippedView;
    auto* title = oneLineLabel(QStringLiteral("Allow the network extension"), 22, view);
    auto* body = new QLabel(
        QStringLiteral("Tardigon uses a network extension to tell which app each connection "
                       "comes from, so it can slow down just that one. It only touches apps you "
                       "choose, and your traffic never leaves this computer."),
        view);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    body->setFont(Theme::systemFont(13));
    wrappingLabels_.emplace_back(body, SemanticColor::secondaryLabel);
    auto* preview = new SettingsTogglePreview(view);
    const onboarding::StepsText steps = onboarding::stepsText();
    stepsLabel_ = new QLabel(QString::fromStdString(steps.lead), view);
    // The remove command sits in its step, in a field that neither wraps nor breaks the path.
    removeCommandField_ = new CommandField(QString::fromStdString(steps.command), view);
    removeCommandField_->setVisible(!steps.command.empty());
    stepsTailLabel_ = new QLabel(QString::fromStdString(steps.tail), view);
    for (QLabel* label : {stepsLabel_, stepsTailLabel_}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setFont(Theme::systemFont(12));
        wrappingLabels_.emplace_back(label, SemanticColor::label);
    }
    // Text of another program: plain, selectable for copying into a search or a report.
    statusDetailLabel_ = new QLabel(view);
    statusDetailLabel_->setTextFormat(Qt::PlainText);
    statusDetailLabel_->setWordWrap(true);
    statusDetailLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    statusDetailLabel_->setFont(Theme::systemFont(11));
    statusDetailLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusDetailLabel_->hide();
    wrappingLabels_.emplace_back(statusDetailLabel_, SemanticColor::secondaryLabel);
    commandField_ = new CommandField(QString(), view);
    commandField_->hide();
    for (QPushButton* button : {allowButton_, settingsButton_}) {
        button->setParent(view);
        styleBigButton(button);
    }
    QObject::connect(allowButton_, &QPushButton::clicked, content_, [this] { allowExtension(); });
    QObject::connect(settingsButton_, &QPushButton::clicked, content_,
                     [this] { openExtensionSettings(); });
    statusSpinner_->setParent(view);
    statusIcon_->setParent(view);
    statusLabel_->setParent(view);
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setWordWrap(true);
    statusLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    statusLabel_->setFont(Theme::systemFont(12));
    view->onLayout = [=, this](const QRectF&) {
        const double w = windowWidth, h = windowHeight;
        title->setGeometry(rounded(40, 48, w - 80, 28));
        double bodyY = 48 + 28 + 8;
        double bodyHeight = textHeight(body, 480);
        body->setGeometry(rounded((w - 480) / 2, bodyY, 480, bodyHeight));
        double previewY = bodyY + bodyHeight + 22;
        preview->setGeometry(rounded((w - 420) / 2, previewY, 420, 86));
        double stepsY = previewY + 86 + 18;
        double stepsHeight = textHeight(stepsLabel_, 420);
        stepsLabel_->setGeometry(rounded((w - 420) / 2, stepsY, 420, stepsHeight));
        double tailY = stepsY + stepsHeight;
        if (!removeCommandField_->isHidden()) {
            // Under its step's text, where the text after the step's number starts.
            const double indent = 22;
            removeCommandField_->setGeometry(rounded(
                (w - 420) / 2 + indent, tailY + 4, 420 - indent, removeCommandField_->rowHeight()));
            tailY += 4 + removeCommandField_->rowHeight() + 4;
        }
        double tailHeight = textHeight(stepsTailLabel_, 420);
        stepsTailLabel_->setGeometry(rounded((w - 420) / 2, tailY, 420, tailHeight));
        stepsHeight = tailY + tailHeight - stepsY;
        // Between the steps and the button row, so that the status row keeps its place.
        double detailY = stepsY + stepsHeight + 14;
        auto buttons = onboarding::allowButtonRow(w, h, !allowButton_->isHidden(),
                                                  !settingsButton_->isHidden());
        allowButton_->setGeometry(
            rounded(buttons.allow.x, buttons.allow.y, buttons.allow.width, buttons.allow.height));
        settingsButton_->setGeometry(rounded(buttons.settings.x, buttons.settings.y,
                                             buttons.settings.width, buttons.settings.height));
        double textWidth =
            statusLabel_->text().isEmpty()
                ? 0
                : statusLabel_->fontMetrics().horizontalAdvance(statusLabel_->text());
        auto row = onboarding::allowStatusRow(w, h, textWidth, [this](double width) {
            return statusLabel_->heightForWidth(static_cast<int>(width));
        });
        // A command to run by hand takes the place of the steps, which ask for the password
        // prompt that could not be shown: the status first, then pkexec's words, then the
        // command its text leads to, all above the button row.
        if (!commandField_->isHidden()) {
            const double shift = stepsY - row.label.y;
            row.indicator.y += shift;
            row.label.y += shift;
            detailY = row.label.maxY() + 10;
        }
        const double detailHeight =
            statusDetailLabel_->isHidden() ? 0 : textHeight(statusDetailLabel_, 420);
        statusDetailLabel_->setGeometry(rounded((w - 420) / 2, detailY, 420, detailHeight));
        // Wider than the text above it: a path is long, and the field shows as much as it can.
        commandField_->setGeometry(rounded((w - 500) / 2,
                                           detailY + (detailHeight > 0 ? detailHeight + 12 : 0),
                                           500, commandField_->rowHeight()));
        QRect indicator = rounded(row.indicator.x, row.indicator.y, 16, 16);
        statusSpinner_->setGeometry(indicator);
        statusIcon_->setGeometry(indicator);
        statusLabel_->setGeometry(
            rounded(row.label.x, row.label.y, row.label.width, row.label.height));
    };
    return view;
}

FlippedView* OnboardingWindowController::makeDonePage() {
    auto* view = new FlippedView;
    auto* symbol = new SymbolView(view);
    symbol->setSymbol(QStringLiteral("checkmark.circle.fill"), 44, QFont::Normal,
                      SemanticColor::systemGreen);
    symbol->setAccessibleName(QStringLiteral("Done"));
    auto* title = oneLineLabel(QStringLiteral("You're set"), 24, view);
    auto* body = new QLabel(QStringLiteral("Choose an app to start with. Tardigon watches it, and "
                                           "you pick how bad its network should be."),
                            view);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    body->setFont(Theme::systemFont(13));
    wrappingLabels_.emplace_back(body, SemanticColor::secondaryLabel);
    auto* preview = new MenuBarPreview(view);
    std::string_view noteText = onboarding::menuBarNote(QSystemTrayIcon::isSystemTrayAvailable());
    auto* note =
        new QLabel(QString::fromUtf8(noteText.data(), static_cast<int>(noteText.size())), view);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    note->setFont(Theme::systemFont(12));
    wrappingLabels_.emplace_back(note, SemanticColor::secondaryLabel);
    firstAppButton_ = makePrimaryButton(QStringLiteral("Choose Your First App"),
                                        &OnboardingWindowController::chooseFirstApp);
    firstAppButton_->setParent(view);
    agentsLink_ = new QPushButton(QStringLiteral("Using an AI coding agent? Set it up with "
                                                 "Tardigon…"),
                                  view);
    agentsLink_->setFlat(true);
    agentsLink_->setAutoDefault(false);
    agentsLink_->setFont(Theme::systemFont(12));
    agentsLink_->setCursor(Qt::PointingHandCursor);
    QObject::connect(agentsLink_, &QPushButton::clicked, content_, [this] { setUpAgents(); });
    view->onLayout = [=, this](const QRectF&) {
        const double w = windowWidth;
        symbol->setGeometry(rounded((w - 56) / 2, 56, 56, 56));
        title->setGeometry(rounded(40, 56 + 56 + 12, w - 80, 30));
        double bodyY = 56 + 56 + 12 + 30 + 6;
        double bodyHeight = textHeight(body, 440);
        body->setGeometry(rounded((w - 440) / 2, bodyY, 440, bodyHeight));
        double previewY = bodyY + bodyHeight + 28;
        preview->setGeometry(rounded((w - 300) / 2, previewY, 300, 30));
        double noteY = previewY + 30 + 12;
        note->setGeometry(rounded((w - 420) / 2, noteY, 420, textHeight(note, 420)));
        double buttonY = windowHeight - 120;
        firstAppButton_->setGeometry(rounded((w - 240) / 2, buttonY, 240, 32));
        QSize link = agentsLink_->sizeHint();
        agentsLink_->setGeometry(
            rounded((w - link.width()) / 2, buttonY + 32 + 12, link.width(), link.height()));
    };
    return view;
}

QPushButton* OnboardingWindowController::defaultButton() const {
    switch (page_) {
    case Page::welcome:
        return continueButton_;
    case Page::allow:
        // While the system asks, the allow button that stays answers nothing.
        if (!allowButton_->isHidden() && !allowBusy_)
            return allowButton_;
        if (!settingsButton_->isHidden())
            return settingsButton_;
        return nullptr;
    case Page::done:
        return firstAppButton_;
    }
    return nullptr;
}

void OnboardingWindowController::show(Page page, bool animated) {
    const Page left = page_;
    page_ = page;
    Analytics::capture("Onboarding.page", {{"page", std::string(onboarding::pageName(page))}});
    for (auto& [key, view] : pages_) {
        bool shown = key == page;
        // Only the page left and the page shown take part in the fade: another page shown under
        // them would lend its controls to the focus when the one it has hides.
        if (!animated || (key != page && key != left)) {
            view->setGraphicsEffect(nullptr);
            view->setVisible(shown);
            continue;
        }
        view->show();
        auto* effect = new QGraphicsOpacityEffect(view);
        effect->setOpacity(shown ? 0 : 1);
        view->setGraphicsEffect(effect);
        auto* fade = new QVariantAnimation(effect);
        fade->setDuration(200);
        fade->setStartValue(shown ? 0.0 : 1.0);
        fade->setEndValue(shown ? 1.0 : 0.0);
        QObject::connect(fade, &QVariantAnimation::valueChanged, effect,
                         [effect](const QVariant& value) { effect->setOpacity(value.toDouble()); });
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
    if (animated) {
        // The fade's end: the page left behind is hidden, the page shown drawn plainly again.
        std::weak_ptr<OnboardingWindowController*> weak = self_;
        MainQueue::asyncAfter(0.2, [weak, page] {
            auto self = weak.lock();
            if (!self)
                return;
            for (auto& [key, view] : (*self)->pages_) {
                if (!view)
                    continue;
                bool current = key == (*self)->page_;
                if (key == page || current) {
                    view->setGraphicsEffect(nullptr);
                    view->setVisible(current);
                } else {
                    view->setVisible(false);
                }
            }
        });
    }
    for (QPushButton* button : {continueButton_, allowButton_, settingsButton_, firstAppButton_})
        button->setDefault(button == defaultButton());
    dots_->setCurrent(static_cast<int>(page));
    if (page == Page::allow) {
        installConfigurationIfDue();
        refreshAllowState();
    }
    // The focus goes with the page to its main button: Space presses what Return presses, and
    // a screen reader announces the new page there instead of staying on "Set Up Later". It goes
    // before "Set Up Later" hides, which would hand it on to the page being left.
    if (QPushButton* button = defaultButton())
        button->setFocus(Qt::OtherFocusReason);
    skipButton_->setVisible(page != Page::done);
}

void OnboardingWindowController::refreshAllowState() {
    onboarding::AllowInputs in;
    if (proxy_) {
        in.phase = phaseOf(proxy_->extensionState, in.failureMessage);
        in.hasConfiguration = proxy_->hasConfiguration;
    }
    // Right after a click, a failure still shows as the click's progress.
    if (holdsProgress_ && in.phase == onboarding::ExtensionPhase::failed)
        in.phase = onboarding::ExtensionPhase::activating;
    in.helperPath = helperPath_;
    in.asRoot = asRoot_;
    in.uid = static_cast<unsigned>(getuid());
    in.hasAskedForExtension = hasAskedForExtension_;
    in.configurationError = configurationError_;
    onboarding::AllowRow row = onboarding::allowRow(in);
    // The button pressed to install keeps showing while the system asks, with its name and the
    // keys: a reader told of it just before the press still finds it, named, where it was, and
    // the keys go nowhere else meanwhile. Pressed again, it starts nothing.
    allowBusy_ = !row.allowVisible && row.spinning && hasAskedForExtension_;
    if (allowBusy_ && !allowButton_->isHidden())
        row.allowVisible = true;

    // A button that hides while the system asks lets go of the keys rather than hand them to
    // "Set Up Later", which a reader would announce (and Space press) meanwhile; they come back
    // with the button below. It lets go first, before any change of it is told: a report of it
    // still held from the key that pressed it is then dropped rather than sent for a button
    // that no longer shows.
    for (auto [button, visible] : {std::pair{allowButton_, row.allowVisible},
                                   std::pair{settingsButton_, row.settingsVisible}})
        if (!visible && button->hasFocus())
            button->clearFocus();
    // Hidden, it keeps its last title: a reader that asks about it later still hears a name.
    if (!row.allowTitle.empty())
        allowButton_->setText(QString::fromStdString(row.allowTitle));
    allowButton_->setVisible(row.allowVisible);
    settingsButton_->setVisible(row.settingsVisible);
    for (QPushButton* button : {allowButton_, settingsButton_})
        button->setDefault(page_ == Page::allow && button == defaultButton());
    statusLabel_->setText(QString::fromStdString(row.text));
    statusDetailLabel_->setText(QString::fromStdString(row.detail));
    statusDetailLabel_->setVisible(!row.detail.empty());
    commandField_->setCommand(QString::fromStdString(row.command));
    commandField_->setVisible(!row.command.empty());
    const onboarding::StepsText steps =
        onboarding::stepsText(asRoot_, proxy_ && proxy_->systemdRuns);
    stepsLabel_->setText(QString::fromStdString(steps.lead));
    removeCommandField_->setCommand(QString::fromStdString(steps.command));
    stepsTailLabel_->setText(QString::fromStdString(steps.tail));
    stepsLabel_->setVisible(row.command.empty());
    removeCommandField_->setVisible(row.command.empty() && !steps.command.empty());
    stepsTailLabel_->setVisible(row.command.empty());
    // Read with the buttons it is about; a change while one has the focus is announced.
    const QString said = row.detail.empty() ? statusLabel_->text()
                                            : statusLabel_->text() + QStringLiteral("\n") +
                                                  statusDetailLabel_->text();
    for (QPushButton* button : {allowButton_, settingsButton_})
        button->setAccessibleDescription(said);
    if (page_ == Page::allow) {
        QWidget* focused = content_->focusWidget();
        if (!focused || focused->isHidden() || focused == skipButton_)
            if (QPushButton* button = defaultButton())
                button->setFocus(Qt::OtherFocusReason);
    }
    statusTone_ = row.tone;
    applyColors();
    if (row.symbol.empty()) {
        statusIcon_->hide();
    } else {
        statusIcon_->setAccessibleName(statusSymbolName(QString::fromStdString(row.symbol)));
        statusIcon_->setSymbol(QString::fromStdString(row.symbol), 13, QFont::DemiBold,
                               colorOf(row.tone));
        statusIcon_->show();
    }
    statusSpinner_->setVisible(row.spinning);
    statusSpinner_->setRunning(row.spinning);
    if (auto* view = pageView(Page::allow))
        view->setNeedsLayout();
    if (row.scheduleAdvance)
        scheduleAdvance();
}

void OnboardingWindowController::goToAllow() {
    show(Page::allow, true);
    // refreshAllowState() above has scheduled the advance when all is in place already.
}

void OnboardingWindowController::allowExtension() {
    if (allowBusy_)
        return; // the system is asking already
    hasAskedForExtension_ = true;
    configurationError_.reset();
    holdsProgress_ = true;
    const unsigned click = ++progressClicks_;
    std::weak_ptr<OnboardingWindowController*> weak = self_;
    MainQueue::asyncAfter(onboarding::installProgressMinimumMilliseconds / 1000.0, [weak, click] {
        auto self = weak.lock();
        if (!self || (*self)->progressClicks_ != click)
            return;
        (*self)->holdsProgress_ = false;
        (*self)->refreshAllowState();
    });
    // Under the steps that say what it installs where: as root the click is the answer to the
    // install, and no question follows.
    if (proxy_)
        proxy_->activateExtension(true);
    refreshAllowState();
}

void OnboardingWindowController::openExtensionSettings() {
    // Approving happens in the password prompt; there is no settings pane to open.
}

void OnboardingWindowController::proxyChanged() {
    if (page_ != Page::allow || !proxy_)
        return;
    installConfigurationIfDue();
    refreshAllowState();
}

void OnboardingWindowController::installConfigurationIfDue() {
    // Adding the configuration asks nothing here. Ready without a click means that a daemon
    // started by hand was found: the page goes on by itself then too.
    using S = ProxyController::ExtensionState;
    if (page_ == Page::allow && proxy_ && proxy_->extensionState.is<S::Ready>() &&
        !proxy_->hasConfiguration && !isInstallingConfiguration_ && !configurationError_) {
        isInstallingConfiguration_ = true;
        std::weak_ptr<OnboardingWindowController*> weak = self_;
        proxy_->installConfiguration([weak](std::optional<PlatformError> error) {
            if (auto self = weak.lock())
                (*self)->configurationInstalled(error);
        });
    }
}

void OnboardingWindowController::configurationInstalled(const std::optional<PlatformError>& error) {
    isInstallingConfiguration_ = false;
    if (error)
        configurationError_ = onboarding::configurationErrorText(error->localizedDescription());
    refreshAllowState();
}

void OnboardingWindowController::scheduleAdvance() {
    if (advanceScheduled_)
        return;
    advanceScheduled_ = true;
    Analytics::capture("Onboarding.extensionAllowed");
    std::weak_ptr<OnboardingWindowController*> weak = self_;
    MainQueue::asyncAfter(1.2, [weak] {
        auto self = weak.lock();
        if (self && !(*self)->finished_ && (*self)->page_ == Page::allow)
            (*self)->show(Page::done, true);
    });
}

void OnboardingWindowController::stopObserving() {
    if (observer_) {
        NotificationCenter::defaultCenter().removeObserver(observer_);
        observer_ = {};
    }
}

void OnboardingWindowController::finish(const std::string& next) {
    if (finished_)
        return;
    finished_ = true;
    if (next == "skip")
        Analytics::capture("Onboarding.skipped",
                           {{"page", std::string(onboarding::pageName(page_))}});
    else
        Analytics::capture("Onboarding.finished", {{"next", next}});
    Defaults::standard()->change({{"OnboardingCompleted", true}});
    stopObserving();
    if (content_) {
        content_->controller_ = nullptr; // closing now is not skipping
        content_->close();
    }
    // The callbacks may release this controller: take them first.
    auto finishCallback = onFinish;
    auto nextCallback = next == "firstApp" ? onChooseFirstApp
                        : next == "agents" ? onSetUpAgents
                                           : nullptr;
    if (finishCallback)
        finishCallback();
    if (nextCallback)
        nextCallback();
}

void OnboardingWindowController::windowWillClose() {
    if (finished_)
        return;
    finished_ = true;
    Analytics::capture("Onboarding.skipped", {{"page", std::string(onboarding::pageName(page_))}});
    Defaults::standard()->change({{"OnboardingCompleted", true}});
    stopObserving();
    auto finishCallback = onFinish;
    if (finishCallback)
        finishCallback();
}

} // namespace tardigon
