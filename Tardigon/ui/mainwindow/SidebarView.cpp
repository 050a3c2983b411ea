#include "ui/mainwindow/SidebarView.h"
#include "ui/common/Accessibility.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <chrono>
#include <memory>
#include <variant>

#include "core/automation/DesktopApplications.h"
#include "core/simulator/SimulatorCatalog.h"
#include "core/store/DesktopIdentifier.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "ui/common/PlacesFileDialog.h"
#include "ui/common/SafeText.h"
#include "ui/common/SimulatorAppIcons.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "ui/mainwindow/SidebarList.h"

namespace tardigon {

namespace {

constexpr int bottomBarHeight = 30;
// Desktop entries are a few kilobytes; anything far larger is not one.
constexpr qint64 desktopFileLimit = qint64{1} << 20;

// What a file chosen in "Choose Application…" adds: the application a desktop entry describes, by
// its desktop ID, or a program by its executable's name, as one typed in "Enter App Identifier…";
// else why it cannot be added.
std::variant<RuleTarget, QString> chosenApplication(const QString& path) {
    const QFileInfo info(path);
    if (info.isDir())
        return QStringLiteral("It is a folder. Choose an application's .desktop file or a "
                              "program.");
    if (!info.isFile())
        return QStringLiteral("There is no such file.");
    if (info.suffix() == QLatin1String("desktop")) {
        const std::string identifier = info.completeBaseName().toStdString();
        if (!isSafeDesktopIdentifier(identifier))
            return QStringLiteral("Its file name is not a desktop app ID.");
        QFile file(path);
        if (file.size() > desktopFileLimit || !file.open(QIODevice::ReadOnly))
            return QStringLiteral("It could not be read.");
        DesktopEntryInfo entry = parseDesktopEntry(file.readAll().toStdString());
        if (!entry.name)
            return QStringLiteral("It does not describe an application.");
        return RuleTarget{identifier, *entry.name, std::nullopt};
    }
    if (!info.isExecutable())
        return QStringLiteral("It is neither an application's .desktop file nor a program that "
                              "can be run.");
    // A running program is known by the file its process runs, the end of any symbolic links.
    const std::string name = QFileInfo(info.canonicalFilePath()).fileName().toStdString();
    return RuleTarget{name, name, std::nullopt};
}

double wallClockNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

QString sidebarText(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

SidebarView::SidebarView(RuleStore& store, std::shared_ptr<SimulatorCatalog> catalog,
                         QWidget* parent)
    : QWidget(parent), store_(store), catalog_(std::move(catalog)),
      icons_(std::make_unique<SimulatorAppIcons>(catalog_)) {
    remembersSelection = !QCoreApplication::arguments().contains(QStringLiteral("--snapshot"));
    ownIdentifier = Bundle::main().bundleIdentifier();
    if (ownIdentifier.empty())
        ownIdentifier = std::string(Defaults::standardDomain);
    now = wallClockNow;
    savedPresets = [] { return PresetStore::shared().saved; };

    model_ = new SidebarModel(this);
    list_ = new SidebarListView(this);
    delegate_ = new RuleCellDelegate(list_);
    list_->setItemDelegate(delegate_);
    list_->setModel(model_);
    list_->setAccessibleName(QStringLiteral("Rules"));
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionDidChange(); });
    list_->onToggle = [this](int row) {
        // A copy: the toggle rebuilds the rows the item lives in.
        if (const SidebarItem* item = model_->item(row); item && item->row.rule())
            toggleRuleFromRow(UUID(item->row.rule()->id));
    };
    list_->onContextMenu = [this](int row, const QPoint& globalPos) {
        if (QMenu* menu = makeContextMenu(row))
            menu->popup(globalPos);
    };

    bottomSeparator_ = new QWidget(this);
    bottomSeparator_->setAttribute(Qt::WA_StyledBackground);
    addButton_ = new QToolButton(this);
    // Named for what they do: a reader saying "plus" tells nobody what it adds.
    addButton_->setAccessibleName(QStringLiteral("Add an app"));
    addButton_->setAutoRaise(true);
    connect(addButton_, &QToolButton::clicked, this, [this] { showAddMenu(); });
    removeButton_ = new QToolButton(this);
    removeButton_->setAccessibleName(QStringLiteral("Remove the selected rule"));
    removeButton_->setAutoRaise(true);
    removeButton_->setEnabled(false);
    connect(removeButton_, &QToolButton::clicked, this, [this] { removeSelectedRule(); });
    for (QToolButton* button : {addButton_, removeButton_}) {
        button->setIconSize(QSize(14, 14));
        button->setFocusPolicy(Qt::TabFocus);
    }
    updateButtonIcons();
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] { updateButtonIcons(); });
    resize(static_cast<int>(SidebarMetrics::defaultWidth), 400);
}

SidebarView::~SidebarView() = default;

QListView* SidebarView::listView() const {
    return list_;
}

void SidebarView::updateButtonIcons() {
    const QColor tint = Theme::shared().color(SemanticColor::label, 0.8);
    addButton_->setIcon(symbolIcon(QStringLiteral("plus"), 12, QFont::Normal, tint));
    removeButton_->setIcon(symbolIcon(QStringLiteral("minus"), 12, QFont::Normal, tint));
    bottomSeparator_->setStyleSheet(
        QStringLiteral("background: %1;")
            .arg(Theme::shared().color(SemanticColor::separator).name(QColor::HexArgb)));
}

void SidebarView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        list_->viewport()->update();
}

void SidebarView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeChildren();
}

void SidebarView::placeChildren() {
    const int w = width();
    const int h = height();
    list_->setGeometry(0, 0, w, std::max(0, h - bottomBarHeight));
    bottomSeparator_->setGeometry(0, h - bottomBarHeight, w, 1);
    addButton_->setGeometry(10, h - 27, 24, 24);
    removeButton_->setGeometry(36, h - 27, 24, 24);
}

// ---- rows and selection --------------------------------------------------------------------

void SidebarView::rebuildRows() {
    const std::optional<UUID> selected = lastSelected_;
    rows_ = sidebarRows(store_.configuration().rules);
    const std::vector<NetworkPreset> presets =
        savedPresets ? savedPresets() : std::vector<NetworkPreset>{};
    DeviceNameLookup deviceName = [this](const std::string& udid) -> std::optional<std::string> {
        if (auto device = catalog_->device(udid))
            return device->name;
        return std::nullopt;
    };
    std::vector<SidebarItem> items;
    items.reserve(rows_.size());
    for (const SidebarRow& row : rows_) {
        SidebarItem item{row, {}, {}, {}, {}};
        if (const std::string* title = row.header()) {
            item.title = sidebarText(*title);
        } else {
            const AppRule& rule = *row.rule();
            item.title = sidebarText(rule.displayName);
            item.subtitle = sidebarText(ruleSubtitle(rule, deviceName, presets));
            item.icon = rule.simulator ? icons_->iconForRule(rule)
                                       : appIcon(sidebarText(rule.appIdentifier));
            item.style = ruleCellStyle(rule);
        }
        items.push_back(std::move(item));
    }
    // The reset drops the selection without a signal; it is put back on the same rule.
    restoringSelection_ = true;
    model_->setItems(std::move(items));
    if (selected)
        if (auto row = rowOfRule(rows_, *selected))
            setSelectedRow(row);
    restoringSelection_ = false;
    selectionDidChange();
}

void SidebarView::ensureRowsCurrent() {
    if (sidebarRows(store_.configuration().rules) != rows_)
        rebuildRows();
}

void SidebarView::setSelectedRow(std::optional<std::size_t> row) {
    QItemSelectionModel* selection = list_->selectionModel();
    if (!row) {
        selection->clearSelection();
        return;
    }
    const QModelIndex index = model_->index(static_cast<int>(*row));
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    list_->scrollTo(index);
}

void SidebarView::selectRule(const UUID& id) {
    if (auto row = rowOfRule(rows_, id))
        setSelectedRow(row);
}

std::optional<AppRule> SidebarView::selectedRule() const {
    const QModelIndexList selected = list_->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return std::nullopt;
    const int row = selected.first().row();
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size())
        return std::nullopt;
    if (const AppRule* rule = rows_[static_cast<std::size_t>(row)].rule())
        return *rule;
    return std::nullopt;
}

void SidebarView::selectionDidChange() {
    if (restoringSelection_)
        return;
    std::optional<AppRule> rule = selectedRule();
    std::optional<UUID> id = rule ? std::optional<UUID>(rule->id) : std::nullopt;
    if (id != lastSelected_) {
        lastSelected_ = id;
        // Written only when another rule becomes selected: the store's every change re-selects
        // the same rule, and each would otherwise rewrite the preferences file.
        if (id && remembersSelection)
            store_.defaults()->change(
                {{std::string(lastSelectedRuleKey), DefaultsValue(id->uuidString())}});
        if (onSelectionChanged)
            onSelectionChanged();
    }
    // After the window has heard of the change: "−" disabled under the keys would hand the focus
    // on by itself, before the window places it where the change leaves the user.
    removeButton_->setEnabled(rule.has_value());
}

// ---- commands on one rule ------------------------------------------------------------------

void SidebarView::toggleRuleFromRow(UUID id) {
    const AppRule* current = store_.rule(id);
    if (!current)
        return;
    AppRule rule = *current;
    rule.isEnabled = !rule.isEnabled;
    store_.update(rule);
    ensureRowsCurrent();
    if (rule.isEnabled)
        selectRule(id);
}

void SidebarView::runRuleCommand(RuleCommand command, UUID id) {
    const AppRule* current = store_.rule(id);
    if (!current)
        return;
    AppRule rule = *current;
    switch (command) {
    case RuleCommand::toggle:
        rule.isEnabled = !rule.isEnabled;
        store_.update(rule);
        ensureRowsCurrent();
        break;
    case RuleCommand::duplicate: {
        AppRule copy = duplicateRule(rule);
        store_.add(copy);
        ensureRowsCurrent();
        selectRule(copy.id);
        break;
    }
    case RuleCommand::remove:
        store_.remove(id);
        ensureRowsCurrent();
        break;
    }
}

QMenu* SidebarView::makeContextMenu(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size())
        return nullptr;
    const AppRule* rule = rows_[static_cast<std::size_t>(row)].rule();
    if (!rule)
        return nullptr;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setToolTipsVisible(true);
    const UUID id = rule->id;
    for (const RuleMenuEntry& entry : ruleContextMenu(*rule)) {
        if (!entry.command) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(safeTitle(sidebarText(entry.title)));
        if (!entry.toolTip.empty())
            action->setToolTip(safeToolTip(sidebarText(entry.toolTip)));
        QPointer<SidebarView> self(this);
        const RuleCommand command = *entry.command;
        connect(action, &QAction::triggered, this, [self, command, id] {
            if (self)
                self->runRuleCommand(command, id);
        });
    }
    return menu;
}

void SidebarView::removeSelectedRule() {
    std::optional<AppRule> rule = selectedRule();
    if (!rule)
        return;
    const QModelIndexList selected = list_->selectionModel()->selectedRows();
    const std::size_t removedRow = static_cast<std::size_t>(selected.first().row());
    // The button is disabled while no rule is selected, which would hand the focus on to the
    // next control (the top bar's): it moves to the list first, to the rule selected next. The
    // last rule takes the list with it; the main window places the focus then.
    if (removeButton_->hasFocus() && store_.configuration().rules.size() > 1)
        list_->setFocus(Qt::OtherFocusReason);
    store_.remove(rule->id);
    ensureRowsCurrent();
    if (auto row = rowToSelectAfterRemoval(rows_, removedRow))
        setSelectedRow(row);
}

// ---- the add menu --------------------------------------------------------------------------

namespace {

// Notes, from its making on, whether Escape or Tab was pressed anywhere in the application.
class KeysMovedOn : public QObject {
public:
    KeysMovedOn() : QObject(qApp) { qApp->installEventFilter(this); }
    bool movedOn() const { return movedOn_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Escape || key == Qt::Key_Tab || key == Qt::Key_Backtab)
                movedOn_ = true;
        }
        return false;
    }

private:
    bool movedOn_ = false;
};

} // namespace

void SidebarView::refreshCatalogThen(std::function<void()> present) {
    QPointer<KeysMovedOn> keys(new KeysMovedOn());
    catalog_->refresh([keys, present = std::move(present)] {
        if (!keys)
            return;
        const bool movedOn = keys->movedOn();
        keys->deleteLater();
        if (!movedOn)
            present();
    });
}

void SidebarView::showAddMenu() {
    QPointer<SidebarView> self(this);
    refreshCatalogThen([self] {
        if (self)
            self->presentAddMenu(nullptr);
    });
}

QMenu* SidebarView::buildMenu(const std::vector<AddMenuItem>& items, QWidget* parent) {
    auto* menu = new QMenu(parent);
    const QColor tint = Theme::shared().color(SemanticColor::label, 0.85);
    QPointer<SidebarView> self(this);
    for (const AddMenuItem& item : items) {
        using K = AddMenuItem::Kind;
        if (item.kind == K::separator) {
            menu->addSeparator();
            continue;
        }
        // QMenu has no indentation levels; its icon column already sets entries apart from the
        // section titles.
        const QString title = sidebarText(item.title);
        QAction* action = nullptr;
        if (item.kind == K::submenu) {
            QMenu* sub = buildMenu(item.submenu, menu);
            sub->setTitle(safeTitle(title));
            action = menu->addMenu(sub);
        } else {
            action = menu->addAction(safeTitle(title));
        }
        switch (item.icon.kind) {
        case MenuIcon::Kind::none:
            break;
        case MenuIcon::Kind::symbol:
            action->setIcon(symbolIcon(sidebarText(item.icon.name), 14, QFont::Normal, tint));
            break;
        case MenuIcon::Kind::desktopApp:
            action->setIcon(appIcon(sidebarText(item.icon.name)));
            break;
        case MenuIcon::Kind::simulatorApp:
            action->setIcon(icons_->icon(*item.icon.app));
            break;
        }
        action->setEnabled(item.isEnabled());
        if (item.kind == K::target) {
            const RuleTarget target = *item.target;
            connect(action, &QAction::triggered, this, [self, target] {
                if (self)
                    self->addRule(target);
            });
        } else if (item.kind == K::chooseApplication) {
            connect(action, &QAction::triggered, this, [self] {
                if (self)
                    self->chooseApplication();
            });
        } else if (item.kind == K::enterIdentifier) {
            connect(action, &QAction::triggered, this, [self] {
                if (self)
                    self->enterIdentifier();
            });
        }
    }
    return menu;
}

void SidebarView::presentAddMenu(QWidget* from) {
    std::vector<RunningAppEntry> running;
    for (const RunningApplication& app : DesktopApplications::running(procRoot))
        running.push_back({app.bundleIdentifier, app.localizedName, app.isRegular});
    AddMenuCatalog catalog;
    catalog.hasLoaded = catalog_->hasLoaded();
    catalog.errorMessage = catalog_->errorMessage();
    catalog.devices = catalog_->devices();
    if (catalog.hasLoaded && !catalog.errorMessage)
        for (auto& build : catalog_->recentBuilds(AddMenuCatalog::recentBuildLimit))
            catalog.recentBuilds.push_back({std::move(build.app), std::move(build.device)});

    if (addMenu_)
        addMenu_->close();
    QMenu* menu = buildMenu(addMenuItems(running, ownIdentifier, catalog, now()), this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setAccessibleName(QStringLiteral("Add"));
    addMenu_ = menu;
    QWidget* anchor = from ? from : addButton_;
    // Closed without a choice, the menu gives the focus back to the window that was active when
    // it opened. When the window manager's activation of a window just shown came while the menu
    // was open, Qt ignored it and nothing is active: the window is activated here, and the focus
    // goes to the menu's button when the window has none to take back.
    auto chosen = std::make_shared<bool>(false);
    connect(menu, &QMenu::triggered, menu, [chosen] { *chosen = true; });
    QPointer<QWidget> button(anchor);
    QPointer<QWidget> window(this->window());
    connect(menu, &QMenu::aboutToHide, this, [chosen, button, window] {
        if (!window)
            return;
        // After the menu has closed and Qt has given the focus back.
        QTimer::singleShot(0, window.data(), [chosen, button, window] {
            if (*chosen || !window || !window->isVisible() || QApplication::activePopupWidget() ||
                QApplication::activeModalWidget())
                return;
            if (!window->isActiveWindow())
                window->activateWindow();
            QWidget* focused = window->focusWidget();
            if ((!focused || !focused->isVisible()) && button && button->isVisible())
                button->setFocus(Qt::PopupFocusReason);
        });
    });
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height() + 4)));
}

void SidebarView::addRule(const RuleTarget& picked) {
    const RuleTarget target = resolvedTarget(picked);
    if (const AppRule* existing = store_.rule(target.identifier, target.simulator)) {
        selectRule(existing->id);
        return;
    }
    AppRule rule = newRule(target);
    store_.add(rule);
    ensureRowsCurrent();
    selectRule(rule.id);
}

void SidebarView::chooseApplication() {
    QWidget* window = this->window();
    if (!window)
        return;
    QList<QUrl> places;
    for (const auto& folder : desktopDataFolders()) {
        const QString applications = sidebarText((folder / "applications").string());
        if (QFileInfo(applications).isDir())
            places.push_back(QUrl::fromLocalFile(applications));
    }
    // The applications folders are this dialog's places only, not the next file dialog's.
    auto* dialog =
        new PlacesFileDialog(window, QStringLiteral("Choose Application"),
                             places.isEmpty() ? PlacesFileDialog::computerAndHome() : places);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters(
        {QStringLiteral("Applications (*.desktop)"), QStringLiteral("Programs (*)")});
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Add"));
    if (!places.isEmpty())
        dialog->setDirectory(places.front().toLocalFile());
    QPointer<SidebarView> self(this);
    connect(dialog, &QFileDialog::fileSelected, this, [self](const QString& path) {
        if (!self)
            return;
        auto chosen = chosenApplication(path);
        if (auto* target = std::get_if<RuleTarget>(&chosen)) {
            self->addRule(*target);
            return;
        }
        QWidget* window = self->window();
        QMessageBox* box =
            plainMessageBox(QMessageBox::Warning, QString(),
                            QStringLiteral("Couldn't add “%1”").arg(QFileInfo(path).fileName()),
                            std::get<QString>(chosen), QMessageBox::Ok, window);
        box->setWindowModality(Qt::WindowModal);
        box->open();
    });
    dialog->open();
}

void SidebarView::enterIdentifier() {
    QWidget* window = this->window();
    if (!window)
        return;
    auto* dialog = new QDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(QStringLiteral("Enter App Identifier"));
    auto* layout = new QVBoxLayout(dialog);
    auto* message = plainLabel(QStringLiteral("Enter an app identifier"), dialog);
    message->setFont(Theme::systemFont(13, QFont::DemiBold));
    auto* informative = plainLabel(
        QStringLiteral("A program's executable name, like curl, or a desktop app's ID, like "
                       "org.gnome.Maps. Helpers whose identifier starts with this one followed "
                       "by a dot are included. For apps in the iOS Simulator, use the iOS "
                       "Simulator section of the Add an App button's menu."),
        dialog);
    informative->setWordWrap(true);
    informative->setFixedWidth(320);
    auto* field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("identifierField"));
    // A placeholder is no name: a reader would announce an unnamed text field.
    field->setAccessibleName(QStringLiteral("App identifier"));
    field->setFixedSize(320, 24);
    setFieldHint(field, QStringLiteral("curl"));
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* add = buttons->addButton(QStringLiteral("Add"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    add->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(message);
    layout->addWidget(informative);
    layout->addWidget(field);
    layout->addWidget(buttons);
    QPointer<SidebarView> self(this);
    connect(dialog, &QDialog::accepted, this, [self, field] {
        if (!self)
            return;
        if (auto target = typedIdentifierTarget(field->text().toStdString()))
            self->addRule(*target);
    });
    dialog->open();
    field->setFocus();
}

} // namespace tardigon
