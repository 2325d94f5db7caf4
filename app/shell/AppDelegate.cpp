/*
 * Creates and drives the application's main window, its tray item and menu, and the launch
 * sequence. The constructor builds the frameless window from the generated form and makes the
 * first delegate the global one, registering it as connection host and account host as well.
 * applicationDidFinishLaunching then runs the numbered launch steps in order: window dressing,
 * tray item, helper check, default preferences, working folder, server list, login window,
 * protocol display, system VPN service, banners and update file. The helper check and the server
 * list can each end the launch early. Afterwards, updateStatus, updateRegionDisp and the timer
 * methods refresh the display, and the update parser's callbacks show or hide two bands at the
 * window's bottom, above which adjustUIElementsPosition lifts the region row.
 */
#include "app/shell/AppDelegate.h"

#include "app/account/SBAuth.h"
#include "app/account/UserLoginWindow.h"
#include "app/catalogue/PexXmlParser.h"
#include "app/common/FileUtil.h"
#include "app/common/PreferenceKeys.h"
#include "app/common/SettingUtil.h"
#include "app/connection/ConnectionWindow.h"
#include "app/connection/SystemService.h"
#include "app/service/Constants.h"
#include "app/service/FileDownloader.h"
#include "app/shell/SettingsMenuVC.h"
#include "app/shell/UpdateXmlParser.h"
#include "app/shell/WorkingFolder.h"
#include "app/shell/util.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Task.h"
#include "platform/qt/AlertPresenter.h"
#include "platform/qt/DesktopNotifications.h"
#include "platform/qt/Dispatch.h"
#include "platform/qt/Frames.h"
#include "platform/qt/Images.h"
#include "platform/qt/StatusArea.h"
#include "platform/qt/Workspace.h"
#include "ui_MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#ifndef TAVROVPN_VERSION
// Used by shortVersionString for the version label and as the name of the marker file in the
// working folder, when the build defines no version.
#define TAVROVPN_VERSION "0.0.0"
#endif

namespace {

// Set through setTheApplication. The constructor sets it only while it is null, and the destructor
// clears it only when it points at that same delegate.
AppDelegate* g_delegate = nullptr;

constexpr int kBannerHeight = 40;
constexpr const char* kStatusDisconnected = "未接続";
// The connecting text differs from the connected text only by its trailing dots. updateStatus
// compares whole strings, so the two must stay distinct.
constexpr const char* kStatusConnecting = "接続中...";
constexpr const char* kStatusConnected = "接続中";

// Sets the colour through a style sheet that also removes the border. Each call replaces any style
// sheet the widget had before.
void setBackground(QWidget* w, int r, int g, int b) {
    w->setAutoFillBackground(true);
    w->setStyleSheet(QString("background-color: rgb(%1, %2, %3); border: none;").arg(r).arg(g).arg(b));
}

// Also replaces the button's whole style sheet, so it is reapplied after any other style change.
void setLinkTitle(QPushButton* b, const QString& color) {
    b->setStyleSheet(
        QString("QPushButton { text-align: left; border: none; background: transparent; color: %1; "
                "text-decoration: underline; }")
            .arg(color));
}

// A title shown as written: a single "&" in a menu item or button would mark a shortcut.
QString literalTitle(QString text) {
    // "A&B" becomes "A&&B", which a menu item or button displays as "A&B" with no shortcut.
    return text.replace('&', QStringLiteral("&&"));
}

// Pages the update file names open only over https: a file:, smb: or script address from the
// service would reach local files or other handlers.
void openServicePage(const std::string& url) {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid() || u.scheme() != QStringLiteral("https") || u.host().isEmpty()) {
        platform::logInfo("update file: a page address that is not https is not opened");
        return;
    }
    // The string is passed on exactly as received, not in the re-encoded form of u.
    workspace::openURL(QString::fromStdString(url));
}

// Lets the borderless window be moved by dragging its title band.
class WindowDragFilter : public QObject {
public:
    using QObject::QObject;

protected:
    // Events on a watched object that is not a widget pass through untouched.
    bool eventFilter(QObject* obj, QEvent* ev) override {
        auto* w = qobject_cast<QWidget*>(obj);
        if (!w) return false;
        if (ev->type() == QEvent::MouseButtonPress) {
            auto* me = static_cast<QMouseEvent*>(ev);
            // A Wayland client cannot place its own window: the compositor moves it.
            QWindow* handle = w->window()->windowHandle();
            // On Wayland, a left press hands the move to the compositor and is consumed. If
            // startSystemMove fails, the code falls through to the manual drag below.
            if (me->button() == Qt::LeftButton && handle &&
                QGuiApplication::platformName().startsWith(QStringLiteral("wayland")) && handle->startSystemMove()) {
                dragging_ = false;
                return true;
            }
            // Any other press starts a manual drag: the offset is the pointer's distance from the
            // top-level window's origin, and the press is consumed so the title image never
            // receives it.
            offset_ = me->globalPosition().toPoint() - w->window()->pos();
            dragging_ = true;
            return true;
        }
        // While a drag is active, each move places the window so the pointer keeps the same
        // offset.
        if (ev->type() == QEvent::MouseMove && dragging_) {
            auto* me = static_cast<QMouseEvent*>(ev);
            w->window()->move(me->globalPosition().toPoint() - offset_);
            return true;
        }
        // A release ends the drag but still returns false, so the event continues to the widget.
        if (ev->type() == QEvent::MouseButtonRelease) dragging_ = false;
        return false;
    }

private:
    QPoint offset_;
    bool dragging_ = false;
};

} // namespace

// Off the main thread, g_delegate is read inside a call run on the main thread. That call writes
// the local d, which is read only after mainSync returns.
AppDelegate* theApplication() {
    if (dispatch::isMainThread()) return g_delegate;
    AppDelegate* d = nullptr;
    dispatch::mainSync([&] { d = g_delegate; });
    return d;
}

// Keeps the global, the connection host and the account host pointing at the same delegate;
// passing nullptr clears all three.
void setTheApplication(AppDelegate* delegate) {
    g_delegate = delegate;
    setConnectionHost(delegate);
    setAccountHost(delegate);
}

QString AppDelegate::shortVersionString() {
    return QStringLiteral(TAVROVPN_VERSION);
}

// With markup true, "<b>" becomes "&lt;b&gt;", so a receiver that interprets markup shows the text
// literally; without markup, the text is returned unchanged.
QString AppDelegate::noticeBody(const QString& text, bool markup) {
    return markup ? text.toHtmlEscaped() : text;
}

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    // The menu has no parent, so the destructor deletes it explicitly.
    _appMenu = new QMenu();
    _menuItemConnect = new QAction(this);
    buildMainWindow();
    // The banner views belong to the window from the start and stay hidden until shown.
    updateColorWall = new QWidget(window);
    // The band views are children of the window, so they are destroyed with it.
    buttonUpdate = new QPushButton(updateColorWall);
    messageWall = new QWidget(window);
    buttonMessage = new QPushButton(messageWall);
    updateColorWall->hide();
    messageWall->hide();
    connect(buttonUpdate, &QPushButton::clicked, this, [this] { updateButtonTapped(buttonUpdate); });
    connect(buttonMessage, &QPushButton::clicked, this, [this] { messageButtonTapped(buttonMessage); });
    // Only the first delegate registers itself. A later one still builds its window, but
    // theApplication() keeps returning the first.
    if (!g_delegate) setTheApplication(this);
}

AppDelegate::~AppDelegate() {
    if (g_delegate == this) setTheApplication(nullptr);
    // The parsers' callbacks point at this delegate.
    PexXmlParser::onParseFinished = nullptr;
    UpdateXmlParser::showMessageButton = nullptr;
    UpdateXmlParser::showUpdateButton = nullptr;
    // The login window and both menus have no parent here, so each is deleted explicitly. window
    // is deleted before ui_, whose pointers refer to widgets inside it.
    delete loginWindow;
    delete _appMenu;
    delete configMenu;
    delete window; // owns the outlets and the banner views
    delete ui_;
}

// The main interface file: loads the window and connects the outlets and actions.
void AppDelegate::buildMainWindow() {
    // The fixed width of 340 matches the title image and band widths used below and in the band
    // methods.
    window = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
    ui_ = new Ui::MainWindow;
    ui_->setupUi(window);
    window->setObjectName("mainWindow");
    window->setFixedWidth(340);
    // The form's widgets are copied into plain members for use by the rest of the class; they
    // remain owned by window.
    regFlagImage = ui_->regFlagImage;
    region = ui_->region;
    ipaddrText = ui_->ipaddrText;
    connectedTimeText = ui_->connectedTimeText;
    protcolText = ui_->protcolText;
    statusText = ui_->statusText;
    statusTextBackground = ui_->statusTextBackground;
    versionText = ui_->versionText;
    connectButton = ui_->connectButton;
    serverSelButton = ui_->serverSelButton;
    settingsButton = ui_->settingsButton;
    sbMenu = ui_->sbMenu;
    configMenu = new QMenu();

    // The region row sits at the bottom and moves above the banners.
    frames::anchorBottom(serverSelButton);
    frames::anchorBottom(regFlagImage);
    // The flag and the region name ignore the mouse, so clicks on them reach whatever lies
    // beneath.
    regFlagImage->setAttribute(Qt::WA_TransparentForMouseEvents);
    regFlagImage->setScaledContents(true);
    region->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Region names, the public address and the protocol come from outside: never read as markup.
    for (QLabel* l : {region, ipaddrText, connectedTimeText, protcolText, statusText, versionText})
        l->setTextFormat(Qt::PlainText);

    ui_->titleImage->setPixmap(images::imageNamed("title", QSize(340, 50)));
    // The filter is parented to the title image, so it is destroyed together with it.
    ui_->titleImage->installEventFilter(new WindowDragFilter(ui_->titleImage));
    ui_->minButton->setIcon(images::iconNamed("remove_button"));
    ui_->closeButton->setIcon(images::iconNamed("close_button"));
    settingsButton->setIcon(images::iconNamed("settings_button"));
    for (QPushButton* b : {ui_->minButton, ui_->closeButton, settingsButton, sbMenu})
        b->setIconSize(QSize(20, 20));
    // The icon fills the whole connect button, so the image is the button; updateStatus later
    // swaps it by connection state.
    connectButton->setIconSize(connectButton->size());
    connectButton->setIcon(QIcon(images::imageNamed("connect_button_gray", connectButton->size())));
    connectButton->setStyleSheet("QPushButton { border: none; background: transparent; }");
    serverSelButton->setStyleSheet(
        "QPushButton { border: none; border-top: 1px solid #e0e0e0; background: #fafafa; }"
        "QPushButton:hover { background: #f0f0f0; }");
    statusText->setStyleSheet("color: white; font-size: 17px; font-weight: bold; background: transparent;");
    QFont small = versionText->font();
    small.setPointSize(9);
    versionText->setFont(small);
    versionText->setStyleSheet("color: #888888;");
    for (QLabel* l : {ui_->protcolCaption, ui_->ipaddrCaption, ui_->connectedTimeCaption})
        l->setStyleSheet("color: #666666;");
    region->setStyleSheet("font-size: 15px; color: black;");
    setBackground(statusTextBackground, 187, 187, 187);

    connect(ui_->closeButton, &QPushButton::clicked, this, [this] { onCloseButton(ui_->closeButton); });
    connect(ui_->minButton, &QPushButton::clicked, this, [this] { onMinimizeButton(ui_->minButton); });
    connect(settingsButton, &QPushButton::clicked, this, [this] { onSettingsButton(settingsButton); });
    connect(sbMenu, &QPushButton::clicked, this, [this] { statusitemaction(sbMenu); });

    connectionWindow = new ConnectionWindow(this, this);
    settingsController = new SettingsMenuViewController(this);
    settingsMenuVC = settingsController;
    // The settings menu is filled only after the settings controller exists.
    settingsController->populateConfigMenu(configMenu);
}

// The name is remembered so that a tray item created later by showStatusItem starts with the
// current icon. statusItem stays null until then, while sbMenu in the window always receives the
// icon.
void AppDelegate::applyStatusIcon(const QString& name) {
    statusIconName_ = name;
    const QIcon icon(images::imageNamed(name, QSize(16, 16)));
    if (statusItem) statusItem->setIcon(icon);
    sbMenu->setIcon(icon);
}

void AppDelegate::buildStatusItem() {
    applyStatusIcon("grey-16");
    buildStatusMenu();
    // With a tray host present, the item appears at once. Otherwise a timer polls every
    // kTrayWatchMs, creates the item on the first tick that finds a host, and stops.
    if (statusarea::hostPresent()) {
        showStatusItem();
        return;
    }
    // The first tray item made decides the protocol for the process's life: make it only once a
    // host of either kind is there, so a panel or watcher that starts after login still gets it.
    trayWatch = new QTimer(this);
    trayWatch->setInterval(kTrayWatchMs);
    connect(trayWatch, &QTimer::timeout, this, [this] {
        if (!statusarea::hostPresent()) return;
        trayWatch->stop();
        showStatusItem();
    });
    trayWatch->start();
}

void AppDelegate::showStatusItem() {
    statusItem = new QSystemTrayIcon(this);
    statusItem->setContextMenu(_appMenu);
    connect(statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // Only a plain activation runs the status action; the context menu opens through
        // setContextMenu.
        if (r == QSystemTrayIcon::Trigger) statusitemaction(statusItem);
    });
    statusItem->setIcon(QIcon(images::imageNamed(statusIconName_, QSize(16, 16))));
    statusItem->setToolTip("タブロVPN");
    statusItem->show();
}

void AppDelegate::buildStatusMenu() {
    struct Item {
        const char* title;
        MenuAction action;
    };
    // QMenu::actions() also lists separators, so these items sit at indices 0, 2, 4, 6 and 8. That
    // makes setMenuItemAction(2, ...) and setMenuItemAction(4, ...) address the server and
    // settings items. The status line has no action but stays enabled.
    const Item items[] = {{"ステータス：未接続", nullptr},
                          {"接続先サーバー", &AppDelegate::server},
                          {"設定", &AppDelegate::config},
                          {"トラブルシューティング（FAQ）", &AppDelegate::faq},
                          {"タブロVPNを終了", &AppDelegate::quit}};
    for (int i = 0; i < 5; ++i) {
        QAction* a = _appMenu->addAction(QString::fromUtf8(items[i].title));
        a->setEnabled(true);
        if (items[i].action) {
            MenuAction act = items[i].action;
            // Calls the member pointer on this delegate, passing the delegate as the sender.
            connect(a, &QAction::triggered, this, [this, act] { (this->*act)(this); });
        }
        // A separator follows each of the first four items, but not the last.
        if (i < 4) _appMenu->addSeparator();
    }
}

void AppDelegate::setMenuItemAction(int index, MenuAction action) {
    const auto actions = _appMenu->actions();
    if (index < 0 || index >= actions.size()) return;
    QAction* a = actions[index];
    // Removes every triggered connection from this action to the delegate before adding one, so
    // repeated calls never stack handlers. A null action leaves the item disabled, and an index
    // outside the list changes nothing.
    disconnect(a, &QAction::triggered, this, nullptr);
    a->setEnabled(action != nullptr);
    if (action) connect(a, &QAction::triggered, this, [this, action] { (this->*action)(this); });
}

// The launch, in its fixed order; each step is one method below.
void AppDelegate::applicationDidFinishLaunching() {
    // 1. A write to a closed socket fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The step numbers in the called methods' comments follow this order. A false return from
    // ensureHelper or downloadServerList skips every later step.
    dressMainWindow();
    buildStatusItem();
    if (!ensureHelper()) return;
    registerDefaults();
    prepareWorkingFolder();
    if (!downloadServerList()) return;
    startLoginSession();
    restoreProtocolDisplay();
    // 17. System VPN service status.
    readCurrentService();
    attachSystemServiceConnection();
    buildUpdateBanner();
    downloadUpdateFile();
    // 22. After the window's layout has settled.
    QMetaObject::invokeMethod(
        this, [this] { adjustUIElementsPosition(); }, Qt::QueuedConnection);
}

// Changes only Window and WindowText; every other role keeps the value it had in the palette
// passed in.
QPalette AppDelegate::lightPalette(QPalette pal) {
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    return pal;
}

void AppDelegate::dressMainWindow() {
    // 2-3. Borderless white window; fixed light colours.
    window->setWindowFlag(Qt::FramelessWindowHint, true);
    window->setAutoFillBackground(true);
    window->setPalette(lightPalette(window->palette()));

    // 4.
    versionText->setText("バージョン：" + shortVersionString());

    // 7.
    ipaddrText->setText("");
    // The time field stays empty until the first tick of the timer started by startConnectedTimer.
    connectedTimeText->setText("");
}

// False when the application ends for want of the helper.
bool AppDelegate::ensureHelper() {
    // 8. Helper check.
    bool noAgent = false;
    // On failure, noAgent selects the message. A missing authentication agent means the helper has
    // to be added by hand; otherwise the user is asked to restart and enter the password.
    if (!InstallHelper("com.norvell.tvapphelper", &noAgent)) {
        // Without an authentication agent no password dialog can ever appear: asking the user to
        // restart and enter the password would only repeat at every launch.
        if (noAgent)
            runAlert("タブロVPN",
                     "タブロVPNアプリをご利用いただくには、ヘルパーツールの追加が必要ですが、パスワードを"
                     "入力する認証エージェントが起動していません。デスクトップ環境からアプリを起動するか、"
                     "ターミナルで「man tavrovpn」を開き、「WITHOUT AN AUTHENTICATION AGENT」の手順で"
                     "ヘルパーツールを追加してください。"
                     "タブロVPNを終了します。",
                     {"OK"});
        else
            runAlert("タブロVPN",
                     "タブロVPNアプリをご利用いただくには、ヘルパーツールの追加が必要です。アプリを再起動し、"
                     "「タブロVPNが変更を加えようとしています」の画面でパスワードを入力してください。",
                     {"はい"});
        // A refused authorisation ends the application without the quit question, also when the
        // helper is installed and only this user's approval was declined.
        requestTermination(false);
        // Returning false stops the launch before any preference or file is written.
        return false;
    }
    return true;
}

void AppDelegate::registerDefaults() {
    // 9. Initial preferences; existing values are never changed.
    platform::Defaults& defaults = platform::Defaults::standard();
    // Only keys with no stored value receive their registered text or integer.
    for (const prefkeys::RegisteredDefault& def : prefkeys::registeredDefaults) {
        if (!defaults.hasObject(def.key)) {
            if (def.type == prefkeys::RegisteredDefault::Type::text)
                defaults.setString(def.key, std::string(def.text));
            else
                defaults.setInteger(def.key, def.integer);
        }
        // The saved account is read between the third and the fourth key.
        if (std::string_view(def.key) == prefkeys::password) {
            // This in-memory account can later be replaced by setAccount from the login window.
            authUsername = QString::fromStdString(defaults.string(prefkeys::username));
            authPassword = QString::fromStdString(defaults.string(prefkeys::password));
        }
    }
}

void AppDelegate::prepareWorkingFolder() {
    namespace fs = std::filesystem;
    // R is the working root, B the application bundle that the initial files are copied from.
    const std::string R = Constants::tvrootPath();
    const std::string B = platform::bundlePath();
    const std::string version = shortVersionString().toStdString();
    auto logCreateError = [](const std::error_code& ec) {
        platform::logInfo("Unable to create directory %s", ec.message().c_str());
    };

    // 10. Root folder, Config and the version marker (one unit).
    if (!platform::fileExists(R)) {
        std::error_code ec;
        // Folder, Config copy and marker form one unit: each step runs only if the earlier ones
        // gave no error, and a failure is logged without undoing what was already made. The whole
        // block runs only while R does not exist.
        createWorkingFolder(R, ec);
        if (!ec) fs::copy(B + "/Contents/Resources/Config/", R + "/Config/", fs::copy_options::recursive, ec);
        if (!ec) {
            const std::string marker = R + "/" + version;
            const std::string tmp = marker + ".tmp";
            // The marker is written to a .tmp file and then renamed, so the marker name appears
            // only with its full content. A stream error after close becomes io_error, and the
            // rename is skipped.
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << version;
            out.close();
            if (!out)
                ec = std::make_error_code(std::errc::io_error);
            else
                fs::rename(tmp, marker, ec);
        }
        if (ec) logCreateError(ec);
    }
    // Runs on every launch, whether or not the folder was just created.
    tightenWorkingFolder(R);

    // 11. OpenVPN folder.
    if (!platform::fileExists(R + "/OpenVPN")) {
        std::error_code ec;
        // Copied only when the folder is missing, so files already there are kept across launches.
        fs::copy(B + "/Contents/Resources/OpenVPN/", R + "/OpenVPN/", fs::copy_options::recursive, ec);
        if (ec) logCreateError(ec);
    }

    // 12. openconnect folder and the encrypted library archive (unpacked once per working folder).
    if (!platform::fileExists(R + "/openconnect")) {
        std::error_code ec;
        fs::copy(B + "/Contents/Resources/openconnect/", R + "/openconnect/", fs::copy_options::recursive,
                 ec);
        if (ec) {
            logCreateError(ec);
        } else {
            const std::string D = R + "/openconnect";
            const std::string E = D + "/libs.tar.enc";
            const std::string T = D + "/libs.tar";
            if (!platform::fileExists(E)) {
                platform::logInfo("libs.tar.enc not found at %s", E.c_str());
            } else {
                // Success is judged only by whether the tar file exists afterwards.
                platform::runProgram("/usr/bin/openssl",
                                     {"enc", "-aes-256-cbc", "-d", "-salt", "-pbkdf2", "-iter", "100000",
                                      "-in", E, "-out", T, "-k", "vebuq527"});
                if (!platform::fileExists(T)) {
                    platform::logInfo("Failed to decrypt libs.tar.enc");
                } else {
                    // Unpacks into the openconnect folder and then removes the tar, leaving the
                    // unpacked files next to the encrypted archive.
                    platform::runProgram("/usr/bin/tar", {"-xf", T, "-C", D});
                    fs::remove(T, ec);
                    platform::logInfo("libs.tar.enc decrypted and extracted successfully");
                }
            }
        }
    }
}

// False when the application ends for want of a server list.
bool AppDelegate::downloadServerList() {
    const std::string R = Constants::tvrootPath();
    platform::Defaults& defaults = platform::Defaults::standard();
    // 13. Server list, with its backup restored when the download fails. An answer that is not a server
    // list (a maintenance page, a file cut short) counts as a failed download: saved, it would have
    // replaced the good list, and the next launch its backup too.
    fileOverwrite(R + "/Config/serverlist.xml", R + "/Config/serverlist.xml.tmp");
    // A TESTSERVERLIST value in the defaults replaces the service's list address.
    const std::string listURL = defaults.stringForKey("TESTSERVERLIST").value_or(Constants::ServerListURL());
    // Set before any parse, so the parse below reports to onXmlParseFinished.
    PexXmlParser::onParseFinished = [this] { onXmlParseFinished(); };
    bool terminated = false;
    // The callback writes the local terminated, which is read after loadFileSync returns.
    FileDownloader::loadFileSync(listURL, [&](const std::string& path,
                                              const std::optional<DownloadError>& error) {
        const bool notAList = !error && !PexXmlParser::isServerList(path);
        if (notAList)
            platform::logInfo("server list: the downloaded file is not a server list; the saved one stays");
        if (error || notAList) {
            fileOverwrite(R + "/Config/serverlist.xml.tmp", R + "/Config/serverlist.xml");
            runAlert("タブロVPN",
                     "インターネット未接続です。インターネット接続を行っていただくか、セキュリティソフトで"
                     "通信制限を解除してください。タブロVPNを終了します。",
                     {"OK"});
            // When terminate() leaves terminationRequested false, the restored list is still
            // parsed and the launch continues with it.
            terminate();
            terminated = terminationRequested;
        } else {
            fileOverwrite(path, R + "/Config/serverlist.xml");
        }
        // Parses the same path in both cases: the new list after a good download, the restored
        // backup after a failure.
        if (!terminated) extParser.parseFile(R + "/Config/serverlist.xml");
    });
    return !terminated;
}

void AppDelegate::startLoginSession() {
    // 14. Login window and the silent login with the saved account. The login window takes its
    // place from the main window's, which needs one by then: centred on its screen, as a new
    // window is, unless it has been placed already.
    if (window && !window->testAttribute(Qt::WA_Moved)) {
        if (const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
            const QRect avail = screen->availableGeometry();
            // Example: an available area of 1920 by 1040 at the origin has its centre at (959,
            // 519), so a 340 by 500 window goes to (789, 269).
            window->move(avail.center() - QPoint(window->width() / 2, window->height() / 2));
        }
    }
    // Deleting any earlier login window first ensures only one exists.
    delete loginWindow;
    loginWindow = new UserLoginWindow(this);
    (new SBAuth())->doLoginSession(true);

    // 15.
    window->hide();
    // The main window stays hidden until logInSucceeded shows it.
    window->setPalette(lightPalette(window->palette()));
}

void AppDelegate::restoreProtocolDisplay() {
    platform::Defaults& defaults = platform::Defaults::standard();
    // 16. Protocol display; a stored "IKEv2" becomes "L2TP".
    QString choice = QString::fromStdString(defaults.string("ProtcolChoice"));
    protcolText->setText(choice);
    // A stored "IKEv2" is also rewritten in the defaults, so from then on the display and the
    // stored choice agree.
    if (choice == "IKEv2") {
        protcolText->setText("L2TP");
        defaults.setString("ProtcolChoice", "L2TP");
    }
    // In automatic mode, the automatic label is shown whatever choice is stored.
    if (isProtcolAuto()) protcolText->setText("自動");
}

void AppDelegate::buildUpdateBanner() {
    // 18-20. Update banner, built hidden.
    buildBanners();
    // buildBanners shows the band 40 high and the window grows by 40. showUpdateButton(true,
    // false) then hides the band and shrinks the window by the same 40, so the window ends at its
    // old height with the band built and hidden.
    frames::setWindowHeightKeepingOrigin(window, window->height() + updateColorWall->height());
    showUpdateButton(true, false);
    // The message band also starts hidden, leaving the window at its original height.
    messageWall->hide();
    buttonMessage->hide();
}

void AppDelegate::downloadUpdateFile() {
    const std::string R = Constants::tvrootPath();
    const std::string version = shortVersionString().toStdString();
    // 21. Update file; its backup is restored silently.
    fileOverwrite(R + "/Config/app_update.xml", R + "/Config/app_update.xml.tmp");
    UpdateXmlParser& updates = extUpdateXmlParser;
    // The version is set before parsing, so the parser has it when reading the file.
    UpdateXmlParser::setCurrentVersion(version);
    // Both callbacks capture this delegate; the destructor resets them.
    UpdateXmlParser::showMessageButton = [this](bool isHidden, const std::string& message) {
        showMessageButton(isHidden, QString::fromStdString(message));
    };
    UpdateXmlParser::showUpdateButton = [this](bool isHidden, bool showMessage, const std::string& title) {
        // The title from the file replaces the band's default text, with any "&" kept literal.
        buttonUpdate->setText(literalTitle(QString::fromStdString(title)));
        showUpdateButton(isHidden, showMessage);
    };
    FileDownloader::loadFileSync(
        Constants::UpdateFileURL(), [&](const std::string& path, const std::optional<DownloadError>& error) {
            // On failure, no alert appears: the previous file is restored and parsed.
            if (error)
                fileOverwrite(R + "/Config/app_update.xml.tmp", R + "/Config/app_update.xml");
            else
                fileOverwrite(path, R + "/Config/app_update.xml");
            updates.parseFile(R + "/Config/app_update.xml");
        });
}

void AppDelegate::buildBanners() {
    setBackground(updateColorWall, 194, 255, 194);
    frames::anchorBottom(updateColorWall);
    // A bottom-left frame at y 0 puts the band along the window's bottom edge.
    frames::setFrameBL(updateColorWall, QRect(0, 0, 340, kBannerHeight));
    buttonUpdate->setGeometry(20, 0, 320, 40);
    buttonUpdate->setFlat(true);
    buttonUpdate->setFocusPolicy(Qt::NoFocus);
    // Default title, replaced through the parser's callback when the update file asks for the
    // band.
    buttonUpdate->setText("v1.0.1.1001にアップデートしてください");
    setLinkTitle(buttonUpdate, "blue");
    updateColorWall->show();
    buttonUpdate->show();
}

// ---- Status display ---------------------------------------------------------------------------

void AppDelegate::updateStatus(const QString& status) {
    // The given text is shown first; the connecting branch may replace it with a retry count.
    statusText->setText(status);
    const auto actions = _appMenu->actions();
    // Exact comparison: any text other than the two known ones falls to the disconnected branch
    // below.
    if (status == kStatusConnected) {
        connectButton->setIcon(QIcon(images::imageNamed("connect_button_green", connectButton->size())));
        setBackground(statusTextBackground, 118, 197, 0);
        _vpnStatus = TAVROVPNStatus::connected;
        if (!actions.isEmpty())
            actions[0]->setText("ステータス：接続中（" + literalTitle(region->text()) + "）");
        applyStatusIcon("green-16");
        // Indices 2 and 4 are the server and settings items. They are disabled while connected,
        // and the early return below keeps them disabled.
        setMenuItemAction(2, nullptr);
        setMenuItemAction(4, nullptr);
        if (QWidget* f = connectButton->window()->focusWidget()) f->clearFocus();
        // The notice goes to the desktop's notification server, tray or not; a tray's balloon is
        // the way only where no server runs.
        const QString notice = "接続に成功しました（" + region->text() + "）";
        QPointer<QSystemTrayIcon> tray = statusItem;
        // The QPointer becomes null if the tray item is deleted during the three seconds. With no
        // tray item at all, tray is null and only a notification server can show the notice.
        QTimer::singleShot(3000, this, [tray, notice] {
            if (desktopnotify::serverPresent())
                desktopnotify::notify("タブロVPN", noticeBody(notice, desktopnotify::serverReadsMarkup()));
            else if (tray && tray->isVisible())
                tray->showMessage("タブロVPN", noticeBody(notice, false), QSystemTrayIcon::Information);
        });
        return;
    }
    if (status == kStatusConnecting) {
        connectButton->setIcon(QIcon(images::imageNamed("connect_button_orange", connectButton->size())));
        setBackground(statusTextBackground, 255, 155, 0);
        _vpnStatus = TAVROVPNStatus::connecting;
        const int n = Constants::autoConnectCount.load();
        // With autoConnectCount at 2, the text becomes the connecting text followed by "2/3"; at 0
        // it stays plain.
        if (n >= 1) statusText->setText(QString("%1%2/3").arg(status).arg(n));
    } else {
        connectButton->setIcon(QIcon(images::imageNamed("connect_button_gray", connectButton->size())));
        setBackground(statusTextBackground, 187, 187, 187);
        _vpnStatus = TAVROVPNStatus::disconnected;
        // Only the disconnected branch re-enables the server selection button.
        serverSelButton->setEnabled(true);
    }
    if (!actions.isEmpty()) actions[0]->setText("ステータス：未接続");
    applyStatusIcon("grey-16");
    // Both the connecting and disconnected states restore the server and settings items to action2
    // and action4.
    setMenuItemAction(2, action2);
    setMenuItemAction(4, action4);
}

void AppDelegate::updateRegionDisp(const RegionInfo& reginfo) {
    platform::Defaults& defaults = platform::Defaults::standard();
    // The region name and number are saved, so the next parse can find the same region.
    defaults.setString("Region", reginfo.Region);
    defaults.setString("regionNumber", reginfo.No);
    const QString name = QString::fromStdString(reginfo.Region);
    region->setText(name);
    regFlagImage->setPixmap(
        images::imageNamed(QString::fromStdString(reginfo.getImage()), regFlagImage->size()));
    // One region name is placed at x 90 and every other at 102, with y unchanged.
    region->move(name == "インドネシア" ? 90 : 102, region->y());
}

void AppDelegate::onXmlParseFinished() {
    std::printf("onXmlParseFinished\n");
    std::fflush(stdout);
    const std::string saved = platform::Defaults::standard().string("Region");
    // The saved region still exists in the new list and is shown as before.
    if (auto info = extParser.getRegionInfo(saved)) {
        updateRegionDisp(*info);
        return;
    }
    // The saved region is gone from the new list: fall back to the first region so the window stays usable.
    const auto& regions = PexXmlParser::_regionInfos;
    // The fallback prefers the key "0", then the first entry in the map's order; an empty map
    // leaves the display unchanged.
    auto first = regions.find("0");
    if (first != regions.end())
        updateRegionDisp(first->second);
    else if (!regions.empty())
        updateRegionDisp(regions.begin()->second);
}

void AppDelegate::adjustUIElementsPosition() {
    // Frames are captured once, on the first call, which at launch comes from buildUpdateBanner
    // after the update band has been hidden again. Later calls always start from these frames, so
    // offsets never accumulate.
    if (!originalFramesSaved) {
        regFlagImageOriginalFrame = frames::frameBL(regFlagImage);
        serverSelButtonOriginalFrame = frames::frameBL(serverSelButton);
        originalFramesSaved = true;
    }
    int totalOffset = 0;
    // isVisibleTo(window) counts a band shown within a window that is itself hidden, as it is
    // during the launch.
    if (messageWall->isVisibleTo(window)) totalOffset += messageWall->height();
    if (updateColorWall->isVisibleTo(window)) totalOffset += updateColorWall->height();
    // Example: with both bands visible the offset is 40 + 40 = 80, which lifts the flag and server
    // button 80 above their original frames.
    frames::setFrameBL(regFlagImage, regFlagImageOriginalFrame.translated(0, totalOffset));
    frames::setFrameBL(serverSelButton, serverSelButtonOriginalFrame.translated(0, totalOffset));
    platform::logInfo("UI要素位置調整: totalOffset=%d, regFlag.y=%d, serverSel.y=%d", totalOffset,
                      frames::frameBL(regFlagImage).y(), frames::frameBL(serverSelButton).y());
}

void AppDelegate::timerUpdate(QTimer*) {
    // Without a connection start time, the display is left as it is.
    if (!_connectedDate) return;
    const double elapsed = _connectedDate->msecsTo(QDateTime::currentDateTime()) / 1000.0;
    const int hours = static_cast<int>(elapsed / 3600);
    // Example: 3725.4 seconds gives hours 1, minutes 62 − 60 = 2 and seconds 3725 − 3720 = 5,
    // displayed as "01:02:05". Past 99 hours the hours field simply widens.
    const int minutes = static_cast<int>(elapsed / 60) - hours * 60;
    const int seconds = static_cast<int>(elapsed) - (hours * 3600 + minutes * 60);
    connectedTimeText->setText(QString::asprintf("%02d:%02d:%02d", hours, minutes, seconds));
}

void AppDelegate::startConnectedTimer() {
    // Stopping first keeps a single running timer and a fresh start time.
    stopConnectedTimer();
    _connectedDate = QDateTime::currentDateTime();
    _updateTimeTimer = new QTimer(this);
    _updateTimeTimer->setInterval(1000);
    connect(_updateTimeTimer, &QTimer::timeout, this, [this] { timerUpdate(_updateTimeTimer); });
    _updateTimeTimer->start();
}

void AppDelegate::stopConnectedTimer() {
    if (!_updateTimeTimer) return;
    _updateTimeTimer->stop();
    // deleteLater rather than delete, so a timer stopped from inside its own timeout handler is
    // not destroyed during that call.
    _updateTimeTimer->deleteLater();
    _updateTimeTimer = nullptr;
    _connectedDate.reset();
}

// ---- Account hand-over ------------------------------------------------------------------------

void AppDelegate::setAccount(const QString& user, const QString& password) {
    // Held in memory only; writing to the defaults is left to the login window.
    authUsername = user;
    authPassword = password;
}

void AppDelegate::showLoginWindow() {
    if (!loginWindow) return;
    loginWindow->show();
    loginWindow->raise();
    loginWindow->activateWindow();
}

void AppDelegate::logInSucceeded() {
    // Captured before the flag is set, so a second success can be told apart from the first.
    const bool wasLoggedIn = isLoggin;
    isLoggin = true;
    if (loginWindow) loginWindow->hide();
    // The main window appears only after a successful login.
    if (window) window->show();
    // The connect button toggles: a second success (a double press of the login button) or a
    // login while a tunnel runs must not stop the connection it means to start.
    if (platform::Defaults::standard().integer("ConnectStartAuto") == 1 && connectButton && !wasLoggedIn &&
        _vpnStatus == TAVROVPNStatus::disconnected)
        connectButton->click();
}

// ---- Update and message banners ---------------------------------------------------------------

void AppDelegate::showUpdateButton(bool isHidden, bool ShowMessage) {
    platform::logInfo("showUpdateButton");
    const int h = updateColorWall->height();
    // Each call grows or shrinks the window by the band's height while keeping the window's
    // origin.
    frames::setWindowHeightKeepingOrigin(window, window->height() + (isHidden ? -h : h));
    buttonUpdate->setVisible(!isHidden);
    updateColorWall->setVisible(!isHidden);
    if (!isHidden) {
        frames::anchorBottom(updateColorWall);
        // When the message band is also shown, the update band sits 40 higher, directly above it.
        frames::setFrameBL(updateColorWall, QRect(0, ShowMessage ? kBannerHeight : 0, 340, kBannerHeight));
        updateColorWall->show();
        updateColorWall->raise();
    }
    setLinkTitle(buttonUpdate, "blue");
    adjustUIElementsPosition();
}

void AppDelegate::showMessageButton(bool isHidden, const QString& message) {
    platform::logInfo("showMessageButton");
    if (isHidden) {
        // An already hidden band returns early, so the window is not shrunk a second time.
        if (messageWall->isHidden()) return;
        frames::setWindowHeightKeepingOrigin(window, window->height() - messageWall->height());
        messageWall->hide();
        buttonMessage->hide();
        adjustUIElementsPosition();
        return;
    }
    frames::anchorBottom(messageWall);
    setBackground(messageWall, 253, 173, 0);
    messageWall->resize(340, kBannerHeight);
    // The window grows first so the band's bottom-left frame is placed in the final geometry.
    frames::setWindowHeightKeepingOrigin(window, window->height() + kBannerHeight);
    frames::setFrameBL(messageWall, QRect(0, 0, 340, kBannerHeight));
    messageWall->show();
    messageWall->raise();
    buttonMessage->setGeometry(15, 0, 315, 40);
    buttonMessage->setFlat(true);
    buttonMessage->setFocusPolicy(Qt::NoFocus);
    // The message keeps any "&" literal behind its fixed prefix.
    buttonMessage->setText("お知らせ:" + literalTitle(message));
    setLinkTitle(buttonMessage, "white");
    buttonMessage->show();
    adjustUIElementsPosition();
}

void AppDelegate::updateButtonTapped(QObject*) {
    const int answer = runAlert("タブロブラウザ",
                                "タブロブラウザのアップデートがあります。\r\nダウンロードURLを表示しますか？",
                                {"いいえ", "はい"});
    // Index 0 is the first button, "No"; any other answer goes on to open the page.
    if (answer == 0) return;
    // Opens a page only when the update file supplied a download address, and only if it passes
    // openServicePage's https check.
    if (const auto& url = extUpdateXmlParser._downloadUrl) openServicePage(*url);
}

void AppDelegate::messageButtonTapped(QObject*) {
    // The same rule applies to the message band's page address.
    if (const auto& url = extUpdateXmlParser._messageUrl) openServicePage(*url);
}
