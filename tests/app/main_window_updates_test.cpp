// The update gate of the window against a real update client and the loopback server: when a
// start may go ahead, retries of failed checks, and which offers are shown when.

#include "MainWindowTestSupport.h"

#include "camera/testing/FakeV4l2Io.h"
#include "common/TestHttpServer.h"
#include "update/UpdateClient.h"
#include "update/UpdateDialog.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

using namespace windowtest;
using qvtest::HttpReply;

namespace {

bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return condition();
}

UpdateInfo offer(const char *version, bool mandatory)
{
    UpdateInfo info;
    info.version = QString::fromLatin1(version);
    info.channel = QStringLiteral("stable");
    info.url = QStringLiteral("https://updates.example/Quorvanta.zip");
    info.size_bytes = 1000;
    info.sha256 = QByteArray(32, '\x11');
    info.signature = QByteArray(64, '\x22');
    info.mandatory = mandatory;
    return info;
}

HttpReply offerReply(const char *version, bool mandatory)
{
    const UpdateInfo info = offer(version, mandatory);
    return HttpReply::json(QJsonDocument(QJsonObject{
                                             {"version", info.version},
                                             {"channel", info.channel},
                                             {"url", info.url},
                                             {"size_bytes", info.size_bytes},
                                             {"sha256", QString(info.sha256.toHex())},
                                             {"signature_hex", QString(info.signature.toHex())},
                                             {"mandatory", mandatory},
                                         })
                               .toJson());
}

HttpReply serverDown()
{
    return HttpReply::json(R"({"detail":"maintenance"})", 503);
}

// Answers every modal box and update dialog the window runs, and notes what it saw: "box <title>"
// or "dialog <version>[ mandatory]". Dialogs are declined, boxes confirmed.
class ModalAnswerer : public QObject
{
public:
    ModalAnswerer()
    {
        connect(&poll, &QTimer::timeout, this, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (auto *dialog = qobject_cast<UpdateDialog *>(modal)) {
                const QString version =
                    dialog->findChild<QLabel *>(QStringLiteral("headerLabel"))->text();
                const bool mandatory =
                    dialog->findChild<QPushButton *>(QStringLiteral("closeAppButton"));
                seen.append(QStringLiteral("dialog ") +
                            version.section(QStringLiteral("Доступна новая версия "), 1)
                                .section(QLatin1Char('<'), 0, 0) +
                            (mandatory ? QStringLiteral(" mandatory") : QString()));
                if (onDialog)
                    std::exchange(onDialog, nullptr)();
                dialog->done(QDialog::Rejected);
            } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                seen.append(QStringLiteral("box ") + box->windowTitle());
                texts.append(box->text());
                if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                    ok->click();
                else
                    box->reject(); // a camera error box: "Закрыть"
            }
        });
        poll.start(5);
    }
    QStringList seen;
    QStringList texts;
    std::function<void()> onDialog; // runs once, while the next dialog is open

private:
    QTimer poll;
};

class UpdateGate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        client = keyedClient(server.url("/").toString());
    }
    void TearDown() override
    {
        window.reset();
        client.reset();
    }
    // A new window and client against the same server.
    void renew()
    {
        TearDown();
        client = keyedClient(server.url("/").toString());
    }
    // A client as in a build with its release key (these tests are built without one).
    static std::unique_ptr<UpdateClient> keyedClient(const QString &serverUrl)
    {
        auto made = std::make_unique<UpdateClient>(serverUrl, nullptr);
        made->setPackagesVerifiable(true);
        return made;
    }
    MainWindowTestAccess &open(int cameras = 0)
    {
        for (int i = 0; i < cameras; ++i)
            rig.cameras->addDevice(
                FakeCameraDeviceList::microscope(QStringLiteral("/dev/video%1").arg(2 * i)));
        MainWindowSeams seams = rig.seams();
        if (nodes)
            seams.v4l2 = nodes;
        seams.utcNow = [this] { return QDateTime::currentDateTimeUtc().addSecs(clockAheadS); };
        window = std::make_unique<MainWindow>(seams);
        access = std::make_unique<MainWindowTestAccess>(*window);
        return *access;
    }
    // Lets the check that is in flight end.
    void finishCheck()
    {
        ASSERT_TRUE(waitUntil([&] { return !client->isCheckInProgress(); }));
        flushEvents();
    }
    CameraManager *camera() const { return window->cameraManagerForTesting(); }

    // Two cameras, so nothing starts by itself; the answer comes a little after the start.
    void startWaitingForTheFirstAnswer(HttpReply answer)
    {
        MainWindowTestAccess &access = open(2);
        answer.delayMs = 50;
        server.enqueue(answer);
        window->attachUpdateClient(client.get());

        access.clickCapture();
        EXPECT_EQ(access.status()->text(), "Проверка обновлений перед запуском...");
        EXPECT_EQ(access.captureButton()->text(), "Проверка...");
        EXPECT_FALSE(access.captureButton()->isEnabled());
        EXPECT_EQ(camera()->state(), CameraState::Idle);
        ASSERT_TRUE(waitUntil([&] { return camera()->isStartingOrActive(); }));
    }

    Rig rig;
    std::shared_ptr<FakeV4l2Io> nodes; // null: no video nodes seen apart from the listed cameras
    qint64 clockAheadS = 0;            // the window's clock against the system's
    qvtest::TestHttpServer server;
    std::unique_ptr<UpdateClient> client;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowTestAccess> access;
    ModalAnswerer answerer;
};

TEST_F(UpdateGate, ScanningIsAllowedByTheLastAnswers)
{
    const struct
    {
        const char *what;
        std::function<HttpReply()> reply; // null: not attached
        bool allowed;
    } cases[] = {
        {"no update client", nullptr, true},
        {"up to date", [] { return HttpReply::noContent(); }, true},
        {"optional offer", [] { return offerReply("0.2.56", false); }, true},
        {"mandatory offer", [] { return offerReply("0.2.56", true); }, false},
        {"every check failed", serverDown, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        open();
        if (c.reply) {
            server.enqueue(c.reply());
            window->attachUpdateClient(client.get());
            EXPECT_FALSE(window->isScanningAllowed()); // no check has completed yet
            finishCheck();
        }
        EXPECT_EQ(window->isScanningAllowed(), c.allowed);
    }
    EXPECT_EQ(access->status()->text(),
              "Офлайн-режим: сервер обновлений недоступен, работа разрешена.");
}

TEST_F(UpdateGate, AStartBeforeTheFirstAnswerGoesOnWhenItIsUpToDate)
{
    startWaitingForTheFirstAnswer(HttpReply::noContent());
    EXPECT_TRUE(answerer.seen.isEmpty());
}

TEST_F(UpdateGate, AStartBeforeTheFirstAnswerGoesOnOfflineWhenTheServerIsDown)
{
    // The start waits for the start-up check already in flight, which stays silent.
    startWaitingForTheFirstAnswer(serverDown());
    EXPECT_TRUE(answerer.seen.isEmpty());
    EXPECT_TRUE(access->retryTimer()->isActive());
}

// A server that trickles the first answer never lets Qt's transfer time-out fire; the check's
// own deadline ends it, and the start that waited goes on offline.
TEST_F(UpdateGate, AStartWaitingForATrickledFirstAnswerGoesOnOfflineAtTheDeadline)
{
    const struct
    {
        const char *what;
        int trickleFrom; // bytes of the reply sent at once
    } cases[] = {{"the head trickles", 0}, {"the body trickles", 300}};
    qint64 now = 0; // the clients' clock, outliving each of them
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        client->setClock([&now] { return now; });
        MainWindowTestAccess &view = open(2);
        HttpReply trickled = HttpReply::json(QByteArray(100000, ' ') + "{}");
        trickled.trickleMs = 20;
        trickled.trickleFrom = c.trickleFrom;
        server.enqueue(trickled);
        const int requestsBefore = server.requestCount();
        window->attachUpdateClient(client.get());
        ASSERT_TRUE(server.waitForRequests(requestsBefore + 1));

        view.clickCapture();
        EXPECT_EQ(view.status()->text(), "Проверка обновлений перед запуском...");
        EXPECT_FALSE(window->isScanningAllowed());
        EXPECT_EQ(camera()->state(), CameraState::Idle);

        now += 30000;
        ASSERT_TRUE(waitUntil([&] { return camera()->isStartingOrActive(); }, 5000));
        EXPECT_TRUE(window->isScanningAllowed());
        EXPECT_TRUE(answerer.seen.isEmpty()); // the start-up check stays silent
        server.closeConnections();
    }
}

TEST_F(UpdateGate, FailedChecksAreRetriedFourTimesThenNoMore)
{
    server.setFallback(serverDown());
    MainWindowTestAccess &view = open();
    window->attachUpdateClient(client.get());
    for (const int delay : {30000, 60000, 120000, 300000}) {
        finishCheck();
        ASSERT_TRUE(view.retryTimer()->isActive());
        EXPECT_EQ(view.retryTimer()->interval(), delay);
        view.retryTimer()->stop();
        view.fireRetry();
    }
    finishCheck();
    EXPECT_FALSE(view.retryTimer()->isActive());
    EXPECT_EQ(view.retryCount(), 4);
    EXPECT_EQ(server.requestCount(), 5);

    window->close();
    EXPECT_EQ(view.retryCount(), 0);
}

// After failed checks only, a start goes on offline and checks again silently, but only when the
// last check ended a minute or more ago.
TEST_F(UpdateGate, AStartAfterAFailedCheckChecksAgainSilentlyOnceAMinuteHasPassed)
{
    server.setFallback(serverDown());
    MainWindowTestAccess &view = open(2);
    window->attachUpdateClient(client.get());
    finishCheck();
    const struct
    {
        const char *what;
        qint64 secondsLater;
        bool checks;
    } cases[] = {{"at once", 0, false},
                 {"half a minute later", 30, false},
                 {"a minute later", 61, true},
                 {"five minutes later", 300, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        view.retryTimer()->stop();
        clockAheadS = c.secondsLater;
        const int requests = server.requestCount();
        view.clickCapture();
        EXPECT_TRUE(camera()->isStartingOrActive());
        EXPECT_EQ(client->isCheckInProgress(), c.checks);
        finishCheck();
        EXPECT_EQ(server.requestCount(), requests + (c.checks ? 1 : 0));
        view.clickCapture();
        flushEvents();
        ASSERT_FALSE(camera()->isStartingOrActive());
    }
    EXPECT_TRUE(answerer.seen.isEmpty()) << answerer.seen.join(u'\n').toStdString();
}

TEST_F(UpdateGate, ADeclinedOptionalOfferComesBackOnlyWhenAskedFor)
{
    server.setFallback(offerReply("0.2.56", false));
    MainWindowTestAccess &view = open();
    window->attachUpdateClient(client.get());
    ASSERT_TRUE(waitUntil([&] { return view.optionalOfferDeclined(); }));
    EXPECT_EQ(answerer.seen, QStringList{"dialog 0.2.56"});

    client->checkNow(true); // the periodic check
    finishCheck();
    EXPECT_EQ(answerer.seen.size(), 1);

    view.checkUpdatesFromMenu();
    EXPECT_EQ(view.status()->text(), "Проверка обновлений...");
    ASSERT_TRUE(waitUntil([&] { return answerer.seen.size() == 2; }));
    EXPECT_EQ(answerer.seen.last(), "dialog 0.2.56");
    EXPECT_TRUE(view.optionalOfferDeclined()); // never cleared
}

// A check asked for from the menu that fails says why in a box and gives the status line back;
// a build without an update server says so, without sending the operator to the network.
TEST_F(UpdateGate, AFailedManualCheckExplainsItselfAndGivesTheStatusLineBack)
{
    const struct
    {
        const char *what;
        bool withServer;
        bool withKey;
        std::function<HttpReply()> reply;
        QString message;
        bool networkHints;
    } cases[] = {
        {"no server in this build", false, true, serverDown,
         "В этой сборке программы не настроен сервер обновлений.", false},
        {"the server is down", true, true, serverDown, "Не удалось проверить обновления: ", true},
        {"the connection dropped", true, true,
         [] {
             HttpReply dropped;
             dropped.dropConnection = true;
             return dropped;
         },
         "Не удалось проверить обновления: Сервер отклонил или разорвал соединение.", true},
        // Not even a mandatory offer: no package could pass verification in this build.
        {"no release key in this build", true, false, [] { return offerReply("0.2.56", true); },
         "В этой сборке программы нет ключа для проверки подписи обновлений.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        server.setFallback(c.reply());
        client = std::make_unique<UpdateClient>(
            c.withServer ? server.url("/").toString() : QString(), nullptr);
        client->setPackagesVerifiable(c.withKey);
        MainWindowTestAccess &view = open();
        window->attachUpdateClient(client.get()); // the silent check fails too
        finishCheck();
        const QString before = view.status()->text();
        const qsizetype boxes = answerer.seen.size();

        view.checkUpdatesFromMenu();
        ASSERT_TRUE(waitUntil([&] { return answerer.seen.size() > boxes; }));
        finishCheck();
        EXPECT_EQ(answerer.seen.last(), "box Обновления");
        EXPECT_TRUE(answerer.texts.last().contains(c.message))
            << answerer.texts.last().toStdString();
        EXPECT_EQ(answerer.texts.last().contains("интернет"), c.networkHints)
            << answerer.texts.last().toStdString();
        EXPECT_FALSE(answerer.texts.last().section(u'\n', 0, 0).endsWith(".."))
            << answerer.texts.last().toStdString();
        EXPECT_EQ(view.status()->text(), before);
        EXPECT_FALSE(answerer.seen.join(' ').contains("dialog"))
            << answerer.seen.join(", ").toStdString();
        EXPECT_TRUE(window->isScanningAllowed());
    }
}

// A camera problem on the status line outlives the silent checks, at start-up and on the retry
// after a refused start; a build without a server never calls the server unreachable.
TEST_F(UpdateGate, TheStatusLineKeepsACameraProblemThroughTheSilentChecks)
{
    const QString refusedNode = QStringLiteral("Нет прав на доступ к камере: /dev/video0");
    const struct
    {
        const char *what;
        bool withServer;
        bool nodeRefused;  // no camera listed, its node refused to this user
        bool startRefused; // two cameras listed, the start of one refused
        QString status;
    } cases[] = {
        {"refused node, the server down", true, true, false, refusedNode},
        {"refused node, no server in this build", false, true, false, refusedNode},
        {"refused start, the retry fails", true, false, true, "Нет прав на доступ к камере"},
        {"refused start, no server in this build", false, false, true,
         "Нет прав на доступ к камере"},
        {"cameras found, no server in this build", false, false, false, "Найдено камер: 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        rig = Rig();
        nodes.reset();
        if (c.nodeRefused) {
            nodes = std::make_shared<FakeV4l2Io>();
            FakeV4l2Io::Node node = FakeV4l2Io::uvcMicroscope(QStringLiteral("USB Microscope"));
            node.openErrno = EACCES;
            nodes->nodes.insert(QStringLiteral("/dev/video0"), node);
        }
        server.setFallback(serverDown());
        client = keyedClient(c.withServer ? server.url("/").toString() : QString());
        MainWindowTestAccess &view = open(c.nodeRefused ? 0 : 2);
        if (c.startRefused) {
            CameraErrorInfo refused;
            refused.kind = int(CameraErrorKind::AccessBlockedOrDenied);
            refused.message = QStringLiteral("Не удалось запустить камеру");
            emit camera()->cameraErrorDetailed(refused);
            ASSERT_TRUE(waitUntil([&] { return answerer.seen.size() > 0; })); // its box
        }
        window->attachUpdateClient(client.get()); // the start-up check
        finishCheck();
        client->checkNow(true); // a retry's
        finishCheck();
        EXPECT_EQ(view.status()->text(), c.status);
        answerer.seen.clear();
    }
}

TEST_F(UpdateGate, AMandatoryOfferReplacesAWaitingOptionalOneAndKeepsItsFlags)
{
    MainWindowTestAccess &view = open();
    view.storePending(offer("0.2.56", false), true, false);
    view.storePending(offer("0.2.57", true), false, true);
    EXPECT_EQ(view.pendingOffer()->version, "0.2.57");
    EXPECT_TRUE(view.pendingUserInitiated());
    EXPECT_TRUE(view.pendingStartAfter());
    view.storePending(offer("0.2.58", false), false, false);
    EXPECT_EQ(view.pendingOffer()->version, "0.2.57");
    EXPECT_TRUE(view.pendingOffer()->mandatory);
}

TEST_F(UpdateGate, AMandatoryOfferDuringAnOptionalDialogFollowsIt)
{
    server.enqueue(offerReply("0.2.56", false));
    MainWindowTestAccess &view = open();
    answerer.onDialog = [this] { emit client->updateAvailable(offer("0.2.57", true)); };
    window->attachUpdateClient(client.get());
    ASSERT_TRUE(waitUntil([&] { return answerer.seen.size() == 2; }));
    EXPECT_EQ(answerer.seen, (QStringList{"dialog 0.2.56", "dialog 0.2.57 mandatory"}));
    EXPECT_TRUE(view.optionalOfferDeclined());
    EXPECT_TRUE(view.mandatoryUpdatePending());
}

TEST_F(UpdateGate, AMandatoryOfferStopsScanningAndLocksTheControls)
{
    MainWindowTestAccess &view = open(2);
    server.enqueue(HttpReply::noContent());
    window->attachUpdateClient(client.get());
    finishCheck();
    view.clickCapture();
    ASSERT_TRUE(camera()->isStartingOrActive());

    server.enqueue(offerReply("0.2.56", true));
    client->checkNow(true);
    ASSERT_TRUE(waitUntil([&] { return answerer.seen.size() == 1; }));
    EXPECT_EQ(answerer.seen.first(), "dialog 0.2.56 mandatory");
    EXPECT_FALSE(camera()->isStartingOrActive());
    EXPECT_FALSE(view.combo()->isEnabled());
    EXPECT_FALSE(view.captureButton()->isEnabled());
    EXPECT_EQ(view.status()->text(), "Требуется обязательное обновление");

    // A start asked for anyway explains itself and offers the update again.
    QMetaObject::invokeMethod(this->window.get(), "onStartCapture");
    ASSERT_TRUE(waitUntil([&] { return answerer.seen.size() == 3; }));
    EXPECT_EQ(answerer.seen.mid(1), (QStringList{"box Обновление", "dialog 0.2.56 mandatory"}));
    EXPECT_FALSE(camera()->isStartingOrActive());
}

TEST_F(UpdateGate, TheServiceMenuCheckReportsItsOutcome)
{
    MainWindowTestAccess &view = open();
    view.checkUpdatesFromMenu();
    EXPECT_EQ(answerer.seen, QStringList{"box Обновления"});
    EXPECT_EQ(answerer.texts, QStringList{"Модуль обновлений ещё не инициализирован."});

    server.enqueue(HttpReply::noContent());
    server.enqueue(HttpReply::noContent());
    window->attachUpdateClient(client.get());
    finishCheck();
    view.checkUpdatesFromMenu();
    finishCheck();
    EXPECT_EQ(view.status()->text(), "У вас актуальная версия 0.2.55");

    // After a success, a failed asked-for check is explained; a silent one is not.
    server.enqueue(serverDown());
    view.checkUpdatesFromMenu();
    finishCheck();
    server.enqueue(serverDown());
    client->checkNow(true);
    finishCheck();
    EXPECT_EQ(answerer.seen, (QStringList{"box Обновления", "box Обновления"}));
    EXPECT_FALSE(view.retryTimer()->isActive());
}

// The failed check's advice names the program as this platform does.
TEST(UpdateCheckFailureBox, NamesThisPlatformsProgram)
{
#ifdef Q_OS_WIN
    const QString programName = QStringLiteral("Quorvanta.exe");
#else
    const QString programName = QStringLiteral("Quorvanta");
#endif
    for (const bool blocking : {false, true}) {
        const QString hints =
            updateCheckFailureMessage(QStringLiteral("Ошибка сети"), blocking).hints.join('\n');
        EXPECT_TRUE(hints.contains("доступ " + programName + " в сеть")) << hints.toStdString();
        EXPECT_EQ(hints.contains(".exe"), programName.endsWith(".exe")) << hints.toStdString();
    }
}

} // namespace
