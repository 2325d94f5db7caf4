// Under a real X server with a tray host: the launch puts the status icon into the tray.
#include "FakeLogind.h"
#include "ShellFixture.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>

#include <QSystemTrayIcon>
#include <QWidget>

class TrayTest : public ShellFixture {
protected:
    // The application launched against the local service, as at login.
    AppDelegate& launch() {
        EXPECT_TRUE(service.start());
        service.exportEnv();
        AppDelegate& d = makeDelegate();
        d.applicationDidFinishLaunching();
        settle(500);
        return d;
    }
    LocalService service;
};

TEST_F(TrayTest, LaunchShowsTheStatusIconInTheTray) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // The tray host may take a moment to claim the selection.
    for (int i = 0; i < 50 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) settle(100);
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    AppDelegate& d = launch();
    EXPECT_TRUE(d.statusItem->isVisible());
    EXPECT_FALSE(d.statusItem->icon().isNull());
    EXPECT_EQ(d.statusItem->contextMenu(), d._appMenu);
    // Docked in the tray: only then has the item a place on the screen.
    for (int i = 0; i < 50 && d.statusItem->geometry().isEmpty(); ++i) settle(100);
    EXPECT_FALSE(d.statusItem->geometry().isEmpty());
}

// Start at login races the desktop panel: a tray host that comes after the launch still gets the
// status item (run with TRAY_DELAY).
TEST_F(TrayTest, ATrayHostStartedAfterTheLaunchGetsTheStatusIcon) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the tray host must come later";
    AppDelegate& d = launch();
    EXPECT_EQ(d.statusItem, nullptr);
    // No tray yet: the minimise button leaves the window in the window list.
    d.window->show();
    d.onMinimizeButton();
    EXPECT_TRUE(d.window->isVisible());
    EXPECT_TRUE(d.window->isMinimized());
    for (int i = 0; i < 300 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) settle(100);
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    for (int i = 0; i < 100 && (!d.statusItem || d.statusItem->geometry().isEmpty()); ++i) settle(100);
    ASSERT_NE(d.statusItem, nullptr);
    EXPECT_TRUE(d.statusItem->isVisible());
    EXPECT_FALSE(d.statusItem->geometry().isEmpty());
    EXPECT_EQ(d.statusItem->contextMenu(), d._appMenu);
    // With the status item to bring it back, minimise hides the window.
    d.window->showNormal();
    d.onMinimizeButton();
    EXPECT_FALSE(d.window->isVisible());
}

// Plasma, LXQt, Xfce's plugin and GNOME's AppIndicator extension: no XEmbed tray, a
// StatusNotifierWatcher on the session bus, here one that comes after the launch (run with
// TRAY_DELAY=none).
TEST_F(TrayTest, AStatusNotifierWatcherStartedAfterTheLaunchGetsTheItemItsMenuAndItsColours) {
    FakeStatusWatcher panel;
    ASSERT_TRUE(panel.start());
    AppDelegate& d = launch();
    EXPECT_EQ(d.statusItem, nullptr);
    ASSERT_TRUE(panel.serve());
    for (int i = 0; i < 100 && panel.items().isEmpty(); ++i) settle(100);
    ASSERT_EQ(panel.items().size(), 1);
    EXPECT_EQ(panel.toolTipTitle(), "タブロVPN");

    // The same items, texts and order as the window's status menu.
    const std::vector<FakeStatusWatcher::MenuEntry> exported = panel.menu();
    const QList<QAction*> actions = d._appMenu->actions();
    ASSERT_EQ(exported.size(), static_cast<size_t>(actions.size()));
    for (size_t i = 0; i < exported.size(); ++i) {
        EXPECT_EQ(exported[i].type == "separator", actions[i]->isSeparator()) << i;
        if (!actions[i]->isSeparator()) {
            EXPECT_EQ(exported[i].label, actions[i]->text()) << i;
        }
    }
    EXPECT_EQ(exported[0].label, "ステータス：未接続");
    EXPECT_EQ(exported[8].label, "タブロVPNを終了");
    // An item chosen in the panel's menu runs the window's action.
    QSignalSpy serverList(d.serverSelButton, &QPushButton::clicked);
    ASSERT_TRUE(panel.clickMenuEntry(exported[2].id));
    for (int i = 0; i < 20 && serverList.isEmpty(); ++i) settle(50);
    EXPECT_EQ(serverList.size(), 1);

    // A click on the item pops up the status menu.
    panel.callItem("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {10, 10});
    for (int i = 0; i < 20 && !d._appMenu->isVisible(); ++i) settle(50);
    EXPECT_TRUE(d._appMenu->isVisible());
    d._appMenu->hide();

    // The icon follows the status: grey, then green once connected.
    const QColor grey = panel.iconColour();
    EXPECT_LT(std::abs(grey.red() - grey.green()), 24) << grey.name().toStdString();
    d.updateStatus("接続中");
    settle(200);
    const QColor green = panel.iconColour();
    EXPECT_GT(green.green(), green.red() + 40) << green.name().toStdString();
    EXPECT_EQ(panel.menu()[0].label.left(9), "ステータス：接続中");
    d.updateStatus("未接続");
}
