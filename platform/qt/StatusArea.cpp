/*
 * Asks the desktop whether a status-item host exists, by two independent routes: a D-Bus property
 * read on the StatusNotifierWatcher, and a lookup of the owner of the X selection for this
 * screen's system tray. Each call queries afresh and returns false on any failure along the way,
 * so a missing bus, a missing X connection or an unanswered request simply counts as no host.
 */
#include "platform/qt/StatusArea.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <string>
#include <xcb/xcb.h>

namespace statusarea {
namespace {

// Caps the blocking D-Bus call at half a second, so a watcher that is registered but not answering
// holds the GUI thread only briefly.
constexpr int kWatcherWaitMs = 500;

} // namespace

bool notifierHostPresent() {
    const QString service = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The Get call is made only when the watcher's name is owned; without a session bus or the
    // name there is nothing to ask.
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(service).value())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierWatcher"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << service << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus.call(get, QDBus::Block, kWatcherWaitMs);
    // An error reply, a timeout or an empty argument list counts as no host; the property arrives
    // wrapped in a D-Bus variant, hence the unwrapping before toBool.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

bool xembedTrayPresent() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return false;
    char* host = nullptr;
    int display = 0, screen = 0;
    // A null display name makes xcb read the DISPLAY variable; for ":0.1" the screen is 1 and the
    // selection becomes "_NET_SYSTEM_TRAY_S1", and a parse failure falls back to screen 0.
    if (!xcb_parse_display(nullptr, &host, &display, &screen)) screen = 0;
    std::free(host);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (!atom) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    // Both replies come from xcb's malloc and are released with free; a missing reply or an owner
    // of XCB_NONE means no tray.
    const bool present = owner && owner->owner != XCB_NONE;
    std::free(owner);
    std::free(atom);
    return present;
}

} // namespace statusarea
