#pragma once

// The automation guide: the "Allow Automation" switch with a live status line, five tabs of
// instructions with copyable snippets, and buttons that copy the agent instructions or the
// UI-test helper and install the shell tool. Closing it only hides it.

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/NotificationCenter.h"
#include "viewmodels/guide/GuideContent.h"

class QCheckBox;
class QScrollArea;
class QTabBar;
class QWidget;

namespace tardigon {

class AutomationController;
class ElidedLabel;
class FlippedView;
class GuideView;
class GuideWindow;

class AutomationGuideWindowController {
public:
    using Tab = guide::Tab;
    static constexpr std::string_view tabKey = "AutomationGuideTab";
    static constexpr std::string_view frameKey = "NSWindow Frame AutomationGuide";

    explicit AutomationGuideWindowController(AutomationController& automation);
    ~AutomationGuideWindowController();
    AutomationGuideWindowController(const AutomationGuideWindowController&) = delete;
    AutomationGuideWindowController& operator=(const AutomationGuideWindowController&) = delete;

    // Shows the window; on the agents tab when `setUpAgents`, else on the last one.
    void show(bool setUpAgents);
    QWidget* window() const;
    // Run when the window is about to show (the application presents itself with windows).
    std::function<void()> onActivate;

    // The MCP server's path that the snippets name.
    static std::string mcpServerPath();
    static std::string agentInstructions() { return guide::agentInstructions(); }

    // ---- actions ----
    void tabChanged();
    void toggleEnabled();
    void copyAgentInstructions();
    void copyHelper();
    void installTool();

    // ---- read by tests and screenshots ----
    Tab selectedTab() const;
    GuideView* guideView() const { return guide_; }
    QCheckBox* enabledSwitch() const { return enabledSwitch_; }
    ElidedLabel* statusLabel() const { return statusLabel_; }
    QTabBar* tabControl() const { return tabControl_; }
    QScrollArea* scrollArea() const { return scroll_; }
    guide::Tone statusTone() const { return statusTone_; }
    // Runs an installation on a worker thread; tests replace it to answer at once.
    std::function<void(std::function<void(std::string path, std::optional<std::string> error)>)>
        runInstall;

private:
    void refreshStatus();
    void reloadContent();
    FlippedView* switchRow();

    AutomationController& automation_;
    QPointer<GuideWindow> window_;
    GuideView* guide_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QCheckBox* enabledSwitch_ = nullptr;
    ElidedLabel* statusLabel_ = nullptr;
    QTabBar* tabControl_ = nullptr;
    FlippedView* tabRow_ = nullptr;
    FlippedView* switchRow_ = nullptr;
    guide::Tone statusTone_ = guide::Tone::secondary;
    // The notes under the switch about ports that other programs hold, as last shown.
    std::vector<std::string> portNotes_;
    NotificationObserverToken observer_;
    std::shared_ptr<AutomationGuideWindowController*> self_;
};

} // namespace tardigon
