// A whole scan through the real window over the fake camera and the real decoder, and the
// result page's actions: copy, check page (opened or not), back to scanning.

#include "MainWindowFlowAccess.h"

#include "app/GiisDmdkClient.h"
#include "common/UinSymbol.h"
#include "logging/Redaction.h"
#include "platform/PlatformAdvice.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QUrl>

#include <gtest/gtest.h>

using namespace windowtest;

namespace {

// Sixteen digits, so the scan_end event has to report uinLength 16. The same string is encoded
// into the frame, expected back from the decoder and searched for in the log files.
const QString uin = QStringLiteral("4820013579246801");

// The symbol is drawn from uin itself, so the tests compare the decoded text with what was encoded
// and not with a stored picture.
QImage uinFrame()
{
    return testkit::frameWith(testkit::renderGrid(testkit::encodeSymbol(uin, 16, 16), 8),
                              QSize(1280, 720));
}

// Receives the check page's address instead of a browser.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // Gains one entry per call, so a test can check how often a page was opened as well as its
    // address.
    QList<QUrl> opened;

public slots:
    // Has to stay a slot: setUrlHandler() looks it up at run time by the name "open", so renaming
    // it means changing the string at the registration too.
    void open(const QUrl &url) { opened.append(url); }
};

// The window over the fake microscope with the real decoder (no neural models), started.
class WindowScanFlow : public ::testing::Test
{
protected:
    // Leaves each test with a session already running, and so with one scan_start already logged.
    // The microscope is plugged in before the window is built.
    void SetUp() override
    {
        ASSERT_TRUE(log.ok());
        rig.cameras->addDevice(FakeCameraDeviceList::microscope(firstId));
        MainWindowSeams seams = rig.seams();
        seams.decode = {}; // the real readers
        window = std::make_unique<MainWindow>(seams);
        access = std::make_unique<MainWindowFlowAccess>(*window);
        // The same button starts and stops. Here no session is active, so the click begins one;
        // TwoSessionsInARowEndTheFirstAsRestarted clicks it again to end one.
        MainWindowTestAccess(*window).clickCapture();
        ASSERT_TRUE(window->isSessionActive());
    }

    void TearDown() override
    {
        // The access object refers to the window, so it goes first. Events posted while the window
        // is destroyed are then handled while the rig and the log capture still exist.
        access.reset();
        window.reset();
        flushEvents();
    }

    // Feeds the symbol until the result page shows it.
    void scanUin()
    {
        // Attached before the first frame is pushed, so an early result is not missed.
        QSignalSpy found(window->decoderForTesting(), &BarcodeDecoder::barcodeFound);
        // Stops at the first result. With at most 20 frames and up to 2 s of waiting for each, a
        // decoder that finds nothing fails the test after about 40 s instead of hanging it.
        for (int attempt = 0; attempt < 20 && found.isEmpty(); ++attempt) {
            ASSERT_TRUE(rig.camera()->pushImage(uinFrame()));
            found.wait(2000);
        }
        ASSERT_FALSE(found.isEmpty());
        // Handles what is still queued, so callers can check the page, the status and the log
        // straight away.
        flushEvents();
    }

    // Joins the text of the files under the log directory, subfolders included, so one search
    // covers them together.
    QString readLogText() const
    {
        QString all;
        QDirIterator files(logRoot(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(file.readAll());
        }
        return all;
    }

    QString logRoot() const { return PersistentLogger::logDirectory(); }

    LogCapture log;
    // Declared before the window and therefore destroyed after it, because the window works on the
    // rig's fake cameras.
    Rig rig;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowFlowAccess> access;
};

TEST_F(WindowScanFlow, RenderedUinEndsOnTheResultPageWithOneDecodedScanEnd)
{
    // Taken before the scan, because decoding ends the session and both log events must carry this
    // id.
    const QString session = window->currentSessionId();
    scanUin();
    MainWindowTestAccess test(*window);
    // Page 1 is the result page; page 0 is the scanner page, which
    // BackToScanningStartsANewSessionOnTheScannerPage checks.
    EXPECT_EQ(test.stack()->currentIndex(), 1);
    EXPECT_EQ(test.status()->text(), QStringLiteral("Код найден: ") + uin);
    EXPECT_FALSE(window->isSessionActive());
    // The camera keeps running; the decoder waits for the operator.
    EXPECT_TRUE(window->cameraManagerForTesting()->isCapturing());
    EXPECT_TRUE(access->bracket()->isPaused());

    const QString logText = readLogText();
    const auto starts = log.events(QStringLiteral("scan_start"));
    const auto ends = log.events(QStringLiteral("scan_end"));
    ASSERT_EQ(starts.size(), 1);
    ASSERT_EQ(ends.size(), 1);
    // The expected id goes through logged() because the event holds it in that form.
    EXPECT_EQ(starts.first().value(QLatin1StringView("session")).toString(), logged(session));
    EXPECT_EQ(starts.first().value(QLatin1StringView("cameraId")).toString(), firstId);
    const QJsonObject end = ends.first();
    EXPECT_EQ(end.value(QLatin1StringView("session")).toString(), logged(session));
    EXPECT_EQ(end.value(QLatin1StringView("reason")).toString(), QStringLiteral("decoded"));
    // The event describes the code by its length and fingerprint, while the digits themselves must
    // stay out of the log.
    EXPECT_EQ(end.value(QLatin1StringView("uinLength")).toInt(), 16);
    EXPECT_EQ(end.value(QLatin1StringView("uinFingerprint")).toString(),
              logging::uinFingerprint(uin));
    EXPECT_FALSE(end.contains(QLatin1StringView("error")));
    // A lower bound, because scanUin() may push several frames before the result arrives.
    EXPECT_GE(end.value(QLatin1StringView("decodes")).toInt(), 1);
    EXPECT_TRUE(end.value(QLatin1StringView("strategyDispatches"))
                    .toObject()
                    .contains(QLatin1StringView("dotPeen")));
    // The code itself reaches no log line.
    EXPECT_FALSE(logText.contains(uin));
}

TEST_F(WindowScanFlow, CopyPutsTheCodeOnTheClipboardAndSaysSo)
{
    scanUin();
    // Found by object name, so renaming the button in the window breaks this lookup. The ASSERT
    // ends the test before a null pointer is clicked.
    auto *copy = access->result()->findChild<QPushButton *>(QStringLiteral("copyCodeBtn"));
    ASSERT_NE(copy, nullptr);
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), uin);
    EXPECT_EQ(access->statusBar()->currentMessage(),
              QStringLiteral("Код скопирован в буфер обмена"));
}

TEST_F(WindowScanFlow, CheckPageOpensThroughTheSystemUrlHandler)
{
    UrlCatcher catcher;
    // URL handlers are global to the process, so this one is removed right after the call and does
    // not catch links opened by other tests.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    // The code is passed in directly, so no scan is needed first.
    access->verify(uin);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened.first().query(), QStringLiteral("uin=") + uin);
    EXPECT_EQ(MainWindowTestAccess(*window).status()->text(),
              QStringLiteral("Открыта проверка в ГИИС ДМДК"));
}

TEST_F(WindowScanFlow, UnopenedCheckPageOffersItsAddressForCopying)
{
    UrlCatcher catcher;
    // A handler without that method: the system cannot open the page.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "noSuchMethod");
    // Cleared first, so an address found there afterwards can't be left over from earlier.
    QApplication::clipboard()->clear();
    SeenBox seen;
    // Set up before verify(), because the box is expected during that call. The named button is
    // the one to press, which the clipboard check below confirms.
    whenBoxShows(seen, QStringLiteral("Скопировать ссылку"));
    access->verify(uin);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

    // Built by the client and not written out here, so the test follows a change of the address
    // format.
    const QString address = GiisDmdkClient().checkUrl(uin).toString();
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.buttons,
              (QStringList{QStringLiteral("Закрыть"), QStringLiteral("Скопировать ссылку")}));
    EXPECT_EQ(seen.defaultButton, QStringLiteral("Скопировать ссылку"));
    EXPECT_EQ(seen.details, address);
    EXPECT_EQ(MainWindowTestAccess(*window).status()->text(),
              QStringLiteral("Не удалось открыть браузер"));
    EXPECT_EQ(QApplication::clipboard()->text(), address);
    EXPECT_EQ(access->statusBar()->currentMessage(),
              QStringLiteral("Ссылка ГИИС ДМДК скопирована в буфер обмена"));
}

TEST_F(WindowScanFlow, BackToScanningStartsANewSessionOnTheScannerPage)
{
    scanUin();
    const auto *back = access->result()->findChild<QPushButton *>(QStringLiteral("backToScanBtn"));
    ASSERT_NE(back, nullptr);
    const_cast<QPushButton *>(back)->click();
    MainWindowTestAccess test(*window);
    EXPECT_EQ(test.stack()->currentIndex(), 0);
    EXPECT_TRUE(window->isSessionActive());
    EXPECT_FALSE(access->bracket()->isPaused());
    EXPECT_EQ(test.status()->text(), QStringLiteral("Сканирование..."));
    // Read after the click, so it is the id that the second scan_end must carry.
    const QString second = window->currentSessionId();

    // The next item reads again in the new session.
    scanUin();
    const auto ends = log.events(QStringLiteral("scan_end"));
    ASSERT_EQ(ends.size(), 2);
    EXPECT_EQ(ends.at(1).value(QLatin1StringView("session")).toString(), logged(second));
    EXPECT_EQ(log.events(QStringLiteral("scan_start")).size(), 2);
}

// The scan has already ended its session, so this checks that backToScan() begins no other one
// while the camera is stopped and shows the reason as the status.
TEST_F(WindowScanFlow, BackToScanningAfterACameraErrorSaysSoAndStartsNothing)
{
    scanUin();
    CameraErrorInfo info;
    info.kind = int(CameraErrorKind::StreamStalled);
    info.message = QStringLiteral("stalled");
    access->reportError(info);
    SeenBox seen;
    // Armed before the events are flushed, so that a box raised for the reported error meets the
    // watcher.
    whenBoxShows(seen);
    flushEvents();
    window->cameraManagerForTesting()->stopCapture();
    flushEvents();
    access->backToScan();
    EXPECT_FALSE(window->isSessionActive());
    EXPECT_EQ(MainWindowTestAccess(*window).status()->text(),
              platform::cameraNotRunningStatus());
}

TEST_F(WindowScanFlow, TwoSessionsInARowEndTheFirstAsRestarted)
{
    const QString first = window->currentSessionId();
    // Called while the session from SetUp is still active: the first session is closed as
    // "restarted" and a new id takes its place.
    access->beginSession();
    const QString second = window->currentSessionId();
    EXPECT_NE(first, second);
    EXPECT_EQ(second.size(), 36);
    MainWindowTestAccess(*window).clickCapture(); // the operator stops
    const auto ends = log.events(QStringLiteral("scan_end"));
    ASSERT_EQ(ends.size(), 2);
    EXPECT_EQ(ends.at(0).value(QLatin1StringView("session")).toString(), logged(first));
    EXPECT_EQ(ends.at(0).value(QLatin1StringView("reason")).toString(),
              QStringLiteral("restarted"));
    EXPECT_EQ(ends.at(1).value(QLatin1StringView("reason")).toString(),
              QStringLiteral("operator_stop"));
    // Neither session ended by a decode or a failure, so these fields must be missing altogether
    // and not just empty.
    for (const QJsonObject &end : ends)
        for (const char *key : {"uinLength", "uinFingerprint", "error"})
            EXPECT_FALSE(end.contains(QLatin1StringView(key))) << key;
}

} // namespace

#include "window_scan_flow_test.moc"
