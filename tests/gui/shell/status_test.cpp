// Status words, connected time, region display and banner geometry on the main window.
#include "ShellFixture.h"

#include "app/account/UserLoginWindow.h"
#include "app/catalogue/ServerListTableView.h"
#include "app/connection/ConnectionWindow.h"
#include "app/service/Constants.h"
#include "platform/qt/Frames.h"
#include "platform/qt/Workspace.h"

#include <QTimer>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>

// Each test gets a fresh delegate, and autoConnectCount is reset before and after, since it is
// static and its value changes the connecting text of later tests.
class StatusTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        makeDelegate();
        Constants::autoConnectCount = -1;
    }
    void TearDown() override {
        Constants::autoConnectCount = -1;
        ShellFixture::TearDown();
    }
    AppDelegate& d() { return *delegate; }
    QList<QAction*> menu() { return d()._appMenu->actions(); }
    // The launch's own status item and menu, without the downloads.
    void buildMenu() { d().buildStatusItem(); }
};

// Menu index 0 carries the status line; items 2 and 4 are disabled while connected and item 6
// stays enabled.
TEST_F(StatusTest, EachStatusWordSetsStateColourMenuAndButtons) {
    buildMenu();
    d().region->setText("日本");

    d().updateStatus("接続中");
    EXPECT_EQ(d()._vpnStatus, TAVROVPNStatus::connected);
    EXPECT_EQ(d().statusText->text(), "接続中");
    EXPECT_TRUE(d().statusTextBackground->styleSheet().contains("rgb(118, 197, 0)"));
    EXPECT_EQ(menu()[0]->text(), "ステータス：接続中（日本）");
    EXPECT_FALSE(menu()[2]->isEnabled());
    EXPECT_FALSE(menu()[4]->isEnabled());
    EXPECT_TRUE(menu()[6]->isEnabled());

    // With autoConnectCount 2 the connecting word gains the suffix "2/3"; with 0 it is shown bare.
    Constants::autoConnectCount = 2;
    d().updateStatus("接続中...");
    EXPECT_EQ(d()._vpnStatus, TAVROVPNStatus::connecting);
    EXPECT_EQ(d().statusText->text(), "接続中...2/3");
    EXPECT_TRUE(d().statusTextBackground->styleSheet().contains("rgb(255, 155, 0)"));
    // Only the connected state puts the region in parentheses; while connecting, the menu still
    // reads 未接続.
    EXPECT_EQ(menu()[0]->text(), "ステータス：未接続");
    EXPECT_TRUE(menu()[2]->isEnabled());
    EXPECT_TRUE(menu()[4]->isEnabled());

    Constants::autoConnectCount = 0;
    d().updateStatus("接続中...");
    EXPECT_EQ(d().statusText->text(), "接続中...");

    // Disabling the server button first proves that 未接続 is what enables it again.
    d().serverSelButton->setEnabled(false);
    d().updateStatus("未接続");
    EXPECT_EQ(d()._vpnStatus, TAVROVPNStatus::disconnected);
    EXPECT_TRUE(d().serverSelButton->isEnabled());
    EXPECT_TRUE(d().statusTextBackground->styleSheet().contains("rgb(187, 187, 187)"));

    // A word outside the known set is displayed unchanged but still leaves the state disconnected
    // and the menu enabled.
    d().updateStatus("接続中");
    d().updateStatus("切断されました");
    EXPECT_EQ(d().statusText->text(), "切断されました") << "an unknown word is shown unchanged";
    EXPECT_EQ(d()._vpnStatus, TAVROVPNStatus::disconnected);
    EXPECT_TRUE(menu()[2]->isEnabled());
}

// While connected the item loses its action, so forcing the state back to disconnected does not
// let a trigger reach the server button; only a real 未接続 restores the action.
TEST_F(StatusTest, MenuActionsAreRemovedWhileConnectedAndRestoredAfter) {
    buildMenu();
    d().updateStatus("接続中");
    d()._vpnStatus = TAVROVPNStatus::disconnected; // even if the state were wrong, the item has no action
    int clicks = 0;
    QObject::connect(d().serverSelButton, &QPushButton::clicked, [&] { ++clicks; });
    menu()[2]->trigger();
    EXPECT_EQ(clicks, 0);
    d().updateStatus("未接続");
    menu()[2]->trigger();
    EXPECT_EQ(clicks, 1);
}

// Only raw values inside the enumeration convert: 2 gives connected, while 3 and -1 give an empty
// optional.
TEST_F(StatusTest, RawStatusValuesOutsideTheEnumerationGiveNothing) {
    EXPECT_EQ(makeTAVROVPNStatus(2), TAVROVPNStatus::connected);
    EXPECT_FALSE(makeTAVROVPNStatus(3).has_value());
    EXPECT_FALSE(makeTAVROVPNStatus(-1).has_value());
}

// 3725900 ms is 3725.9 s, i.e. 1 h 2 min 5 s with the fraction dropped, so "01:02:05"; hours
// neither wrap at 24 nor stop at two digits, so 100 h 61 s reads "100:01:01".
TEST_F(StatusTest, ConnectedTimeIsHoursMinutesSeconds) {
    d()._connectedDate = QDateTime::currentDateTime().addMSecs(-3725900);
    d().timerUpdate();
    EXPECT_EQ(d().connectedTimeText->text(), "01:02:05");
    d()._connectedDate = QDateTime::currentDateTime().addSecs(-(100 * 3600 + 61));
    d().timerUpdate();
    EXPECT_EQ(d().connectedTimeText->text(), "100:01:01");

    // Starting makes a 1000 ms timer; stopping nulls the pointer and clears the start date.
    d().startConnectedTimer();
    ASSERT_NE(d()._updateTimeTimer, nullptr);
    EXPECT_EQ(d()._updateTimeTimer->interval(), 1000);
    d().stopConnectedTimer();
    EXPECT_EQ(d()._updateTimeTimer, nullptr);
    EXPECT_FALSE(d()._connectedDate.has_value());
}

// The name's x position depends on the region: 90 for インドネシア, 102 for a name absent from the flag
// table, which still gets a blank flag rather than none. Both names and numbers are saved to the
// defaults.
TEST_F(StatusTest, RegionDisplayStoresThePreferenceAndPlacesTheName) {
    RegionInfo indonesia{"インドネシア", "7", 7};
    d().updateRegionDisp(indonesia);
    EXPECT_EQ(d().region->text(), "インドネシア");
    EXPECT_EQ(d().region->x(), 90);
    EXPECT_EQ(platform::Defaults::standard().string("Region"), "インドネシア");
    EXPECT_EQ(platform::Defaults::standard().string("regionNumber"), "7");

    RegionInfo unknown{"モンゴル", "8", 8};
    d().updateRegionDisp(unknown);
    EXPECT_EQ(d().region->x(), 102);
    EXPECT_FALSE(d().regFlagImage->pixmap().isNull()) << "the blank flag for names outside the table";
}

// A saved region that the parsed list no longer contains falls back to the first parsed region,
// here 台湾 with number "0".
TEST_F(StatusTest, MissingSavedRegionFallsBackToTheFirstRegion) {
    ASSERT_TRUE(extParser.parseData(R"(<L><Region Region="台湾" No="0"/><Region Region="日本" No="1"/>
        <Server Server="a" Region="0" Port="1" Status="0" Type=""/></L>)"));
    platform::Defaults::standard().setString("Region", "削除された地域");
    d().onXmlParseFinished();
    EXPECT_EQ(d().region->text(), "台湾");
    EXPECT_EQ(platform::Defaults::standard().string("regionNumber"), "0");
}

// Showing and then hiding the update banner first reaches the hidden state the launch leaves, so
// the baseline height and frames are measured with no banner visible. frameBL measures from the
// bottom-left, so moving up means a larger y.
TEST_F(StatusTest, BannersMoveTheRegionRowUpWithoutAccumulating) {
    d().window->show();
    settle(50);
    d().showUpdateButton(true, false); // built hidden, as the launch leaves it
    d().showUpdateButton(false, false);
    d().showUpdateButton(true, false);
    d().messageWall->hide();
    const int h0 = d().window->height();
    d().adjustUIElementsPosition();
    const QRect flag0 = frames::frameBL(d().regFlagImage);
    const QRect sel0 = frames::frameBL(d().serverSelButton);

    // Each visible banner adds 40 px of height and lifts the region row by 40; the update banner
    // takes the bottom 340×40 strip.
    d().showUpdateButton(false, false);
    EXPECT_EQ(d().window->height(), h0 + 40);
    EXPECT_EQ(frames::frameBL(d().updateColorWall), QRect(0, 0, 340, 40));
    EXPECT_EQ(frames::frameBL(d().regFlagImage).y(), flag0.y() + 40);
    EXPECT_EQ(frames::frameBL(d().serverSelButton).y(), sel0.y() + 40);

    d().showMessageButton(false, "お知らせ");
    EXPECT_EQ(d().window->height(), h0 + 80);
    EXPECT_EQ(frames::frameBL(d().regFlagImage).y(), flag0.y() + 80);
    EXPECT_EQ(d().buttonMessage->text(), "お知らせ:お知らせ");

    // Positions are computed from the saved original frames rather than the current ones, so
    // calling this again leaves the offset at 80.
    d().adjustUIElementsPosition();
    d().adjustUIElementsPosition();
    EXPECT_EQ(frames::frameBL(d().serverSelButton).y(), sel0.y() + 80) << "repeated calls never accumulate";

    // Hiding the message banner removes its 40 px once; the second hide changes nothing.
    d().showMessageButton(true, QString());
    d().showMessageButton(true, QString()); // already hidden: nothing more
    EXPECT_EQ(d().window->height(), h0 + 40);
    EXPECT_EQ(frames::frameBL(d().regFlagImage).y(), flag0.y() + 40);
}

// Answer 0 (いいえ) opens nothing and answer 1 (はい) opens the download URL; both questions are
// recorded, with the title and buttons checked on the first. The URL hook is cleared at the end so
// later tests use the real opener.
TEST_F(StatusTest, UpdateButtonAsksBeforeOpeningTheDownloadPage) {
    QStringList opened;
    workspace::setOpenURLHook([&](const QString& u) {
        opened << u;
        return true;
    });
    extUpdateXmlParser._downloadUrl = "https://example.test/dl";
    alerts.answers = {0};
    d().updateButtonTapped();
    EXPECT_TRUE(opened.isEmpty());
    alerts.answers = {1};
    d().updateButtonTapped();
    EXPECT_EQ(opened, QStringList{"https://example.test/dl"});
    ASSERT_EQ(alerts.shown.size(), 2);
    EXPECT_EQ(alerts.shown[0].messageText, "タブロブラウザ");
    EXPECT_EQ(alerts.shown[0].buttons, (QStringList{"いいえ", "はい"}));
    workspace::setOpenURLHook({});
}

// What the service sends is data: markup in a region name or a notice is shown as written, and the
// pages the update file names open only over https.
TEST_F(StatusTest, ServiceTextsAreShownAsWrittenAndItsPagesOpenOnlyOverHttps) {
    // Markup in service text must stay literal: the labels use plain text, and the menu doubles
    // "&" because a single one marks a shortcut.
    buildMenu();
    const RegionInfo region{"<img src=\"" + home + "/x.png\"><b>日本</b>&Co", "0", 0};
    d().updateRegionDisp(region);
    for (QLabel* label : {d().region, d().ipaddrText, d().protcolText, d().statusText})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    d().updateStatus("接続中"); // a single "&" in the menu would mark a shortcut
    EXPECT_EQ(menu()[0]->text().toStdString(),
              "ステータス：接続中（<img src=\"" + home + "/x.png\"><b>日本</b>&&Co）");
    // noticeBody escapes "<", ">" and "&" only when the notification server reads markup;
    // otherwise the text passes unchanged.
    EXPECT_EQ(AppDelegate::noticeBody("<b>A</b>&B", true), "&lt;b&gt;A&lt;/b&gt;&amp;B");
    EXPECT_EQ(AppDelegate::noticeBody("<b>A</b>&B", false), "<b>A</b>&B");
    d().showMessageButton(false, "<u>保守</u>&予定");
    EXPECT_EQ(d().buttonMessage->text().toStdString(), "お知らせ:<u>保守</u>&&予定");

    // The same region name in the selection list's cell must also be shown as plain text.
    PexXmlParser::_regionInfos["0"] = region;
    d().connectionWindow->onServerSelButton();
    QWidget* cell = d().connectionWindow->selServerTableView->cellWidget(0, 1);
    QLabel* listed = cell ? cell->findChild<QLabel*>() : nullptr;
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->textFormat(), Qt::PlainText);

    QStringList opened;
    workspace::setOpenURLHook([&](const QString& u) {
        opened << u;
        return true;
    });
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "http://example.test/n",
                            "https:///n", "https://example.test/n"}) {
        extUpdateXmlParser._messageUrl = url;
        d().messageButtonTapped();
        extUpdateXmlParser._downloadUrl = url;
        alerts.answers = {1};
        d().updateButtonTapped();
    }
    workspace::setOpenURLHook({});
    EXPECT_EQ(opened.join(' ').toStdString(), "https://example.test/n https://example.test/n");
}

// The login's hand-over: the main window replaces the login window, and "ConnectStartAuto" clicks
// the connect button once — never a second time (the button toggles) and never over a running tunnel.
TEST_F(StatusTest, LoginHandOverShowsTheMainWindowAndAutoConnectsOnlyFromIdle) {
    // The button's own handlers are detached so that a click is only counted and starts no
    // connection.
    QObject::disconnect(d().connectButton, &QAbstractButton::clicked, nullptr, nullptr);
    struct Case {
        const char* name;
        int autoConnect;
        TAVROVPNStatus status;
        int handOvers;
        int clicks;
    };
    // Two hand-overs still give one click, since the button toggles; an already connected tunnel
    // gets no click at all.
    const Case cases[] = {
        {"auto-connect on", 1, TAVROVPNStatus::disconnected, 1, 1},
        {"auto-connect off", 0, TAVROVPNStatus::disconnected, 1, 0},
        {"second success (double press)", 1, TAVROVPNStatus::disconnected, 2, 1},
        {"logged in again while connected", 1, TAVROVPNStatus::connected, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Defaults::standard().setInteger("ConnectStartAuto", c.autoConnect);
        // Every case resets the login flag, the status and the login window, so nothing carries
        // over from the previous case.
        d().isLoggin = false;
        d()._vpnStatus = c.status;
        d().window->hide();
        delete d().loginWindow;
        d().loginWindow = new UserLoginWindow(&d());
        d().loginWindow->show();
        QSignalSpy clicks(d().connectButton, &QAbstractButton::clicked);
        for (int i = 0; i < c.handOvers; ++i)
            d().logInSucceeded();
        EXPECT_TRUE(d().isLoggin);
        EXPECT_FALSE(d().loginWindow->isVisible());
        EXPECT_TRUE(d().window->isVisible());
        EXPECT_EQ(clicks.count(), c.clicks);
    }
    // The last case left the status connected; the delegate ends disconnected.
    d()._vpnStatus = TAVROVPNStatus::disconnected;
}
