/*
 * Drives the running application through a scripted tour: it logs in, connects and disconnects
 * with OpenVPN, OpenConnect and L2TP, opens the settings window and quits, and records for each
 * step the expected text, the seen text, the time taken and a picture. Every step runs its body
 * through step(), which numbers it, times it, saves the widget the body hands back as a PNG and
 * appends the result to steps_; report() prints them as a table. Waits run nested event loops
 * through waitUntil, so the application keeps working while a step polls its widgets. A 100 ms
 * timer answers modal QMessageBoxes and logs their text in alerts_. connected_ carries whether the
 * last connect step left a connection up, which decides whether a disconnect step runs at all.
 */
#include "Tour.h"

#include "app/account/UserLoginWindow.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/SettingsMenuVC.h"
#include "platform/qt/StatusArea.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace {

// Timeouts in milliseconds, each passed to waitUntil for one kind of wait.
constexpr int kLaunchMs = 30000;
constexpr int kConnectMs = 60000;
constexpr int kL2tpMs = 90000; // NetworkManager gives the plugin's activation a long time
constexpr int kDisconnectMs = 20000;
constexpr int kWindowMs = 5000;

// NetworkManager's VPN states and the reasons it gives for an ended activation.
constexpr uint kVpnActivated = 5;
// vpnStateChanged records a reason only on this state; kVpnActivated clears an earlier one.
constexpr uint kVpnFailed = 6;
// Indexed by the reason code in VpnStateChanged; vpnStateChanged prints codes past the last entry
// as plain numbers.
const char* const kVpnReasons[] = {"unknown",
                                   "none",
                                   "user disconnected",
                                   "device disconnected",
                                   "service stopped",
                                   "IP config invalid",
                                   "connect timeout",
                                   "service start timeout",
                                   "service start failed",
                                   "no secrets",
                                   "login failed",
                                   "connection removed"};

// Compared against the main window's status label, read through statusWord().
const QString kDisconnected = QStringLiteral("未接続");
const QString kConnected = QStringLiteral("接続中");

// Columns a terminal gives a character: East Asian wide and full-width forms take two.
int displayWidth(const QString& s) {
    // Counts code points from toUcs4, so a surrogate pair counts as one character; for example
    // "日本" gives 4 and "OpenVPN" gives 7.
    int w = 0;
    for (const char32_t c : s.toUcs4()) {
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6);
        w += wide ? 2 : 1;
    }
    return w;
}

// Never truncates: a string already as wide as width or wider comes back unchanged, because the
// pad count is clamped at 0.
QString padded(const QString& s, int width) {
    return s + QString(std::max(0, width - displayWidth(s)), ' ');
}

// Used in step names, so "OpenVPN" yields a step such as "03-openvpn-connected".
QString slug(const QString& protocol) {
    return protocol.toLower();
}

// Returns the first action whose text matches exactly, or null when the menu is null or nothing
// matches.
QAction* menuItem(QMenu* menu, const QString& title) {
    if (!menu) return nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == title) return a;
    return nullptr;
}

} // namespace

Tour::Tour(AppDelegate& app, QString outputDir) : app_(app), dir_(std::move(outputDir)) {
    // Pictures from an earlier run are removed so the directory only holds this run's steps.
    QDir().mkpath(dir_);
    for (const QString& old : QDir(dir_).entryList({"*.png"}, QDir::Files))
        QFile::remove(dir_ + "/" + old);
    // Alerts are modal: the watcher runs inside their event loop and answers them.
    alertWatch_ = new QTimer(this);
    // The timer keeps firing while a modal box's own event loop runs, so watchAlerts can answer
    // it.
    alertWatch_->setInterval(100);
    connect(alertWatch_, &QTimer::timeout, this, [this] { watchAlerts(); });
    alertWatch_->start();
}

Tour::~Tour() = default;

void Tour::run() {
    step("launch", "logged in as tb000001: the main window, not the login window",
         [&](QString& seen, QWidget*& shot) {
             app_.applicationDidFinishLaunching();
             // Needs both the login flag and a visible main window, so a login window that is up
             // but unanswered counts as failure.
             const bool in = waitUntil([&] { return app_.isLoggin && app_.window->isVisible(); }, kLaunchMs);
             shot = app_.window;
             if (in) {
                 seen = "logged in as " + app_.authUsername;
             } else {
                 const bool login = app_.loginWindow && app_.loginWindow->isVisible();
                 seen = login ? QString("the login window") : QString("no main window");
                 // The latest alert usually tells why the login did not happen.
                 if (!alerts_.isEmpty()) seen += " (" + lastAlertLine() + ")";
                 if (login) shot = app_.loginWindow;
             }
             return in;
         });
    // Every later step needs the main window, so a failed launch ends the application with exit
    // code 1 before any of them runs.
    if (!steps_.last().ok) {
        QCoreApplication::exit(1);
        return;
    }

    step("main-window", "未接続, region 日本 with its flag, protocol OpenVPN",
         [&](QString& seen, QWidget*& shot) {
             settle(300);
             shot = app_.window;
             const bool flag = !app_.regFlagImage->pixmap().isNull();
             const bool tray = app_.statusItem && app_.statusItem->isVisible();
             seen = QString("%1, %2%3, %4, %5")
                        .arg(statusWord(), app_.region->text(), flag ? " with its flag" : " without a flag",
                             app_.protcolText->text(),
                             tray ? "tray icon shown"
                                  : (statusarea::hostPresent() ? "tray icon missing"
                                                                              : "no tray here"));
             // A missing tray icon is accepted only when statusarea reports no host to show it.
             return statusWord() == kDisconnected && app_.region->text() == "日本" && flag &&
                    app_.protcolText->text() == "OpenVPN" &&
                    (tray || !statusarea::hostPresent());
         });

    // disconnectFrom records nothing if this connect left connected_ false.
    connectWith("OpenVPN");
    disconnectFrom("OpenVPN");

    step("openconnect-chosen", "settings window: OpenConnect chosen",
         [&](QString& seen, QWidget*& shot) { return chooseProtocol("OpenConnect", seen, shot); });
    connectWith("OpenConnect");
    disconnectFrom("OpenConnect");

    step("l2tp-chosen", "settings window: L2TP chosen",
         [&](QString& seen, QWidget*& shot) { return chooseProtocol("L2TP", seen, shot); });
    step("l2tp", "接続中 where the kernel has PPP and L2TP, else 未接続 with the reason",
         [&](QString& seen, QWidget*& shot) {
             // Alerts are counted before the click so only alerts raised by this attempt go into
             // the reason.
             const int before = static_cast<int>(alerts_.size());
             vpnEnd_.clear();
             // Empty service and path match any sender, so VpnStateChanged from any VPN connection
             // on the system bus reaches vpnStateChanged and fills vpnEnd_.
             QDBusConnection::systemBus().connect(QString(), QString(),
                                                  "org.freedesktop.NetworkManager.VPN.Connection",
                                                  "VpnStateChanged", this, SLOT(vpnStateChanged(uint, uint)));
             app_.connectButton->click();
             // Done once no modal box is open and the status has settled on one of the two words.
             const bool ended = waitUntil(
                 [&] {
                     return !QApplication::activeModalWidget() &&
                            (statusWord() == kConnected || statusWord() == kDisconnected);
                 },
                 kL2tpMs);
             shot = app_.window;
             // The disconnect step after this one runs only when this is true.
             connected_ = statusWord() == kConnected;
             if (connected_) return connectedView(seen);
             settle(1000); // an alert may follow the status
             QStringList reason;
             if (!vpnEnd_.isEmpty()) reason << "NetworkManager: " + vpnEnd_;
             // A missing /dev/ppp is reported as a reason even when other reasons are found.
             if (!QFile::exists("/dev/ppp")) reason << "no PPP in this kernel (/dev/ppp)";
             if (alerts_.size() > before) reason << lastAlertLine();
             // On timeout the button is clicked again to stop the attempt, so the next steps start
             // from 未接続.
             if (!ended) {
                 seen = statusWord() + " after " + QString::number(kL2tpMs / 1000) + " s";
                 app_.connectButton->click();
                 waitUntil([&] { return statusWord() == kDisconnected; }, kDisconnectMs);
                 return false;
             }
             seen =
                 statusWord() + (reason.isEmpty() ? QString(", no reason given") : ": " + reason.join("; "));
             // A failed L2TP attempt still counts as seen when at least one reason explains it, as
             // the expected text allows.
             return !reason.isEmpty();
         });
    if (connected_) disconnectFrom("L2TP");

    step("settings-window", "the settings window with the account's choices",
         [&](QString& seen, QWidget*& shot) {
             QAction* item = menuItem(app_._appMenu, "設定");
             if (item) item->trigger();
             SettingsMenuViewController* s = app_.settingsController;
             // The short-circuit keeps waitUntil from touching a null controller.
             const bool shown = s && waitUntil([&] { return s->settingsWindow->isVisible(); }, kWindowMs);
             if (!shown) {
                 seen = "no settings window";
                 return false;
             }
             settle(300);
             // The window is saved here because it is closed before step() would save it; shot
             // stays null so step() saves nothing more.
             save(s->settingsWindow, file_);
             shot = nullptr;
             seen = QString("region %1, protocol %2, automatic %3")
                        .arg(s->buttonSettingsRegion->currentText(), s->ProtocolChoise->currentText(),
                             s->ProtcolSelAuto->isChecked() ? "on" : "off");
             s->closeButton->click();
             return !s->buttonSettingsRegion->currentText().isEmpty();
         });

    step("quit", "asks 「タブロVPNを終了しますか？」, then the application ends",
         [&](QString& seen, QWidget*& shot) {
             shot = nullptr;
             const int before = static_cast<int>(alerts_.size());
             // Both values are taken by watchAlerts when the confirmation box appears and cleared
             // afterwards, so the box is pictured and answered with this button text.
             alertAnswer_ = "はい";
             alertShot_ = file_;
             if (QAction* item = menuItem(app_._appMenu, "タブロVPNを終了")) item->trigger();
             // The check right after trigger() counts on the confirmation having been shown and
             // answered during that call.
             const bool asked = alerts_.size() > before && alerts_.last().contains("タブロVPNを終了しますか");
             seen = QString(asked ? "asked" : "not asked") +
                    (app_.terminationRequested ? ", ended" : ", still running");
             return asked && app_.terminationRequested;
         });
    // Exit code 1 when the quit did not end the application.
    if (!app_.terminationRequested) QCoreApplication::exit(1);
}

void Tour::connectWith(const QString& protocol) {
    step(slug(protocol) + "-connected", "接続中 with the public address and the running time",
         [&](QString& seen, QWidget*& shot) {
             const int before = static_cast<int>(alerts_.size());
             app_.connectButton->click();
             // Up, or given up: back to 未接続 once the failure has been told.
             waitUntil(
                 [&] {
                     // A failure counts as finished only after its alert was logged and closed, so
                     // the alert is in alerts_ when seen is built.
                     return statusWord() == kConnected ||
                            (statusWord() == kDisconnected && alerts_.size() > before &&
                             !QApplication::activeModalWidget());
                 },
                 kConnectMs);
             connected_ = statusWord() == kConnected;
             shot = app_.window;
             if (!connected_) {
                 seen = statusWord();
                 if (alerts_.size() > before) seen += ": " + lastAlertLine();
                 // Leave it stopped for the next steps.
                 if (statusWord() != kDisconnected) {
                     app_.connectButton->click();
                     waitUntil([&] { return statusWord() == kDisconnected; }, kDisconnectMs);
                 }
                 return false;
             }
             return connectedView(seen);
         });
}

bool Tour::connectedView(QString& seen) {
    // The address comes from the public-address query; the running time ticks every second.
    waitUntil([&] { return !app_.ipaddrText->text().isEmpty(); }, kWindowMs);
    const bool ticking =
        waitUntil([&] { return app_.connectedTimeText->text() >= QLatin1String("00:00:02"); }, kWindowMs);
    const QString address = app_.ipaddrText->text();
    const QString time = app_.connectedTimeText->text();
    seen = QString("%1, address %2, running %3")
               .arg(statusWord(), address.isEmpty() ? "none" : address, time.isEmpty() ? "--" : time);
    return !address.isEmpty() && ticking;
}

void Tour::disconnectFrom(const QString& protocol) {
    // No step is recorded when skipped, so later step numbers shift down by one.
    if (!connected_) return;
    step(slug(protocol) + "-disconnected", "未接続, the running time stopped",
         [&](QString& seen, QWidget*& shot) {
             app_.connectButton->click();
             const bool down = waitUntil([&] { return statusWord() == kDisconnected; }, kDisconnectMs);
             const QString stoppedAt = app_.connectedTimeText->text();
             // The text read at the moment of disconnect must still match 1.5 s later, proving the
             // clock stopped.
             settle(1500);
             shot = app_.window;
             const bool stopped = !app_._connectedDate && app_.connectedTimeText->text() == stoppedAt;
             seen = QString("%1, %2").arg(statusWord(), stopped ? "time stopped" : "time still running");
             // A failed disconnect leaves connected_ true.
             connected_ = !down;
             return down && stopped;
         });
}

bool Tour::chooseProtocol(const QString& protocol, QString& seen, QWidget*& shot) {
    shot = nullptr;
    QAction* item = menuItem(app_._appMenu, "設定");
    if (!item || !item->isEnabled()) {
        seen = "the 設定 menu item is not available";
        return false;
    }
    item->trigger();
    SettingsMenuViewController* s = app_.settingsController;
    if (!s || !waitUntil([&] { return s->settingsWindow->isVisible(); }, kWindowMs)) {
        seen = "no settings window";
        return false;
    }
    // Automatic choice is turned off and the combo box enabled so the explicit choice can be set.
    s->ProtcolSelAuto->setChecked(false);
    s->ProtocolChoise->setEnabled(true);
    const int index = s->ProtocolChoise->findText(protocol);
    // An unknown protocol leaves the current choice in place; the step then fails through index <
    // 0.
    if (index >= 0) s->ProtocolChoise->setCurrentIndex(index);
    settle(300);
    save(s->settingsWindow, file_);
    s->closeButton->click();
    settle(200);
    // The main window's protocol label is read after the settings window closes to check the
    // choice took effect.
    seen = "protocol shown: " + app_.protcolText->text();
    return index >= 0 && app_.protcolText->text() == protocol;
}

void Tour::vpnStateChanged(uint state, uint reason) {
    // Clearing on activation keeps a failure that was followed by a success out of the reason.
    if (state == kVpnActivated) vpnEnd_.clear();
    if (state != kVpnFailed) return;
    // The number of known reasons, 12; any reason from 12 up is printed as a number.
    const size_t n = sizeof kVpnReasons / sizeof kVpnReasons[0];
    vpnEnd_ = QString("VPN failed (%1)")
                  .arg(reason < n ? kVpnReasons[reason] : "reason " + QString::number(reason));
}

void Tour::step(const QString& name, const QString& expected, const Body& body) {
    Step s;
    // A two-digit, zero-padded step number before the name, e.g. the third step becomes
    // "03-openvpn-connected".
    s.name = QString("%1-%2").arg(steps_.size() + 1, 2, 10, QChar('0')).arg(name);
    s.expected = expected;
    // Set before the body runs, so bodies calling save(..., file_) and alert pictures through
    // alertShot_ use this step's file name.
    file_ = dir_ + "/" + s.name + ".png";
    std::printf("tour: %s ...\n", qPrintable(s.name));
    // Flushed so progress shows at once even when stdout is a pipe.
    std::fflush(stdout);
    QElapsedTimer t;
    t.start();
    QWidget* shot = nullptr;
    s.ok = body(s.seen, shot);
    s.seconds = t.elapsed() / 1000.0;
    // A body that saved its own picture leaves shot null so nothing is saved twice.
    if (shot) save(shot, file_);
    std::printf("tour: %s %s: %s\n", qPrintable(s.name), s.ok ? "seen" : "NOT SEEN", qPrintable(s.seen));
    std::fflush(stdout);
    steps_ << s;
}

void Tour::save(QWidget* window, const QString& file) {
    // Reports a null widget or a failed grab or write, and otherwise says nothing.
    if (!window || !window->grab().save(file)) std::printf("tour: could not save %s\n", qPrintable(file));
}

// Polls pred after nested 50 ms event loops, so a 5000 ms wait takes about 100 rounds; returns
// true as soon as pred holds, and on timeout returns pred's final value.
bool Tour::waitUntil(const std::function<bool()>& pred, int ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // Once the application ends, every event loop returns at once: nothing more will change.
        if (t.elapsed() >= ms || app_.terminationRequested) return pred();
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void Tour::settle(int ms) {
    // The predicate is never true, so this runs the full ms unless termination is requested first.
    waitUntil([] { return false; }, ms);
}

void Tour::watchAlerts() {
    // Only QMessageBoxes are handled; other modal widgets are left alone.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // answered_ stops the timer from logging and pressing the same box again while it is still
    // closing.
    if (!box || box == answered_) return;
    answered_ = box;
    // Only the first line of the informative text is kept, so each alert stays on one line.
    const QString informative = box->informativeText().section('\n', 0, 0).trimmed();
    alerts_ << (informative.isEmpty() ? box->text() : box->text() + ": " + informative);
    std::printf("tour:   alert %s\n", qPrintable(alerts_.last()));
    std::fflush(stdout);
    // alertShot_ applies to one box only and is cleared whether or not it was set.
    if (!alertShot_.isEmpty()) save(box, alertShot_);
    alertShot_.clear();
    QAbstractButton* press = box->defaultButton();
    // A button whose text matches alertAnswer_ wins over the default button; the answer is then
    // cleared for later boxes.
    for (QAbstractButton* b : box->buttons())
        if (!alertAnswer_.isEmpty() && b->text() == alertAnswer_) press = b;
    alertAnswer_.clear();
    // With no default and no match, the first button is pressed so the box still closes.
    if (!press && !box->buttons().isEmpty()) press = box->buttons().first();
    if (press) press->click();
}

QString Tour::statusWord() const {
    return app_.statusText->text();
}

QString Tour::lastAlertLine() const {
    return alerts_.isEmpty() ? QString() : alerts_.last();
}

bool Tour::report() const {
    const QStringList head{"step", "expected", "seen", "time", ""};
    QList<QStringList> rows;
    // An empty tour does not count as passing.
    bool all = !steps_.isEmpty();
    for (const Step& s : steps_) {
        rows << QStringList{s.name, s.expected, s.seen, QString::number(s.seconds, 'f', 1) + " s",
                            s.ok ? "ok" : "NOT SEEN"};
        all = all && s.ok;
    }
    QList<int> widths;
    for (int c = 0; c < head.size(); ++c) {
        // Each column is as wide as its widest cell or header in display columns, so CJK text
        // lines up.
        int w = displayWidth(head[c]);
        for (const QStringList& r : rows)
            w = std::max(w, displayWidth(r[c]));
        widths << w;
    }
    // Prints one row as "| cell | cell |" with each cell padded to its column width.
    auto line = [&](const QStringList& cells) {
        QString out = "|";
        for (int c = 0; c < cells.size(); ++c)
            out += " " + padded(cells[c], widths[c]) + " |";
        std::printf("%s\n", qPrintable(out));
    };
    std::printf("\n");
    line(head);
    QStringList rule;
    for (int w : widths)
        rule << QString(w, '-');
    line(rule);
    for (const QStringList& r : rows)
        line(r);
    std::printf("\ntour: %s; pictures in %s\n",
                all ? "every step seen" : "a step did not show what it should", qPrintable(dir_));
    std::fflush(stdout);
    // True only when there are steps and every one of them was seen.
    return all;
}
