#include "qt/AccessibilityAudit.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QMenu>
#include <QTest>
#include <QWidget>

#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

namespace tardigon::qttest {

namespace {

bool acts(QAccessible::Role role) {
    switch (role) {
    case QAccessible::Button:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::PageTab:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::Link:
    case QAccessible::Table:
    case QAccessible::List:
    case QAccessible::Tree:
    case QAccessible::Cell:
        return true;
    default:
        return false;
    }
}

// An image that stands for something (a warning, a state) says what; a decoration is hidden.
bool speaks(QAccessible::Role role) {
    switch (role) {
    case QAccessible::Graphic:
        return true;
    default:
        return false;
    }
}

bool looksLikeMarkup(const QString& text) {
    static const QStringList tags{QStringLiteral("<p"),    QStringLiteral("</"),
                                  QStringLiteral("<br"),   QStringLiteral("<b>"),
                                  QStringLiteral("<qt"),   QStringLiteral("<html"),
                                  QStringLiteral("&amp;"), QStringLiteral("&lt;")};
    for (const QString& tag : tags) {
        if (text.contains(tag, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString roleName(QAccessible::Role role) {
    return QString::number(static_cast<int>(role), 16).prepend(QStringLiteral("role 0x"));
}

QString describe(QAccessibleInterface* node) {
    QString out = roleName(node->role());
    if (QObject* object = node->object())
        out += QStringLiteral(" ") + QString::fromLatin1(object->metaObject()->className());
    const QString name = node->text(QAccessible::Name);
    if (!name.isEmpty())
        out += QStringLiteral(" \"") + name + QStringLiteral("\"");
    return out;
}

void walk(QAccessibleInterface* node, const QString& path, QStringList& faults, int depth) {
    if (!node || !node->isValid() || depth > 40)
        return;
    if (node->state().invisible)
        return;
    const QString here =
        path.isEmpty() ? describe(node) : path + QStringLiteral(" > ") + describe(node);
    const QAccessible::Role role = node->role();
    const QString name = node->text(QAccessible::Name);
    auto* widget = qobject_cast<QWidget*>(node->object());
    if ((acts(role) || speaks(role)) && name.trimmed().isEmpty())
        faults << here + QStringLiteral(": no name");
    if (looksLikeMarkup(name))
        faults << here + QStringLiteral(": the name is markup");
    if (const QString description = node->text(QAccessible::Description);
        looksLikeMarkup(description))
        faults << here + QStringLiteral(": the description is markup: ") + description;
    if (widget && widget->isWindow() &&
        !(widget->windowType() == Qt::Popup && role == QAccessible::PopupMenu)) {
        if (role != QAccessible::Window && role != QAccessible::Dialog)
            faults << here + QStringLiteral(": a window with the wrong role");
        if (name.trimmed().isEmpty())
            faults << here + QStringLiteral(": a window without a name");
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget);
        button && button->isCheckable() && button->group() && button->group()->exclusive() &&
        role == QAccessible::CheckBox)
        faults << here + QStringLiteral(": one of exclusive choices exposed as a check box");
    // A screen reader learns that a choice is selected, or a switch on, from this state alone.
    if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->isCheckable()) {
        const QAccessible::State state = node->state();
        if (!state.checkable || bool(state.checked) != button->isChecked())
            faults << here + (button->isChecked() ? QStringLiteral(": checked, not reported so")
                                                  : QStringLiteral(": unchecked, not reported so"));
    }
    if (widget && widget->isVisible() && widget->isEnabled() &&
        (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy() &&
        name.trimmed().isEmpty() && !acts(role))
        faults << here + QStringLiteral(": a Tab stop without a name");
    // A table's cells past the first rows repeat what those show.
    const int count = std::min(node->childCount(), role == QAccessible::Table ? 40 : 400);
    for (int i = 0; i < count; ++i)
        walk(node->child(i), here, faults, depth + 1);
}

QString nameOf(QWidget* widget) {
    if (!widget)
        return QStringLiteral("(nothing)");
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
    const QString name = node ? node->text(QAccessible::Name) : QString();
    return name.isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : name;
}

} // namespace

namespace {

bool containerRole(QAccessible::Role role) {
    switch (role) {
    case QAccessible::Client:
    case QAccessible::Pane:
    case QAccessible::Grouping:
    case QAccessible::Document:
        return true;
    default:
        return false;
    }
}

// What a reader makes of the focus landing somewhere and of a combo box: a container that takes
// the focus says what it holds (else the reader announces nothing, or only "panel"); a combo box
// says what it chooses, not only the choice it shows.
void focusAndComboFaults(QAccessibleInterface* node, const QString& path, QStringList& faults,
                         int depth) {
    if (!node || !node->isValid() || depth > 40 || node->state().invisible)
        return;
    const QString here =
        path.isEmpty() ? describe(node) : path + QStringLiteral(" > ") + describe(node);
    const QAccessible::Role role = node->role();
    const QString name = node->text(QAccessible::Name).trimmed();
    auto* widget = qobject_cast<QWidget*>(node->object());
    // A Tab stop without a name is reported by the walk already.
    const bool tabStop = widget && (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy();
    if (widget && !widget->isWindow() && widget->isEnabled() && node->state().focusable &&
        containerRole(role) && name.isEmpty() && !tabStop)
        faults << here + QStringLiteral(": a container that takes the focus without a name");
    if (role == QAccessible::ComboBox && !name.isEmpty() &&
        name == node->text(QAccessible::Value).trimmed())
        faults << here + QStringLiteral(": a combo box named only by its value");
    const int count = std::min(node->childCount(), role == QAccessible::Table ? 40 : 400);
    for (int i = 0; i < count; ++i)
        focusAndComboFaults(node->child(i), here, faults, depth + 1);
}

// The menus of `root` (its own, and those below it), read whole, shown or not: a checkable item
// of an exclusive group is a radio item, as it is drawn.
void menuChoiceFaults(QWidget* root, QStringList& faults) {
    QList<QMenu*> menus = root->findChildren<QMenu*>();
    if (auto* menu = qobject_cast<QMenu*>(root))
        menus.prepend(menu);
    for (QMenu* menu : menus) {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(menu);
        if (!node)
            continue;
        const QString here = describe(node) + QStringLiteral(" \"") +
                             menu->title().remove(QLatin1Char('&')) + QStringLiteral("\"");
        for (int i = 0; i < node->childCount(); ++i) {
            QAccessibleInterface* item = node->child(i);
            auto* action = item ? qobject_cast<QAction*>(item->object()) : nullptr;
            if (!action || !action->isVisible() || !action->isCheckable() ||
                !action->actionGroup() ||
                action->actionGroup()->exclusionPolicy() == QActionGroup::ExclusionPolicy::None)
                continue;
            if (item->role() != QAccessible::RadioButton || !item->state().checkable ||
                bool(item->state().checked) != action->isChecked())
                faults << here + QStringLiteral(" > ") + describe(item) +
                              QStringLiteral(": one of exclusive choices not read as a radio item");
        }
    }
}

} // namespace

QStringList accessibilityFaults(QWidget* root) {
    QStringList faults;
    walk(QAccessible::queryAccessibleInterface(root), QString(), faults, 0);
    focusAndComboFaults(QAccessible::queryAccessibleInterface(root), QString(), faults, 0);
    menuChoiceFaults(root, faults);
    return faults;
}

QStringList tabOrder(QWidget* window, QWidget* start) {
    window->activateWindow();
    QApplication::setActiveWindow(window);
    if (!start) {
        for (QWidget* w = window->nextInFocusChain(); w != window; w = w->nextInFocusChain()) {
            if (w->isVisibleTo(window) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
                start = w;
                break;
            }
        }
    }
    QStringList order;
    if (!start)
        return order;
    start->setFocus(Qt::TabFocusReason);
    QWidget* first = QApplication::focusWidget();
    order << nameOf(first);
    for (int i = 0; i < 60; ++i) {
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused ? focused : window, Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (now == first)
            break;
        order << nameOf(now);
    }
    return order;
}

namespace {

FocusReportAudit* currentFocusAudit = nullptr;

QString describeReport(QAccessibleInterface* node, int child) {
    if (!node)
        return QStringLiteral("(no interface)");
    QString out = describe(node);
    if (child >= 0) {
        QAccessibleInterface* item = node->child(child);
        out += QStringLiteral(" > ") + (item ? describe(item) : QStringLiteral("(no child)"));
    }
    return out;
}

// Whether the report on `named` tells the truth about where the keys go now.
bool namesTheFocus(QObject* named) {
    auto* widget = qobject_cast<QWidget*>(named);
    if (!widget)
        return false;
    // A menu or a popup list tracks its item itself while the focus stays under it.
    if (QWidget* popup = QApplication::activePopupWidget())
        if (widget == popup || popup->isAncestorOf(widget))
            return true;
    QWidget* focused = QApplication::focusWidget();
    if (!focused)
        return false;
    while (widget->focusProxy())
        widget = widget->focusProxy();
    return widget == focused;
}

} // namespace

FocusReportAudit::FocusReportAudit() {
    Q_ASSERT(!currentFocusAudit);
    currentFocusAudit = this;
    previousHandler_ = QAccessible::installUpdateHandler(&FocusReportAudit::handle);
    // Widgets report only while a screen reader's bridge has turned accessibility on, which
    // nothing does offscreen: the audit turns it on itself, as Qt's own tests do.
    if (QPlatformAccessibility* platform =
            QGuiApplicationPrivate::platformIntegration()->accessibility()) {
        wasActive_ = platform->isActive();
        platform->setActive(true);
    }
}

bool FocusReportAudit::isListening() {
    return QAccessible::isActive();
}

FocusReportAudit::~FocusReportAudit() {
    if (QPlatformAccessibility* platform =
            QGuiApplicationPrivate::platformIntegration()->accessibility())
        platform->setActive(wasActive_);
    QAccessible::installUpdateHandler(previousHandler_);
    currentFocusAudit = nullptr;
}

void FocusReportAudit::clear() {
    faults_.clear();
    reports_.clear();
}

void FocusReportAudit::handle(QAccessibleEvent* event) {
    if (currentFocusAudit) {
        currentFocusAudit->check(event);
        if (currentFocusAudit->previousHandler_)
            currentFocusAudit->previousHandler_(event);
    }
}

void FocusReportAudit::check(QAccessibleEvent* event) {
    if (event->type() != QAccessible::Focus)
        return;
    QAccessibleInterface* node = event->accessibleInterface();
    QObject* named = event->object() ? event->object() : (node ? node->object() : nullptr);
    const QString report = describeReport(node, event->child());
    reports_ << report;
    // An item of the focused control, such as a row of a list that is not shown.
    QAccessibleInterface* item =
        node && event->child() >= 0 ? node->child(event->child()) : nullptr;
    if (!namesTheFocus(named))
        faults_ << report + QStringLiteral(" reported as focused while the focus is on ") +
                       nameOf(QApplication::focusWidget());
    else if (item && item->state().invisible)
        faults_ << report + QStringLiteral(" reported as focused while it is not shown");
}

} // namespace tardigon::qttest
