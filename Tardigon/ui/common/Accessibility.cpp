#include "ui/common/Accessibility.h"

#include "ui/common/SafeText.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QActionEvent>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHash>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QToolTip>
#include <QWidget>

#include <algorithm>

namespace tardigon {

namespace {

// A scroll area's viewport hands the keys to the scroll area, its focus proxy, and Qt has it say
// that it has the focus too: a reader asking what has the focus finds an unnamed filler inside
// the text field the keys are in. The scroll area alone says so.
class ViewportAccessible : public QAccessibleWidget {
public:
    explicit ViewportAccessible(QWidget* viewport)
        : QAccessibleWidget(viewport, QAccessible::Client) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.focused = false;
        return s;
    }
};

// A dialog's button box hands the keys to its default button, its focus proxy, and Qt has it say
// that it has the focus too: a reader finds an unnamed panel focused beside the button. The
// button alone says so; the box never takes the focus itself.
class ButtonBoxAccessible : public QAccessibleWidget {
public:
    explicit ButtonBoxAccessible(QWidget* box) : QAccessibleWidget(box, QAccessible::Grouping) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.focused = false;
        s.focusable = false;
        return s;
    }
};

QAccessibleInterface* windowFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget->parentWidget());
        area && area->viewport() == widget && className == QLatin1String("QWidget"))
        return new ViewportAccessible(widget);
    // A scroll area that takes the keys (so that they scroll it) is the document it shows: Qt
    // exposes it as a filler, which readers pass over in silence.
    if (className == QLatin1String("QScrollArea") && (widget->focusPolicy() & Qt::TabFocus))
        return new QAccessibleWidget(widget, QAccessible::Document);
    if (!widget->isWindow() || widget->windowType() == Qt::Popup ||
        widget->windowType() == Qt::ToolTip)
        return nullptr;
    // Asked for the most derived class first: a QDialog or QMainWindow never gets this far.
    if (className == QLatin1String("QWidget") || className == QLatin1String("QFrame"))
        return new QAccessibleWidget(widget, QAccessible::Window);
    return nullptr;
}

// Qt names a combo box on Linux by its current text and drops the name it was given, so a reader
// announces "No Failures" and never what the box chooses. This one is named as given (else by
// its buddy label, else, as before, by its text) and keeps the text as its value, and as its
// text, which readers take for the choice of a box named otherwise; a change of the choice is
// told as a change of that text. The list of choices is its child only while it shows: closed,
// its current item would read as focused and showing while nothing of it is.
class NamedComboBoxAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit NamedComboBoxAccessible(QComboBox* box)
        : QAccessibleWidget(box, QAccessible::ComboBox) {
        if (box->isEditable())
            return; // its text field tells its own changes
        QObject::connect(box, &QComboBox::currentTextChanged, box,
                         [box, told = box->currentText()](const QString& now) mutable {
                             if (now == told)
                                 return;
                             QAccessibleTextUpdateEvent update(box, 0, told, now);
                             told = now;
                             QAccessible::updateAccessibility(&update);
                         });
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface && !box()->isEditable())
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // The current choice as read-only text.
    QString text(int startOffset, int endOffset) const override {
        return box()->currentText().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(box()->currentText().size()); }
    void selection(int, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name: {
            const QString name = QAccessibleWidget::text(t);
            return name.isEmpty() ? text(QAccessible::Value) : name;
        }
        case QAccessible::Value:
            return box()->isEditable() ? box()->lineEdit()->text() : box()->currentText();
        case QAccessible::Accelerator:
            return QKeySequence(Qt::Key_Down).toString(QKeySequence::NativeText);
        default:
            return QAccessibleWidget::text(t);
        }
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = box()->isEditable();
        s.expandable = true;
        s.expanded = box()->view()->isVisible();
        return s;
    }
    // The popup list while it shows, and the text field of an editable box.
    int childCount() const override {
        return (listShows() ? 1 : 0) + (box()->isEditable() ? 1 : 0);
    }
    QAccessibleInterface* child(int index) const override {
        if (listShows() && index == 0)
            return QAccessible::queryAccessibleInterface(box()->view());
        if (box()->isEditable() && index == fieldIndex())
            return QAccessible::queryAccessibleInterface(box()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child)
            return -1;
        if (listShows() && child->object() == box()->view())
            return 0;
        if (box()->isEditable() && child->object() == box()->lineEdit())
            return fieldIndex();
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        if (box()->isEditable() &&
            box()->lineEdit()->rect().contains(box()->lineEdit()->mapFromGlobal(QPoint(x, y))))
            return child(fieldIndex());
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        // An editable box is its text field's focus proxy: the field is what has the focus.
        return box()->isEditable() ? child(fieldIndex()) : nullptr;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& name) override {
        if (name != showMenuAction() && name != pressAction())
            return;
        if (box()->view()->isVisible())
            box()->hidePopup();
        else
            box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
    bool listShows() const { return box()->view() && box()->view()->isVisible(); }
    int fieldIndex() const { return listShows() ? 1 : 0; }
};

// A tooltip as a description: tooltips are markup (so that outside text shows literally), and a
// reader would read the tags aloud.
QString plainText(const QString& tip) {
    return Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
}

// An item of an exclusive group in a menu: Qt exposes it as a plain menu item that happens to be
// checked, so a reader does not say that choosing it drops the others. This one is a radio item.
class RadioMenuItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    explicit RadioMenuItemAccessible(QAction* action) : action_(action) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    bool isValid() const override { return action_ && menu(); }
    QObject* object() const override { return action_; }
    QWindow* window() const override {
        QMenu* owner = menu();
        return owner ? owner->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface* parent() const override {
        QMenu* owner = menu();
        return owner ? QAccessible::queryAccessibleInterface(owner) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (!action_)
            return {};
        if (t == QAccessible::Name)
            return withoutMnemonics(action_->text());
        if (t == QAccessible::Description)
            return action_->toolTip() == withoutMnemonics(action_->text())
                       ? QString()
                       : plainText(action_->toolTip());
        if (t == QAccessible::Accelerator)
            return action_->shortcut().toString(QKeySequence::NativeText);
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        QMenu* owner = menu();
        if (!owner)
            return {};
        const QRect frame = owner->actionGeometry(action_);
        return QRect(owner->mapToGlobal(frame.topLeft()), frame.size());
    }
    QAccessible::Role role() const override { return QAccessible::RadioButton; }
    QAccessible::State state() const override {
        QAccessible::State s;
        QMenu* owner = menu();
        if (!action_ || !owner)
            return s;
        s.invisible = !owner->isVisible() || !action_->isVisible();
        s.focused = owner->activeAction() == action_;
        s.focusable = true;
        s.disabled = !action_->isEnabled();
        s.checkable = true;
        s.checked = action_->isChecked();
        return s;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() && action_ && action_->isEnabled())
            action_->trigger();
    }
    QStringList keyBindingsForAction(const QString&) const override {
        if (!action_ || action_->shortcut().isEmpty())
            return {};
        return {action_->shortcut().toString(QKeySequence::NativeText)};
    }

private:
    // The menu that shows the item (a shown one first).
    QMenu* menu() const {
        if (!action_)
            return nullptr;
        QMenu* found = nullptr;
        for (QObject* owner : action_->associatedObjects()) {
            if (auto* candidate = qobject_cast<QMenu*>(owner)) {
                if (candidate->isVisible())
                    return candidate;
                if (!found)
                    found = candidate;
            }
        }
        return found;
    }
    QPointer<QAction> action_;
};

// A tab of a tab bar. Qt's says it has the focus whenever it is the shown tab, also while the keys
// are on another control, so a reader asking what has the focus finds it beside that control.
class TabAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    TabAccessible(QTabBar* bar, int index) : bar_(bar), index_(index) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    bool isValid() const override { return bar_ && index_ < bar_->count(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return bar_ ? bar_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return bar_ ? QAccessible::queryAccessibleInterface(bar_) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (!isValid())
            return {};
        if (t == QAccessible::Name) {
            const QString name = bar_->accessibleTabName(index_);
            return name.isEmpty() ? withoutMnemonics(bar_->tabText(index_)) : name;
        }
        if (t == QAccessible::Description)
            return plainText(bar_->tabToolTip(index_));
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid())
            return {};
        const QRect tab = bar_->tabRect(index_);
        return QRect(bar_->mapToGlobal(tab.topLeft()), tab.size());
    }
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.invisible = !bar_->isVisible() || !bar_->isTabVisible(index_);
        s.disabled = !bar_->isEnabled() || !bar_->isTabEnabled(index_);
        s.focusable = bar_->focusPolicy() != Qt::NoFocus;
        s.selectable = true;
        s.selected = bar_->currentIndex() == index_;
        s.focused = s.selected && bar_->hasFocus();
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() && isValid() && bar_->isTabEnabled(index_))
            bar_->setCurrentIndex(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    int index() const { return index_; }

private:
    QPointer<QTabBar> bar_;
    int index_;
};

// A tab bar whose tabs are TabAccessible, made on first use and kept by index, as Qt's are.
class TabBarAccessible : public QAccessibleWidget {
public:
    explicit TabBarAccessible(QTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}
    ~TabBarAccessible() override {
        for (QAccessible::Id id : std::as_const(tabs_))
            QAccessible::deleteAccessibleInterface(id);
    }
    // Named as given, else by the shown tab, as Qt names it.
    QString text(QAccessible::Text t) const override {
        const QString text = QAccessibleWidget::text(t);
        if (t != QAccessible::Name || !text.isEmpty() || bar()->currentIndex() < 0)
            return text;
        return withoutMnemonics(bar()->tabText(bar()->currentIndex()));
    }
    int childCount() const override { return bar()->count(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= bar()->count())
            return nullptr;
        if (auto found = tabs_.constFind(index); found != tabs_.constEnd())
            return QAccessible::accessibleInterface(*found);
        auto* tab = new TabAccessible(bar(), index);
        tabs_.insert(index, QAccessible::registerAccessibleInterface(tab));
        return tab;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (auto it = tabs_.constBegin(); it != tabs_.constEnd(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == child)
                return it.key();
        return -1;
    }
    QAccessibleInterface* focusChild() const override {
        return bar()->hasFocus() ? child(bar()->currentIndex()) : nullptr;
    }

private:
    QTabBar* bar() const { return static_cast<QTabBar*>(widget()); }
    mutable QHash<int, QAccessible::Id> tabs_;
};

QAccessibleInterface* choiceFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("QTabBar"))
        return new TabBarAccessible(static_cast<QTabBar*>(object));
    if (className == QLatin1String("QComboBox"))
        return new NamedComboBoxAccessible(static_cast<QComboBox*>(object));
    if (className == QLatin1String("QDialogButtonBox"))
        return new ButtonBoxAccessible(static_cast<QWidget*>(object));
    // Menus ask for their items' interfaces by the action; a radio item needs its group at that
    // moment, so menus add such an action once it is in its group.
    if (className == QLatin1String("QAction")) {
        auto* action = static_cast<QAction*>(object);
        if (action->isCheckable() && action->actionGroup() &&
            action->actionGroup()->exclusionPolicy() != QActionGroup::ExclusionPolicy::None)
            return new RadioMenuItemAccessible(action);
    }
    return nullptr;
}

// Qt leaves the clear button of a search field unnamed: a reader says "button" and nothing else.
class ClearButtonNames : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The field hands its clear action to the button it makes for it.
        if (event->type() != QEvent::ActionAdded || !watched->isWidgetType() ||
            !qobject_cast<QLineEdit*>(static_cast<QWidget*>(watched)->parentWidget()))
            return false;
        QAction* action = static_cast<QActionEvent*>(event)->action();
        if (action && action->text().isEmpty() &&
            action->objectName() == QLatin1String("_q_qlineeditclearaction"))
            action->setText(QStringLiteral("Clear Search"));
        return false;
    }
};

// Marks a description this filter wrote, so that one the code set itself is never replaced.
constexpr char fromToolTip[] = "tardigonDescriptionFromToolTip";

// A tooltip that only repeats the widget's name (an elided label's whole text, an icon button's
// title), kept aside: Qt reads a widget's tooltip as its description where none is set, and a
// reader would hear the name twice. The filter shows it on hover itself.
constexpr char keptToolTip[] = "tardigonToolTipRepeatingName";

class ToolTipDescriptions : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::ToolTip) {
            const QString kept = widget->property(keptToolTip).toString();
            if (kept.isEmpty())
                return false;
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), safeToolTip(kept),
                               widget);
            return true;
        }
        if (event->type() != QEvent::ToolTipChange || setting_)
            return false;
        const bool ours = widget->property(fromToolTip).toBool();
        if (!widget->accessibleDescription().isEmpty() && !ours)
            return false;
        const QString tip = widget->toolTip();
        const QString plain = plainText(tip);
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
        const bool repeats =
            !plain.trimmed().isEmpty() && node &&
            plain.trimmed() == withoutMnemonics(node->text(QAccessible::Name)).trimmed();
        widget->setProperty(keptToolTip, repeats ? QVariant(plain) : QVariant());
        if (repeats) {
            const QScopedValueRollback<bool> setting(setting_, true);
            widget->setToolTip(QStringLiteral(""));
        }
        widget->setAccessibleDescription(repeats ? QString() : plain);
        widget->setProperty(fromToolTip, !repeats && !plain.isEmpty());
        return false;
    }

private:
    bool setting_ = false;
};

// A closed pop-up. Letters typed on it pick the next choice that starts with them, which Qt does
// through its hidden list: the list reports its new current item as focused, and a reader
// announces an item of a list that is not open. The key goes to the box as before (it picks the
// choice and reports the box's new value), with the hidden list's selection kept quiet.
// Its open list is named as the box is: Qt leaves it unnamed.
class PopUpKeys : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            nameOpenList(watched);
        if (event->type() != QEvent::KeyPress || sending_)
            return false;
        auto* box = qobject_cast<QComboBox*>(watched);
        if (!box || box->isEditable() || !box->view() || box->view()->isVisible())
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->text().isEmpty() || !key->text().front().isPrint() ||
            (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
            return false;
        QItemSelectionModel* selection = box->view()->selectionModel();
        if (!selection)
            return false;
        const QSignalBlocker quiet(selection);
        const QScopedValueRollback<bool> sending(sending_, true);
        QCoreApplication::sendEvent(box, event);
        return true;
    }

private:
    static void nameOpenList(QObject* watched) {
        auto* list = qobject_cast<QAbstractItemView*>(watched);
        QWidget* container = list ? list->parentWidget() : nullptr;
        auto* box = container ? qobject_cast<QComboBox*>(container->parentWidget()) : nullptr;
        if (!box || box->view() != list)
            return;
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(box);
        const QString name = node ? node->text(QAccessible::Name) : QString();
        if (list->accessibleName() != name)
            list->setAccessibleName(name);
    }
    bool sending_ = false;
};

// Shift+F10 opens the focused control's context menu, as the Menu key does: Qt on Linux maps only
// the Menu key, which many keyboards lack. Sent where Qt sends the Menu key's, at the text cursor
// (a list's current row picks its own place), and passed up to the parents as Qt passes it.
class ContextMenuKey : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_F10 || key->modifiers() != Qt::ShiftModifier)
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (widget != QApplication::focusWidget() || !widget->isEnabled() ||
            QApplication::activePopupWidget())
            return false;
        const QPoint at = widget->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, widget->mapToGlobal(at),
                               key->modifiers());
        QCoreApplication::sendEvent(widget, &menu);
        return true;
    }
};

// Alt with a letter is a window's mnemonic or shortcut, never text: Qt types the letter into a
// text field when no shortcut of the window takes the key (a strip pop-over has no menu bar),
// and the field's value changes behind the user's back. A shortcut that matches still runs, as
// it takes the key before the field sees it. AltGr (sent without Alt) still types; Ctrl+Alt is left
// to Qt.
class AltLettersTypeNothing : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers();
        if (!(modifiers & Qt::AltModifier) ||
            (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) || key->text().isEmpty() ||
            !key->text().front().isPrint())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (!qobject_cast<QLineEdit*>(widget) && !qobject_cast<QTextEdit*>(widget) &&
            !qobject_cast<QPlainTextEdit*>(widget))
            return false;
        // Taken, not passed on to the field's parents.
        event->accept();
        return true;
    }
};

// Qt tries each key as a shortcut as it arrives and delivers the key itself later. On a busy
// machine Alt and the letter of Alt+T arrive together: the letter opens the menu at once, and the
// Alt press (and its repeats, when Alt was held), delivered after it, reaches the open menu, which
// closes on Alt: the keys went back to the window and a reader heard the menu close by itself.
// An Alt still on its way when a menu showed is not the menu's; one pressed in it afterwards
// closes it, as always. A key's own event carries no time here, so the Alt presses are counted:
// each real press is tried once as it arrives and reaches a window once, in turn.
class AltPressedBeforeAMenu : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show) {
            if (auto* menu = qobject_cast<QMenu*>(watched)) {
                menu_ = menu;
                altsBeforeTheMenu_ = altsOnTheWay_;
            }
            return false;
        }
        if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress &&
            type != QEvent::KeyRelease)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool alt = key->key() == Qt::Key_Alt;
        if (watched->isWindowType()) {
            // Tried on arrival: a press of the window system, with its time. A press tried again
            // as it is delivered carries the same time: no new press.
            if (type == QEvent::ShortcutOverride) {
                if (alt && key->timestamp() > lastAltTried_) {
                    lastAltTried_ = key->timestamp();
                    ++altsOnTheWay_;
                }
                return false;
            }
            // Delivered: the oldest Alt on the way is here, and goes on to the menu, if one shows.
            eatAtTheMenu_ = false;
            if (alt && type == QEvent::KeyPress && altsOnTheWay_ > 0) {
                --altsOnTheWay_;
                if (altsBeforeTheMenu_ > 0) {
                    --altsBeforeTheMenu_;
                    eatAtTheMenu_ = menu_ && menu_->isVisible();
                }
            }
            return false;
        }
        if (alt && type == QEvent::KeyPress && eatAtTheMenu_ && watched == menu_.data()) {
            eatAtTheMenu_ = false;
            return true;
        }
        return false;
    }

private:
    quint64 lastAltTried_ = 0;
    int altsOnTheWay_ = 0;
    int altsBeforeTheMenu_ = 0;
    bool eatAtTheMenu_ = false;
    QPointer<QMenu> menu_;
};

// Qt names a minimized window by its icon text, which nothing sets: a reader hears an unnamed
// window. A window's icon text follows its title unless the code set one of its own.
constexpr char iconTextFromTitle[] = "tardigonIconTextFromTitle";

class MinimizedWindowNames : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((type != QEvent::WindowTitleChange && type != QEvent::WindowStateChange &&
             type != QEvent::IconTextChange) ||
            !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (!widget->isWindow() || setting_)
            return false;
        // An icon text the code sets is its own from then on.
        if (type == QEvent::IconTextChange) {
            widget->setProperty(iconTextFromTitle, false);
            return false;
        }
        if (!widget->windowIconText().isEmpty() && !widget->property(iconTextFromTitle).toBool())
            return false;
        if (widget->windowIconText() != widget->windowTitle()) {
            const QScopedValueRollback<bool> setting(setting_, true);
            widget->setWindowIconText(widget->windowTitle());
        }
        widget->setProperty(iconTextFromTitle, true);
        return false;
    }

private:
    bool setting_ = false;
};

// A window minimized while it has the keys keeps them under a window manager that leaves the
// input focus on it when no other window is there to take it: its control would still read as
// focused (and take typed keys) while nothing of it shows. It lets the control go when minimized
// and gives it the keys back when restored.
class MinimizedWindowFocus : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::WindowStateChange || !watched->isWidgetType())
            return false;
        auto* window = static_cast<QWidget*>(watched);
        if (!window->isWindow())
            return false;
        if (window->isMinimized()) {
            QWidget* focus = QApplication::focusWidget();
            if (QApplication::activeWindow() == window && focus && focus->window() == window) {
                left_.removeIf([](const auto& entry) { return entry.value().isNull(); });
                left_.insert(window, focus);
                focus->clearFocus();
            }
            return false;
        }
        const QPointer<QWidget> left = left_.take(window);
        // Qt may have handed the keys to the window's first control meanwhile, as it does for an
        // active window without a focused one.
        if (left && left->window() == window && left->isVisible() && left->isEnabled())
            left->setFocus(Qt::ActiveWindowFocusReason);
        return false;
    }

private:
    QHash<QObject*, QPointer<QWidget>> left_;
};

constexpr char hintProperty[] = "tardigonFieldHint";

// Paints a field's hint as its placeholder, set for the paint alone: the placeholder is empty
// whenever a reader asks the field for its description. Updates stay off meanwhile, since setting
// the placeholder of an empty field asks for another paint.
class FieldHints : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || painting_)
            return false;
        auto* field = qobject_cast<QLineEdit*>(watched);
        if (!field)
            return false;
        const QString hint = field->property(hintProperty).toString();
        if (hint.isEmpty())
            return false;
        const QScopedValueRollback<bool> painting(painting_, true);
        const bool updatesOff = field->testAttribute(Qt::WA_UpdatesDisabled);
        field->setAttribute(Qt::WA_UpdatesDisabled, true);
        field->setPlaceholderText(hint);
        static_cast<QObject*>(field)->event(event);
        field->setPlaceholderText(QString());
        field->setAttribute(Qt::WA_UpdatesDisabled, updatesOff);
        return true;
    }

private:
    bool painting_ = false;
};

} // namespace

void setFieldHint(QLineEdit* field, const QString& hint) {
    if (!field)
        return;
    static FieldHints* const hints = new FieldHints(qApp);
    field->setPlaceholderText(QString());
    field->removeEventFilter(hints);
    field->installEventFilter(hints);
    if (field->property(hintProperty).toString() != hint) {
        field->setProperty(hintProperty, hint);
        field->update();
    }
}

QString toolTipShown(const QWidget* widget) {
    if (!widget)
        return {};
    const QString kept = widget->property(keptToolTip).toString();
    return kept.isEmpty() ? widget->toolTip() : safeToolTip(kept);
}

QString fieldHint(const QLineEdit* field) {
    return field ? field->property(hintProperty).toString() : QString();
}

QString statusSymbolName(const QString& symbol) {
    if (symbol.startsWith(QLatin1String("exclamationmark")))
        return QStringLiteral("Warning");
    if (symbol.startsWith(QLatin1String("checkmark")))
        return QStringLiteral("Done");
    if (symbol.startsWith(QLatin1String("xmark")))
        return QStringLiteral("Error");
    return {};
}

void installAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(windowFactory);
        QAccessible::installFactory(choiceFactory);
        qApp->installEventFilter(new ToolTipDescriptions(qApp));
        qApp->installEventFilter(new ClearButtonNames(qApp));
        qApp->installEventFilter(new PopUpKeys(qApp));
        qApp->installEventFilter(new MinimizedWindowNames(qApp));
        qApp->installEventFilter(new MinimizedWindowFocus(qApp));
        qApp->installEventFilter(new ContextMenuKey(qApp));
        qApp->installEventFilter(new AltLettersTypeNothing(qApp));
        qApp->installEventFilter(new AltPressedBeforeAMenu(qApp));
        return true;
    }();
    (void)installed;
}

QString withoutMnemonics(const QString& title) {
    QString out;
    out.reserve(title.size());
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title[i] == QLatin1Char('&') && i + 1 < title.size())
            ++i;
        out += title[i];
    }
    return out;
}

} // namespace tardigon
