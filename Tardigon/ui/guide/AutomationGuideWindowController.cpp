#include "ui/guide/AutomationGuideWindowController.h"

#include "core/analytics/Analytics.h"
#include "core/automation/AutomationController.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/MainQueue.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/FlippedView.h"
#include "ui/common/SafeText.h"
#include "ui/common/Theme.h"
#include "ui/common/WindowActivation.h"
#include "ui/guide/GuideView.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QVBoxLayout>

#include <exception>
#include <thread>

#include <unistd.h>

namespace tardigon {

// The window: a scroll area with the guide. Closing it keeps it for the next show and saves
// its frame.
class GuideWindow : public QWidget {
public:
    GuideWindow() : QWidget(nullptr, Qt::Window) {}
    std::function<void()> onResize, onClose;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onResize)
            onResize();
    }
    // The viewport narrows when the scroll bar appears: the guide follows its width.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && onResize)
            onResize();
        return QWidget::eventFilter(watched, event);
    }
    void closeEvent(QCloseEvent* event) override {
        if (onClose)
            onClose();
        QWidget::closeEvent(event);
    }
};

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

SemanticColor colorOf(guide::Tone tone) {
    switch (tone) {
    case guide::Tone::green:
        return SemanticColor::systemGreen;
    case guide::Tone::red:
        return SemanticColor::systemRed;
    case guide::Tone::secondary:
        break;
    }
    return SemanticColor::secondaryLabel;
}

std::optional<PortInUse> portInUse(const std::optional<PortHolder>& holder) {
    if (!holder)
        return std::nullopt;
    return PortInUse{holder->port, holder->uid, holder->user, holder->program};
}

} // namespace

std::string AutomationGuideWindowController::mcpServerPath() {
    const Bundle& bundle = Bundle::main();
    return guide::mcpServerPath(bundle.pathForAuxiliaryExecutable("tardigon-mcp"),
                                bundle.executableDirectory())
        .string();
}

AutomationGuideWindowController::AutomationGuideWindowController(AutomationController& automation)
    : automation_(automation), self_(std::make_shared<AutomationGuideWindowController*>(this)) {
    enabledSwitch_ = new QCheckBox;
    enabledSwitch_->setAccessibleName(QStringLiteral("Allow Automation"));
    statusLabel_ = new ElidedLabel;
    statusLabel_->setFont(Theme::systemFont(12));
    tabControl_ = new QTabBar;
    tabControl_->setExpanding(false);
    tabControl_->setDrawBase(false);
    for (Tab tab : guide::allTabs) {
        QString title = qs(guide::tabTitle(tab));
        tabControl_->addTab(title.replace(QLatin1Char('&'), QStringLiteral("&&")));
    }
    tabRow_ = new FlippedView;
    tabControl_->setParent(tabRow_);
    tabRow_->onLayout = [this](const QRectF&) {
        tabControl_->setGeometry(QRect(QPoint(0, 0), tabControl_->sizeHint()));
    };

    window_ = new GuideWindow;
    window_->setWindowTitle(QStringLiteral("Automation Guide"));
    window_->resize(720, 620);
    window_->setMinimumSize(640, 420);
    guide_ = new GuideView;
    scroll_ = new QScrollArea(window_);
    scroll_->setFrameShape(QFrame::NoFrame);
    // A Tab stop so that the keys scroll a guide with no control in view: it says what it holds.
    scroll_->setAccessibleName(QStringLiteral("Guide"));
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidget(guide_);
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll_);
    window_->onResize = [this] { guide_->setNeedsLayout(); };
    scroll_->viewport()->installEventFilter(window_);

    QObject::connect(enabledSwitch_, &QCheckBox::clicked, window_, [this] { toggleEnabled(); });
    std::int64_t stored = Defaults::standard()->integer(tabKey).value_or(0);
    Tab tab = guide::tabFromRaw(stored).value_or(Tab::agents);
    tabControl_->setCurrentIndex(static_cast<int>(tab));
    QObject::connect(tabControl_, &QTabBar::currentChanged, window_, [this] { tabChanged(); });
    refreshStatus();
    reloadContent();

    std::weak_ptr<AutomationGuideWindowController*> weak = self_;
    observer_ = NotificationCenter::defaultCenter().addObserver(
        std::string(AutomationController::didChangeNotification), &automation_,
        [weak](const Notification&) {
            if (auto self = weak.lock())
                (*self)->refreshStatus();
        });

    if (QScreen* screen = QGuiApplication::primaryScreen())
        window_->move(screen->availableGeometry().center() - window_->rect().center());
    if (auto saved = Defaults::standard()->data(frameKey))
        window_->restoreGeometry(QByteArray(reinterpret_cast<const char*>(saved->data()),
                                            static_cast<qsizetype>(saved->size())));
    window_->onClose = [this] {
        QByteArray frame = window_->saveGeometry();
        Defaults::standard()->change({{std::string(frameKey), Bytes(frame.begin(), frame.end())}});
    };

    const CommandLineToolInstaller installer = automation_.commandLineToolInstaller();
    runInstall = [installer](auto done) {
        // The password prompt may stay up for minutes: never on the main thread.
        std::thread([installer, done] {
            std::string path;
            std::optional<std::string> error;
            try {
                path = installer.install();
            } catch (const std::exception& failure) {
                error = failure.what();
            }
            MainQueue::async([done, path, error] { done(path, error); });
        }).detach();
    };
}

AutomationGuideWindowController::~AutomationGuideWindowController() {
    NotificationCenter::defaultCenter().removeObserver(observer_);
    // Controls not placed in the guide at the moment have no parent; the rest go with the window,
    // whose callbacks hold this controller.
    for (QWidget* widget : {static_cast<QWidget*>(switchRow_), static_cast<QWidget*>(tabRow_)})
        if (widget && !widget->parent())
            delete widget;
    delete window_.data();
}

QWidget* AutomationGuideWindowController::window() const {
    return window_;
}

AutomationGuideWindowController::Tab AutomationGuideWindowController::selectedTab() const {
    return guide::tabFromRaw(tabControl_->currentIndex()).value_or(Tab::agents);
}

void AutomationGuideWindowController::show(bool setUpAgents) {
    Analytics::capture(
        "AutomationGuide.opened",
        {{"tab", setUpAgents ? "agents" : std::string(guide::tabName(selectedTab()))}});
    if (setUpAgents && tabControl_->currentIndex() != 0)
        tabControl_->setCurrentIndex(0); // runs tabChanged()
    if (onActivate)
        onActivate();
    bringToFront(window_);
}

void AutomationGuideWindowController::refreshStatus() {
    bool enabled =
        Defaults::standard()->boolValue(AutomationController::enabledKey).value_or(false);
    enabledSwitch_->setChecked(enabled);
    std::uint16_t port = AutomationServer::defaultPort;
    if (AutomationServer* server = automation_.server())
        port = server->server().port();
    const auto automationTaken = portInUse(automation_.serverPortHolder());
    guide::StatusLine line =
        guide::statusLine(enabled, automation_.serverError(), port, automationTaken, ::getuid());
    statusLabel_->setText(QString::fromStdString(line.text));
    setSafeToolTip(statusLabel_, QString::fromStdString(line.text));
    statusTone_ = line.tone;
    statusLabel_->setTextColor(colorOf(line.tone));
    std::vector<std::string> notes =
        guide::portNotes(automationTaken, portInUse(automation_.probePortHolder()), ::getuid());
    if (notes != portNotes_) {
        portNotes_ = std::move(notes);
        if (!guide_->items.empty()) // else the content is loaded next, with them
            reloadContent();
    }
}

void AutomationGuideWindowController::toggleEnabled() {
    Defaults::standard()->change(
        {{std::string(AutomationController::enabledKey), enabledSwitch_->isChecked()}});
    automation_.updateServer(); // posts the change that refreshes the status line
}

void AutomationGuideWindowController::tabChanged() {
    Tab tab = selectedTab();
    Analytics::capture("AutomationGuide.tab", {{"tab", std::string(guide::tabName(tab))}});
    Defaults::standard()->change(
        {{std::string(tabKey), static_cast<std::int64_t>(tabControl_->currentIndex())}});
    reloadContent();
}

FlippedView* AutomationGuideWindowController::switchRow() {
    if (switchRow_)
        return switchRow_;
    switchRow_ = new FlippedView;
    enabledSwitch_->setParent(switchRow_);
    auto* title = new ElidedLabel(QStringLiteral("Allow Automation"), switchRow_);
    title->setFont(Theme::systemFont(13, QFont::DemiBold));
    title->setTextColor(SemanticColor::label);
    statusLabel_->setParent(switchRow_);
    switchRow_->onLayout = [this, title](const QRectF& bounds) {
        QSize toggle = enabledSwitch_->sizeHint();
        enabledSwitch_->setGeometry(0, 2, toggle.width(), toggle.height());
        QSize titleSize = title->sizeHint();
        int x = toggle.width() + 10;
        title->setGeometry(x, 0, titleSize.width(), titleSize.height());
        statusLabel_->setGeometry(x, 19, std::max(0, static_cast<int>(bounds.width()) - x), 16);
    };
    return switchRow_;
}

void AutomationGuideWindowController::reloadContent() {
    using K = guide::ItemKind;
    std::vector<GuideView::Entry> entries;
    auto add = [&](K kind, std::string text) {
        GuideView::Entry entry;
        entry.item.kind = kind;
        entry.item.text = std::move(text);
        entries.push_back(std::move(entry));
    };
    auto control = [&](QWidget* view, double height) {
        GuideView::Entry entry;
        entry.item.kind = K::control;
        entry.item.height = height;
        entry.control = view;
        entries.push_back(std::move(entry));
    };
    add(K::title, "Automation");
    add(K::text, "Let AI agents, UI tests and scripts set an app's network for you, instead of "
                 "clicking.");
    control(switchRow(), 38);
    for (const std::string& note : portNotes_)
        add(K::note, note);
    control(tabRow_, 28);
    std::weak_ptr<AutomationGuideWindowController*> weak = self_;
    for (guide::Item& item : guide::items(selectedTab(), mcpServerPath())) {
        GuideView::Entry entry;
        if (item.kind == K::button) {
            guide::ButtonAction action = item.action;
            entry.action = [weak, action] {
                auto self = weak.lock();
                if (!self)
                    return;
                switch (action) {
                case guide::ButtonAction::copyAgentInstructions:
                    (*self)->copyAgentInstructions();
                    break;
                case guide::ButtonAction::copyHelper:
                    (*self)->copyHelper();
                    break;
                case guide::ButtonAction::installTool:
                    (*self)->installTool();
                    break;
                }
            };
        }
        entry.item = std::move(item);
        entries.push_back(std::move(entry));
    }
    guide_->items = std::move(entries);
    guide_->rebuild();
    guide_->layoutIfNeeded();
    scroll_->verticalScrollBar()->setValue(0);
}

void AutomationGuideWindowController::copyAgentInstructions() {
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(QString::fromStdString(guide::agentInstructions()));
    guide_->showToast(
        QStringLiteral("Copied. Paste it into AGENTS.md, CLAUDE.md or your agent's instructions."));
}

void AutomationGuideWindowController::copyHelper() {
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(
        QString::fromStdString(AutomationController::testHelperSnippet()));
    guide_->showToast(QStringLiteral("Copied. Paste it into your UI test target."));
}

void AutomationGuideWindowController::installTool() {
    Analytics::capture("CommandLineTool.installed", {{"from", "guide"}});
    std::weak_ptr<AutomationGuideWindowController*> weak = self_;
    const std::string helper = automation_.commandLineToolInstaller().helper().value_or("");
    runInstall([weak, helper](std::string path, std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self)
            return;
        if (error) {
            QWidget* parent = (*self)->window_;
            // The error is pkexec's or the file system's own text, explained where pkexec could
            // not ask for the password.
            const guide::ToolInstallFailure failure = guide::toolInstallFailure(
                *error, Bundle::main().resourcePath() / "tardigon", helper, ::geteuid() == 0);
            QMessageBox* box =
                plainMessageBox(QMessageBox::Warning, QString(),
                                QStringLiteral("Couldn't install the tardigon command"),
                                QString::fromStdString(failure.text), QMessageBox::Ok, parent);
            if (!failure.command.empty())
                addCommandField(box, QString::fromStdString(failure.command));
            box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
            box->show();
            return;
        }
        if (!path.empty()) // a cancelled prompt: nothing to say
            (*self)->guide_->showToast(QStringLiteral("Installed at %1. Run “tardigon --help” to "
                                                      "see everything.")
                                           .arg(QString::fromStdString(path)));
    });
}

} // namespace tardigon
