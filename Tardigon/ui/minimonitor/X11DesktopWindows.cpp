#include "ui/minimonitor/X11DesktopWindows.h"

#include "core/store/DesktopIdentifier.h"
#include "platform/linux/ProcessIdentity.h"
#include "ui/common/ViewHelpers.h"

#include <QSocketNotifier>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <xcb/xcb.h>

namespace tardigon {

namespace {

template <class Reply> struct Freed {
    Reply* reply;
    ~Freed() { std::free(reply); }
    Reply* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

} // namespace

std::shared_ptr<X11DesktopWindows> X11DesktopWindows::connect(const char* display) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display, &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::shared_ptr<X11DesktopWindows>(new X11DesktopWindows(connection, it.data->root));
}

X11DesktopWindows::X11DesktopWindows(xcb_connection_t* connection, std::uint32_t root)
    : connection_(connection), root_(root) {
    const char* names[] = {"_NET_ACTIVE_WINDOW", "_NET_WM_PID",     "_NET_CLIENT_LIST_STACKING",
                           "_NET_FRAME_EXTENTS", "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP"};
    xcb_intern_atom_cookie_t cookies[6];
    for (int i = 0; i < 6; ++i)
        cookies[i] = xcb_intern_atom(connection_, 0,
                                     static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    for (int i = 0; i < 6; ++i) {
        Freed<xcb_intern_atom_reply_t> reply{
            xcb_intern_atom_reply(connection_, cookies[i], nullptr)};
        atoms_[i] = reply ? reply->atom : std::uint32_t{XCB_ATOM_NONE};
    }
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
    notifier_ =
        new QSocketNotifier(xcb_get_file_descriptor(connection_), QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
}

X11DesktopWindows::~X11DesktopWindows() {
    delete notifier_;
    xcb_disconnect(connection_);
}

void X11DesktopWindows::readEvents() {
    bool activeChanged = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (property->window == root_ && (property->atom == atoms_[activeWindow] ||
                                              property->atom == atoms_[currentDesktop]))
                activeChanged = true;
        }
        std::free(event);
    }
    if (activeChanged)
        emit activeAppChanged();
}

std::vector<std::uint32_t> X11DesktopWindows::cardinals(std::uint32_t window, Atom atom,
                                                        std::uint32_t type) const {
    if (atoms_[atom] == XCB_ATOM_NONE)
        return {};
    auto cookie = xcb_get_property(connection_, 0, window, atoms_[atom], type, 0, 4096);
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(connection_, cookie, nullptr)};
    if (!reply || reply->format != 32 || reply->type != type)
        return {};
    auto* values = static_cast<std::uint32_t*>(xcb_get_property_value(reply.reply));
    int count = xcb_get_property_value_length(reply.reply) / 4;
    return std::vector<std::uint32_t>(values, values + count);
}

std::optional<DesktopWindows::App> X11DesktopWindows::frontmostApp() const {
    auto active = cardinals(root_, activeWindow, XCB_ATOM_WINDOW);
    if (active.empty() || active.front() == XCB_WINDOW_NONE)
        return std::nullopt;
    auto pid = cardinals(active.front(), wmPid, XCB_ATOM_CARDINAL);
    if (pid.empty() || pid.front() == 0 || pid.front() > INT32_MAX)
        return std::nullopt;
    App app;
    app.app.pid = static_cast<std::int32_t>(pid.front());
    if (app.app.pid == getpid()) {
        app.app.identifier = "com.orvendal.Tardigon"; // never follow ourselves
    } else {
        auto identity = ProcessIdentity::forProcess(app.app.pid);
        if (!identity)
            return std::nullopt;
        app.app.identifier = identity->signingIdentifier;
    }
    if (auto path = desktopFilePath(app.app.identifier))
        app.app.bundlePath = path->string();
    app.name = app.app.identifier;
    app.icon = appIcon(QString::fromStdString(app.app.identifier));
    return app;
}

std::optional<Rect> X11DesktopWindows::windowFrame(std::int32_t pid) const {
    auto stacking = cardinals(root_, clientListStacking, XCB_ATOM_WINDOW);
    auto desktop = cardinals(root_, currentDesktop, XCB_ATOM_CARDINAL);
    // Front first: the list runs from the bottom of the stack to the top.
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        std::uint32_t window = *it;
        auto owner = cardinals(window, wmPid, XCB_ATOM_CARDINAL);
        if (owner.empty() || owner.front() != static_cast<std::uint32_t>(pid))
            continue;
        auto onDesktop = cardinals(window, wmDesktop, XCB_ATOM_CARDINAL);
        if (!desktop.empty() && !onDesktop.empty() && onDesktop.front() != 0xFFFFFFFFu &&
            onDesktop.front() != desktop.front())
            continue;
        Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window), nullptr)};
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        Freed<xcb_get_geometry_reply_t> geometry{
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)};
        if (!geometry || geometry->width <= 200 || geometry->height <= 200)
            continue;
        Freed<xcb_translate_coordinates_reply_t> origin{xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr)};
        if (!origin)
            continue;
        auto extents = cardinals(window, frameExtents, XCB_ATOM_CARDINAL); // left right top bottom
        double left = 0, right = 0, top = 0, bottom = 0;
        if (extents.size() == 4) {
            left = extents[0];
            right = extents[1];
            top = extents[2];
            bottom = extents[3];
        }
        return Rect{origin->dst_x - left, origin->dst_y - top, geometry->width + left + right,
                    geometry->height + top + bottom};
    }
    return std::nullopt;
}

} // namespace tardigon
