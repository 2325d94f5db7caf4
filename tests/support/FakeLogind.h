#pragma once
// Stand-ins on private message buses, each started before the process first uses the bus it
// replaces (its address goes into the environment):
// - FakeLogind, for the system bus: logind's Manager object. Inhibit hands out the write end of a
//   pipe (whose read end tells when every holder has let go), and the test makes it announce
//   PrepareForShutdown / PrepareForSleep.
// - FakeNotifications, for the session bus: a desktop notification server that records what it is
//   sent.
// - FakeStatusWatcher, for the session bus: a StatusNotifierWatcher with a host, as a panel holds
//   it; it records the items that register and reads them as a host would.
#include "ProcessUtil.h"
#include "platform/Task.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDBusObjectPath>
#include <QColor>
#include <QThread>
#include <mutex>
#include <QVariantMap>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace testsupport {
// Starts a dbus-daemon of the test's own; its address, or empty when it could not start.
inline std::string startPrivateBus(platform::Task& daemon) {
    daemon.launchPath = "/usr/bin/dbus-daemon";
    daemon.arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
    daemon.standardOutput = platform::Task::Stdio::Pipe;
    daemon.standardError = platform::Task::Stdio::Null;
    if (!daemon.launch()) return {};
    return readLine(daemon.standardOutputFd(), std::chrono::seconds(5));
}
} // namespace testsupport

class FakeLogind : public QDBusVirtualObject {
public:
    ~FakeLogind() override {
        if (bus_.isConnected()) {
            bus_.unregisterService("org.freedesktop.login1");
            bus_.unregisterObject("/org/freedesktop/login1");
        }
        QDBusConnection::disconnectFromBus("fake-logind");
        if (lockReadEnd >= 0) ::close(lockReadEnd);
        daemon_.terminate();
        daemon_.waitUntilExit(std::chrono::seconds(5));
    }

    // Starts the bus and takes logind's name on it; false when dbus-daemon is missing or fails.
    bool start() {
        address = testsupport::startPrivateBus(daemon_);
        if (address.empty()) return false;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        bus_ = QDBusConnection::connectToBus(QString::fromStdString(address), "fake-logind");
        return bus_.isConnected() &&
               bus_.registerVirtualObject("/org/freedesktop/login1", this, QDBusConnection::SingleNode) &&
               bus_.registerService("org.freedesktop.login1");
    }

    // Sends one of logind's announcements, from logind (or from `from`, another connection).
    bool announce(const char* name, bool value, QDBusConnection* from = nullptr) {
        QDBusMessage m =
            QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", name);
        m << value;
        return (from ? *from : bus_).send(m);
    }

    // True once every copy of the descriptor handed out by Inhibit has been closed.
    bool lockReleased() const {
        pollfd p{lockReadEnd, POLLIN, 0};
        char c;
        return lockReadEnd >= 0 && ::poll(&p, 1, 0) == 1 && ::read(lockReadEnd, &c, 1) == 0;
    }

    QString introspect(const QString&) const override {
        return "<interface name=\"org.freedesktop.login1.Manager\"><method name=\"Inhibit\">"
               "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" "
               "direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"h\" direction=\"out\"/>"
               "</method></interface>";
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != "Inhibit" || message.arguments().size() != 4) return false;
        inhibitArgs.clear();
        for (const QVariant& a : message.arguments())
            inhibitArgs << a.toString();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        if (lockReadEnd >= 0) ::close(lockReadEnd);
        lockReadEnd = fds[0];
        const QDBusUnixFileDescriptor handed(fds[1]); // keeps a duplicate
        ::close(fds[1]);
        connection.send(message.createReply(QVariant::fromValue(handed)));
        return true;
    }

    std::string address;
    QStringList inhibitArgs;
    int lockReadEnd = -1;

private:
    platform::Task daemon_;
    QDBusConnection bus_{QString()};
};

class FakeNotifications : public QDBusVirtualObject {
public:
    struct Notice {
        QString app, icon, summary, body, desktopEntry;
    };
    explicit FakeNotifications(bool markup) : markup_(markup) {}
    ~FakeNotifications() override {
        if (bus_.isConnected()) {
            bus_.unregisterService("org.freedesktop.Notifications");
            bus_.unregisterObject("/org/freedesktop/Notifications");
        }
        QDBusConnection::disconnectFromBus("fake-notifications");
        daemon_.terminate();
        daemon_.waitUntilExit(std::chrono::seconds(5));
    }

    // Starts the bus; with `serve`, takes the notification server's name on it.
    bool start(bool serve = true) {
        const std::string address = testsupport::startPrivateBus(daemon_);
        if (address.empty()) return false;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        bus_ = QDBusConnection::connectToBus(QString::fromStdString(address), "fake-notifications");
        return bus_.isConnected() &&
               (!serve || (bus_.registerVirtualObject("/org/freedesktop/Notifications", this,
                                                      QDBusConnection::SingleNode) &&
                           bus_.registerService("org.freedesktop.Notifications")));
    }

    // The server goes away; the bus stays.
    void stopServing() { bus_.unregisterService("org.freedesktop.Notifications"); }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == "GetCapabilities") {
            const QStringList caps = markup_ ? QStringList{"body", "body-markup"} : QStringList{"body"};
            connection.send(message.createReply(QVariant(caps)));
            return true;
        }
        const QVariantList a = message.arguments();
        if (message.member() != "Notify" || a.size() != 8) return false;
        received.push_back({a[0].toString(), a[2].toString(), a[3].toString(), a[4].toString(),
                            qdbus_cast<QVariantMap>(a[6]).value("desktop-entry").toString()});
        connection.send(message.createReply(QVariant(quint32(received.size()))));
        return true;
    }

    std::vector<Notice> received;

private:
    bool markup_;
    platform::Task daemon_;
    QDBusConnection bus_{QString()};
};

class FakeStatusWatcher {
public:
    struct MenuEntry {
        int id;
        QString label, type;
        bool enabled;
    };
    FakeStatusWatcher() {
        // Its own thread: the application asks the watcher with blocking calls.
        watcher_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::finished, watcher_, &QObject::deleteLater);
        thread_.start();
    }
    ~FakeStatusWatcher() {
        if (bus_.isConnected()) {
            bus_.unregisterService(kWatcher);
            bus_.unregisterObject("/StatusNotifierWatcher");
        }
        thread_.quit();
        thread_.wait();
        QDBusConnection::disconnectFromBus("fake-status-watcher");
        daemon_.terminate();
        daemon_.waitUntilExit(std::chrono::seconds(5));
    }

    // Starts the session bus, without the watcher's name yet.
    bool start() {
        const std::string address = testsupport::startPrivateBus(daemon_);
        if (address.empty()) return false;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        bus_ = QDBusConnection::connectToBus(QString::fromStdString(address), "fake-status-watcher");
        return bus_.isConnected();
    }
    // The panel starts: the watcher takes its name.
    bool serve() {
        return bus_.registerVirtualObject("/StatusNotifierWatcher", watcher_, QDBusConnection::SingleNode) &&
               bus_.registerService(kWatcher);
    }
    // The services of the items registered so far.
    QStringList items() const {
        std::lock_guard<std::mutex> lock(watcher_->mutex);
        return watcher_->items;
    }

    // Calls the registered item as its host would; the event loop runs meanwhile, since the item
    // may live in this process.
    QDBusMessage callItem(const QString& path, const QString& interface, const QString& method,
                          const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(items().value(0), path, interface, method);
        m.setArguments(args);
        return bus_.call(m, QDBus::BlockWithGui, 5000);
    }
    QVariant itemProperty(const QString& name) {
        const QDBusMessage r = callItem("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                        {QString("org.kde.StatusNotifierItem"), name});
        return r.arguments().isEmpty() ? QVariant() : r.arguments()[0].value<QDBusVariant>().variant();
    }
    // The tooltip's title.
    QString toolTipTitle() {
        const QDBusArgument arg = itemProperty("ToolTip").value<QDBusArgument>();
        QString icon, title;
        arg.beginStructure();
        arg >> icon;
        arg.beginArray();
        while (!arg.atEnd()) {
            int w, h;
            QByteArray data;
            arg.beginStructure();
            arg >> w >> h >> data;
            arg.endStructure();
        }
        arg.endArray();
        arg >> title;
        return title;
    }
    // The mean colour of the opaque pixels of the largest icon image (ARGB32, network byte order).
    QColor iconColour() {
        const QDBusArgument arg = itemProperty("IconPixmap").value<QDBusArgument>();
        QColor mean;
        int best = 0;
        arg.beginArray();
        while (!arg.atEnd()) {
            int w = 0, h = 0;
            QByteArray data;
            arg.beginStructure();
            arg >> w >> h >> data;
            arg.endStructure();
            if (w <= best || data.size() < qsizetype(w) * h * 4) continue;
            best = w;
            long sum[3] = {0, 0, 0}, n = 0;
            for (qsizetype at = 0; at + 3 < data.size(); at += 4) {
                const auto* p = reinterpret_cast<const uchar*>(data.constData() + at);
                if (p[0] < 128) continue;
                for (int c = 0; c < 3; ++c) sum[c] += p[c + 1];
                ++n;
            }
            if (n) mean = QColor(int(sum[0] / n), int(sum[1] / n), int(sum[2] / n));
        }
        arg.endArray();
        return mean;
    }
    // The top level of the item's exported menu, in order.
    std::vector<MenuEntry> menu() {
        const QString path = itemProperty("Menu").value<QDBusObjectPath>().path();
        const QDBusMessage r = callItem(path, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
        std::vector<MenuEntry> out;
        if (r.arguments().size() != 2) return out;
        const QDBusArgument root = r.arguments()[1].value<QDBusArgument>();
        int id;
        QVariantMap props;
        root.beginStructure();
        root >> id >> props;
        root.beginArray();
        while (!root.atEnd()) {
            QDBusVariant child;
            root >> child;
            const QDBusArgument c = child.variant().value<QDBusArgument>();
            QVariantMap p;
            c.beginStructure();
            c >> id >> p;
            out.push_back({id, p.value("label").toString(), p.value("type", "standard").toString(),
                           p.value("enabled", true).toBool()});
        }
        return out;
    }
    bool clickMenuEntry(int id) {
        const QString path = itemProperty("Menu").value<QDBusObjectPath>().path();
        return callItem(path, "com.canonical.dbusmenu", "Event",
                        {id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u})
                   .type() == QDBusMessage::ReplyMessage;
    }

private:
    struct Watcher : QDBusVirtualObject {
        QString introspect(const QString&) const override {
            return "<interface name=\"org.kde.StatusNotifierWatcher\">"
                   "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/></method>"
                   "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/></method>"
                   "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
                   "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
                   "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/></interface>";
        }
        QVariant value(const QString& name) {
            if (name == "IsStatusNotifierHostRegistered") return true;
            if (name == "ProtocolVersion") return 0;
            if (name == "RegisteredStatusNotifierItems") return items;
            return {};
        }
        bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
            const QVariantList a = message.arguments();
            std::lock_guard<std::mutex> lock(mutex);
            if (message.member() == "RegisterStatusNotifierItem" && a.size() == 1) {
                items << a[0].toString();
                connection.send(message.createReply());
                return true;
            }
            if (message.member() == "RegisterStatusNotifierHost") {
                connection.send(message.createReply());
                return true;
            }
            if (message.member() == "Get" && a.size() == 2 && value(a[1].toString()).isValid()) {
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value(a[1].toString())))));
                return true;
            }
            if (message.member() == "GetAll") {
                QVariantMap all;
                for (const char* n : {"IsStatusNotifierHostRegistered", "ProtocolVersion", "RegisteredStatusNotifierItems"})
                    all.insert(n, value(n));
                connection.send(message.createReply(QVariant::fromValue(all)));
                return true;
            }
            return false;
        }
        std::mutex mutex;
        QStringList items;
    };
    inline static const QString kWatcher = "org.kde.StatusNotifierWatcher";
    Watcher* watcher_ = new Watcher;
    QThread thread_;
    platform::Task daemon_;
    QDBusConnection bus_{QString()};
};
