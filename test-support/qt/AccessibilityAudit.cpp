#include "qt/AccessibilityAudit.h"

#include "ui/common/FocusAnnouncements.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QWidget>

#include <utility>

#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

// Qt is not built with the sanitizer: a read of a deleted object inside Qt (a screen reader's
// question about a menu item whose action is gone) finds its old bytes and goes unseen, where a
// real run reuses that memory and crashes. Freed memory is overwritten here, so such a read
// crashes in every program that uses the audit.
extern "C" const char* __asan_default_options() {
    return "max_free_fill_size=4096";
}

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
    // Qt reads a tooltip, and a text field's placeholder, as the description: the name heard
    // twice, or an example read as if it said what the field is for.
    if (const QString description = node->text(QAccessible::Description).trimmed();
        !description.isEmpty() && description == name.trimmed())
        faults << here + QStringLiteral(": the description repeats the name");
    else if (auto* field = qobject_cast<QLineEdit*>(widget);
             field && !field->placeholderText().isEmpty() &&
             node->text(QAccessible::Description) == field->placeholderText())
        faults << here + QStringLiteral(": the placeholder is read as the description");
    if (widget && widget->isVisible() && widget->isEnabled() &&
        (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy() &&
        name.trimmed().isEmpty() && !acts(role))
        faults << here + QStringLiteral(": a Tab stop without a name");
    // A filler is passed over in silence: keys landing on one are heard as nothing.
    if (widget && widget->isVisible() && widget->isEnabled() &&
        (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy() &&
        role == QAccessible::Client)
        faults << here + QStringLiteral(": a Tab stop of role filler");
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
    // A menu or a popup list tracks its item itself while the focus stays under it, and so does
    // a menu bar while the keys walk its titles.
    if (QWidget* popup = QApplication::activePopupWidget())
        if (widget == popup || popup->isAncestorOf(widget))
            return true;
    if (auto* bar = qobject_cast<QMenuBar*>(widget); bar && bar->activeAction())
        return true;
    QWidget* focused = QApplication::focusWidget();
    if (!focused)
        return false;
    while (widget->focusProxy())
        widget = widget->focusProxy();
    return widget == focused;
}

// Counts the keys pressed and the clicks, to tell a report the user moved on from (another key
// came) from one the keys only passed.
int inputsSeen = 0;
class InputCounter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress)
            ++inputsSeen;
        const auto reason = event->type() == QEvent::FocusIn
                                ? static_cast<QFocusEvent*>(event)->reason()
                                : Qt::OtherFocusReason;
        if (watched->isWidgetType() &&
            (reason == Qt::PopupFocusReason || reason == Qt::MenuBarFocusReason)) {
            poppedBackTo = static_cast<QWidget*>(watched);
            poppedAtInput = inputsSeen;
        }
        return false;
    }

public:
    // The control the keys went back to as the last menu, menu bar or pop-over let them go.
    static inline QPointer<QWidget> poppedBackTo;
    static inline int poppedAtInput = -1;
};
QPointer<QObject> inputWatcher;
// The last report read in an earlier turn of the event loop.
QPointer<QObject> previousNamed;
int previousInputs = -1;
QString previousReport;

} // namespace

FocusReportAudit::FocusReportAudit() {
    Q_ASSERT(!currentFocusAudit);
    currentFocusAudit = this;
    inputWatcher = new InputCounter(qApp);
    previousNamed.clear();
    qApp->installEventFilter(inputWatcher);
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
    delete inputWatcher;
    currentFocusAudit = nullptr;
}

void FocusReportAudit::clear() {
    sendHeldFocusReport();
    readLater();
    faults_.clear();
    reports_.clear();
}

QStringList FocusReportAudit::faults() const {
    sendHeldFocusReport();
    readLater();
    return faults_;
}

QStringList FocusReportAudit::reports() const {
    sendHeldFocusReport();
    return reports_;
}

void FocusReportAudit::handle(QAccessibleEvent* event) {
    if (currentFocusAudit) {
        // Heard when the application sends it, if it does.
        if (!isHeldFocusReport(event))
            currentFocusAudit->check(event);
        if (currentFocusAudit->previousHandler_)
            currentFocusAudit->previousHandler_(event);
    }
}

namespace {

// What a reader asks of an object it is told about; the answers only matter in that asking them
// must not fail.
QString readObject(QAccessibleInterface* node) {
    QString out = describe(node);
    const QAccessible::State state = node->state();
    out += state.focused ? QStringLiteral(" focused") : QString();
    (void)node->text(QAccessible::Value);
    (void)node->text(QAccessible::Description);
    if (QAccessibleTextInterface* text = node->textInterface())
        (void)text->text(0, text->characterCount());
    (void)node->rect();
    return out;
}

// The object and each one above it up to its window, as a reader walks them, with their ids.
QList<QAccessibleInterface*> readUpToWindow(QAccessibleInterface* node) {
    QList<QAccessibleInterface*> chain;
    for (int depth = 0; node && node->isValid() && depth < 60; ++depth) {
        readObject(node);
        chain << node;
        const QAccessible::Role role = node->role();
        if (role == QAccessible::Window || role == QAccessible::Dialog ||
            role == QAccessible::Application)
            break;
        node = node->parent();
    }
    return chain;
}

// The objects in the focused state below `node`, a focused one counting only when nothing below
// it is focused (a view and its current item are one object).
void focusedObjects(QAccessibleInterface* node, QList<QAccessibleInterface*>& found, int depth) {
    if (!node || !node->isValid() || depth > 40 || node->state().invisible)
        return;
    const qsizetype before = found.size();
    const int count = std::min(node->childCount(), node->role() == QAccessible::Table ? 40 : 400);
    for (int i = 0; i < count; ++i)
        focusedObjects(node->child(i), found, depth + 1);
    if (found.size() == before && node->state().focused)
        found << node;
}

// The containers below `node` in the focused state while a control inside them is focused too (a
// dialog's button box beside its default button, the box's focus proxy): two objects to a reader.
void containersFocusedBeside(QAccessibleInterface* node, QList<QAccessibleInterface*>& found,
                             int depth) {
    if (!node || !node->isValid() || depth > 40 || node->state().invisible)
        return;
    QList<QAccessibleInterface*> below;
    const int count = std::min(node->childCount(), node->role() == QAccessible::Table ? 40 : 400);
    for (int i = 0; i < count; ++i)
        focusedObjects(node->child(i), below, depth + 1);
    if (below.isEmpty())
        return;
    auto* widget = qobject_cast<QWidget*>(node->object());
    if (node->state().focused && containerRole(node->role()) && widget && !widget->isWindow() &&
        widget != QApplication::focusWidget())
        found << node;
    for (int i = 0; i < count; ++i)
        containersFocusedBeside(node->child(i), found, depth + 1);
}

// What a focused object stands for: a widget and the focus proxy it hands the keys to are one.
QObject* focusTarget(QAccessibleInterface* node) {
    auto* widget = qobject_cast<QWidget*>(node->object());
    if (!widget)
        return node->object();
    while (widget->focusProxy())
        widget = widget->focusProxy();
    return widget;
}

} // namespace

void FocusReportAudit::check(QAccessibleEvent* event) {
    if (event->type() != QAccessible::Focus)
        return;
    // Qt gives the item a report names (a menu's entry, a list's row), not the control.
    LaterRead later;
    for (QAccessibleInterface* node : readUpToWindow(event->accessibleInterface()))
        later.ids << QAccessible::uniqueId(node);
    // The report names a control, and an item of it by its index.
    QAccessibleInterface* node = event->object()
                                     ? QAccessible::queryAccessibleInterface(event->object())
                                     : event->accessibleInterface();
    QObject* named = node ? node->object() : nullptr;
    const QString report = describeReport(node, event->child());
    reports_ << report;
    later.report = QStringLiteral("the report on ") + report;
    later.named = named;
    later.inputs = inputsSeen;
    laterReads_ << later;
    if (laterReads_.size() == 1)
        QMetaObject::invokeMethod(
            qApp,
            [] {
                if (currentFocusAudit)
                    currentFocusAudit->readLater();
            },
            Qt::QueuedConnection);
    // An item of the focused control, such as a row of a list that is not shown.
    QAccessibleInterface* item =
        node && event->child() >= 0 ? node->child(event->child()) : nullptr;
    if (!namesTheFocus(named))
        faults_ << report + QStringLiteral(" reported as focused while the focus is on ") +
                       nameOf(QApplication::focusWidget());
    else if (event->child() < 0 && node && acts(node->role()) &&
             node->text(QAccessible::Name).trimmed().isEmpty())
        faults_ << report + QStringLiteral(" reported as focused without a name");
    else if (item && item->state().invisible)
        faults_ << report + QStringLiteral(" reported as focused while it is not shown");
}

void FocusReportAudit::readLater() const {
    const QList<LaterRead> reads = std::exchange(laterReads_, {});
    for (const LaterRead& read : reads) {
        // Asked again by id, as the bridge answers a reader: objects gone since are not asked.
        for (unsigned id : read.ids) {
            QAccessibleInterface* node = QAccessible::accessibleInterface(id);
            if (!node || !node->isValid())
                continue;
            for (QAccessibleInterface* above : readUpToWindow(node)) {
                const QString description = above->text(QAccessible::Description);
                if (looksLikeMarkup(description))
                    faults_ << read.report + QStringLiteral(": ") + describe(above) +
                                   QStringLiteral(" has markup for its description: ") +
                                   description;
            }
        }
    }
    // A reader keeps the objects it was told about and may ask about any of them at any time:
    // each is asked again, up to its window, while the application still knows it.
    for (const LaterRead& read : reads)
        for (unsigned id : read.ids)
            if (!knownIds_.contains(id))
                knownIds_ << id;
    for (unsigned id : std::as_const(knownIds_))
        if (QAccessibleInterface* node = QAccessible::accessibleInterface(id);
            node && node->isValid())
            readUpToWindow(node);
    // A minimized window holds no focused object: a reader asking again about what it was told
    // of there would find its old place still focused beside the one the keys are on.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible() || !top->isMinimized())
            continue;
        QList<QAccessibleInterface*> held;
        focusedObjects(QAccessible::queryAccessibleInterface(top), held, 0);
        for (QAccessibleInterface* node : held)
            faults_ << QStringLiteral("a minimized window holds a focused object: ") +
                           describe(node);
    }
    // A report followed, before the event loop turned and with no key or click between, by one
    // on another control: the keys only passed what it names, and a reader announced a control
    // the user never stayed on.
    for (qsizetype i = 0; i + 1 < reads.size(); ++i) {
        const LaterRead& read = reads[i];
        const LaterRead& next = reads[i + 1];
        auto* named = qobject_cast<QWidget*>(read.named.data());
        if (!named || named->window()->windowType() == Qt::Popup || qobject_cast<QMenuBar*>(named))
            continue;
        if (next.inputs == read.inputs && next.named && next.named != read.named)
            faults_ << read.report + QStringLiteral(" came on the way to ") +
                           next.report.mid(QStringLiteral("the report on ").size());
    }
    // So is, across turns, the report on the control the keys went back to as a menu, the menu bar
    // or a pop-over let them go, when the next one, with no key or click between, is in another
    // window: the one its item opened.
    if (!reads.isEmpty() && reads.front().inputs == previousInputs) {
        auto* before = qobject_cast<QWidget*>(previousNamed.data());
        auto* after = qobject_cast<QWidget*>(reads.front().named.data());
        if (before && after && before == InputCounter::poppedBackTo &&
            InputCounter::poppedAtInput == previousInputs && after->window() != before->window() &&
            after->window()->windowType() != Qt::Popup)
            faults_ << previousReport + QStringLiteral(" came on the way to ") +
                           reads.front().report.mid(QStringLiteral("the report on ").size());
    }
    if (!reads.isEmpty()) {
        previousNamed = reads.back().named;
        previousInputs = reads.back().inputs;
        previousReport = reads.back().report;
    }
    if (reads.isEmpty() || QApplication::activePopupWidget())
        return;
    // Where the focus is once the reports have been sent, the one object a reader finds there.
    QWidget* focused = QApplication::focusWidget();
    if (!focused)
        return;
    QList<QAccessibleInterface*> found;
    focusedObjects(QAccessible::queryAccessibleInterface(focused->window()), found, 0);
    QList<QObject*> targets;
    QStringList named;
    for (QAccessibleInterface* node : found) {
        QObject* target = focusTarget(node);
        if (!target || !targets.contains(target)) {
            targets << target;
            named << describe(node);
        }
    }
    if (named.size() > 1)
        faults_ << QStringLiteral("more than one object is focused in the window: ") +
                       named.join(QStringLiteral(", "));
    for (QAccessibleInterface* node : found)
        if (containerRole(node->role()) && node->text(QAccessible::Name).trimmed().isEmpty())
            faults_ << QStringLiteral("an unnamed container is focused: ") + describe(node);
    QList<QAccessibleInterface*> beside;
    containersFocusedBeside(QAccessible::queryAccessibleInterface(focused->window()), beside, 0);
    for (QAccessibleInterface* node : beside)
        faults_ << QStringLiteral("a container is focused beside the control inside it: ") +
                       describe(node);
}

} // namespace tardigon::qttest
