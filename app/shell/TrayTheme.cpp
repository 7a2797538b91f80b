/*
 * Follows the system tray's foreground colour over Qt's own X11 connection. The constructor looks
 * up the atoms, installs an event filter and does a first read; `refresh` finds the tray's window,
 * asks for its events and reads the colour property. When the filter sees that property change on
 * that window it calls `refresh` again, and `changed` is emitted only if the colour differs.
 * Without X11 the connection stays null and nothing is read.
 */
#include "app/shell/TrayTheme.h"

#include "app/shell/TrayIconArt.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace ondaro {

namespace {

// xcb allocates its replies with `malloc` and leaves them to the caller, so they must go to
// `free`, not `delete`.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Waits for the server's answer. The atom is created if it does not exist yet, so 0 means that the
// request failed.
std::uint32_t atom(xcb_connection_t* connection, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : 0;
}

} // namespace

TrayTheme::TrayTheme(QObject* parent)
    : QObject(parent) {
    // The interface is null when Qt does not run on X11. Returning early leaves `connection_`
    // null, which `refresh` and the destructor test.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) {
        return;
    }
    connection_ = x11->connection();
    selectionAtom_ = atom(connection_, "_NET_SYSTEM_TRAY_S0");
    colorsAtom_ = atom(connection_, "_NET_SYSTEM_TRAY_COLORS");
    qGuiApp->installNativeEventFilter(this);
    refresh();
}

TrayTheme::~TrayTheme() {
    // The filter was installed only if there was a connection, and the application object may
    // already be gone.
    if (connection_ != nullptr && qGuiApp) {
        qGuiApp->removeNativeEventFilter(this);
    }
}

void TrayTheme::refresh() {
    if (connection_ == nullptr || selectionAtom_ == 0 || colorsAtom_ == 0) {
        return;
    }
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selectionAtom_), nullptr));
    const std::uint32_t window = owner ? owner->owner : 0;
    if (window != 0) {
        // This connection's interest in the tray window's events (the tray's own is not touched).
        // Qt's tray icon selects structure events on the same window through the same connection,
        // which replaces the mask: both are asked for, again on every refresh.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }
    // Stored even when it is 0, so that the event filter no longer matches the window of a tray
    // that has left. With no owner, `read` stays empty and an earlier colour is cleared.
    owner_ = window;
    std::optional<QColor> read;
    if (window != 0) {
        Reply<xcb_get_property_reply_t> colors(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, colorsAtom_, XCB_ATOM_CARDINAL, 0, 12),
            nullptr));
        // The property may be missing or have another element size; only 32-bit data can be read
        // as the values below.
        if (colors && colors->format == 32) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(colors.get()));
            // The length comes in bytes: 48 bytes are 12 values. Fewer than 12 give no colour.
            const auto count = static_cast<std::size_t>(xcb_get_property_value_length(colors.get())) / 4;
            read = trayForeground(std::span<const std::uint32_t>(values, count));
        }
    }
    if (read != foreground_) {
        foreground_ = read;
        emit changed();
    }
}

bool TrayTheme::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client. It is masked out so that such events
    // match as well.
    if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY) {
        const auto* property = static_cast<const xcb_property_notify_event_t*>(message);
        if (property->window == owner_ && property->atom == colorsAtom_) {
            refresh();
        }
    }
    // Returning false in every case lets Qt go on handling the event; this filter only listens.
    return false;
}

} // namespace ondaro
