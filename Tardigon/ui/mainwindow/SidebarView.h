#pragma once

// The main window's left column: the rule list grouped under "This Computer" and "iOS Simulator",
// each rule row with its start/stop button and context menu, and the bar under it with the +
// (add menu) and − (remove the selected rule) buttons. The main window mounts it; the status
// menu and onboarding open its add menu. Main thread only.

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/AppRule.h"
#include "model/NetworkConditions.h"
#include "viewmodels/mainwindow/AddMenuModel.h"
#include "viewmodels/mainwindow/SidebarRows.h"

class QListView;
class QToolButton;

namespace tardigon {

class RuleStore;
class SimulatorCatalog;
class SimulatorAppIcons;
class SidebarModel;
class SidebarListView;
class RuleCellDelegate;

class SidebarView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* lastSelectedRuleKey = "LastSelectedRule";

    SidebarView(RuleStore& store, std::shared_ptr<SimulatorCatalog> catalog,
                QWidget* parent = nullptr);
    ~SidebarView() override;

    // Rebuilds the rows from the store and reloads the list. The selected rule stays selected
    // while the store still holds it; when it is gone the selection is empty and
    // `onSelectionChanged` runs.
    void rebuildRows();
    const std::vector<SidebarRow>& rows() const { return rows_; }

    // Selects the row of the rule alone and scrolls it into view; nothing when no row shows it.
    void selectRule(const UUID& id);
    // The rule of the selected row as of the last rebuild, or none.
    std::optional<AppRule> selectedRule() const;
    // Called after the selected row changed (by the user or by code); a re-selection of the
    // selected rule is no change.
    std::function<void()> onSelectionChanged;

    // Refreshes the simulator catalog, then shows the add menu under the + button.
    void showAddMenu();
    // Refreshes the simulator catalog, then runs `present`, unless Escape or Tab was pressed
    // while it was being listed: the person moved on, and a menu opening then would take the
    // keys from where they went.
    void refreshCatalogThen(std::function<void()> present);
    // Builds the add menu afresh and pops it up under `from`, or under the + button.
    void presentAddMenu(QWidget* from = nullptr);
    // The add menu while it is shown, else null.
    QMenu* addMenu() const { return addMenu_; }
    // Selects the rule for the target's app and scope, adding an enabled unrestricted one first
    // when there is none.
    void addRule(const RuleTarget& target);
    // "Choose Application…": a file dialog over the desktop entries.
    void chooseApplication();
    // "Enter App Identifier…": a dialog asking for an identifier.
    void enterIdentifier();

    // The − button: removes the selected rule and selects the nearest remaining one.
    void removeSelectedRule();

    // The context menu of the rule row at `row`, built afresh; null for a header or no row.
    QMenu* makeContextMenu(int row);
    // Flips the rule's on/off switch as its row's button does: a rule turned on is selected.
    void toggleRuleFromRow(UUID id);

    QListView* listView() const;
    QToolButton* addButton() const { return addButton_; }
    QToolButton* removeButton() const { return removeButton_; }

    // Seams: what the defaults say and what the add menu lists. Outside tests they are the
    // process's own.
    bool remembersSelection;                                  // false with "--snapshot"
    std::filesystem::path procRoot = "/proc";                 // running apps
    std::string ownIdentifier;                                // never offered in the add menu
    std::function<double()> now;                              // seconds since 1970, for build dates
    std::function<std::vector<NetworkPreset>()> savedPresets; // names of custom conditions

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void selectionDidChange();
    // Rebuilds when the rows no longer show the store's rules (after a change made here when
    // nothing else rebuilt them).
    void ensureRowsCurrent();
    void setSelectedRow(std::optional<std::size_t> row);
    void placeChildren();
    void updateButtonIcons();
    void runRuleCommand(RuleCommand command, UUID id);
    QMenu* buildMenu(const std::vector<AddMenuItem>& items, QWidget* parent);

    RuleStore& store_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    std::unique_ptr<SimulatorAppIcons> icons_;
    std::vector<SidebarRow> rows_;
    SidebarModel* model_;
    SidebarListView* list_;
    RuleCellDelegate* delegate_;
    QWidget* bottomSeparator_;
    QToolButton* addButton_;
    QToolButton* removeButton_;
    QPointer<QMenu> addMenu_;
    std::optional<UUID> lastSelected_;
    bool restoringSelection_ = false;
};

} // namespace tardigon
