// A termination signal while a mandatory update offer is open, or while its package downloads:
// the offer holds the user back, never the signal. The window closes as by its close box and
// the event loop ends, so main's shutdown runs.

#include "MainWindowTestSupport.h"

#include "common/TestHttpServer.h"
#include "common/Watchdog.h"
#include "platform/TerminationSignals.h"
#include "update/UpdateClient.h"
#include "update/UpdateDialog.h"

#include <QApplication>
#include <QJsonDocument>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace windowtest;
using qvtest::HttpReply;

namespace {

#ifndef Q_OS_WIN
HttpReply mandatoryOffer(const QUrl &packageUrl)
{
    return HttpReply::json(QJsonDocument(QJsonObject{
                                             {"version", "0.2.56"},
                                             {"channel", "stable"},
                                             {"url", packageUrl.toString()},
                                             {"size_bytes", 1 << 20},
                                             {"sha256", QString(64, QLatin1Char('1'))},
                                             {"signature_hex", QString(128, QLatin1Char('2'))},
                                             {"mandatory", true},
                                         })
                               .toJson());
}

// Half a package, then nothing more: the download stays in progress.
HttpReply stalledPackage()
{
    HttpReply reply = HttpReply::ok(QByteArray(1 << 20, 'z'), "application/zip");
    reply.stallAfterBytes = 4096;
    return reply;
}

TEST(TerminationSignal, EndsTheProgramWithAMandatoryOfferOpenOrDownloading)
{
    platform::quitOnTerminationSignals(QCoreApplication::instance());
    const struct
    {
        int signalNumber;
        bool downloading;
    } cases[] = {
        {SIGTERM, false}, {SIGINT, false}, {SIGHUP, false},
        {SIGTERM, true},  {SIGINT, true},  {SIGHUP, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.signalNumber
                                        << (c.downloading ? ", downloading" : ", offer open"));
        const qvtest::Watchdog watchdog(std::chrono::seconds(30), "the signal's shutdown");
        qvtest::TestHttpServer server;
        ASSERT_TRUE(server.listen());
        server.enqueue(mandatoryOffer(server.url("/Quorvanta-0.2.56.zip")));
        server.enqueue(stalledPackage());
        UpdateClient client(server.url("/").toString(), nullptr);
        client.setPackagesVerifiable(true);
        Rig rig;
        rig.cameras->addDevice(FakeCameraDeviceList::microscope());
        rig.cameras->addDevice(
            FakeCameraDeviceList::microscope(QStringLiteral("/dev/video2"), QStringLiteral("B")));
        MainWindow window(rig.seams());
        window.show();
        window.attachUpdateClient(&client);

        bool aboutToQuit = false;
        const auto quitConnection =
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { aboutToQuit = true; });
        bool raised = false;
        bool dialogSeen = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *dialog = qobject_cast<UpdateDialog *>(QApplication::activeModalWidget());
            if (raised || !dialog || !dialog->isVisible())
                return;
            dialogSeen = true;
            if (c.downloading && !client.isDownloadInProgress()) {
                auto *install = dialog->findChild<QPushButton *>(QStringLiteral("installButton"));
                if (install->isEnabled())
                    install->click();
                return;
            }
            if (c.downloading && server.requestCount() < 2)
                return;
            raised = true;
            std::raise(c.signalNumber);
        });
        poll.start(5);
        // Should the signal be refused, fail instead of hanging.
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        deadline.start(10000);

        EXPECT_EQ(QApplication::exec(), 0);
        // The last window's close also posted a quit; left queued, it would end the event
        // loops of later tests at once.
        QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
        poll.stop();
        QObject::disconnect(quitConnection);
        EXPECT_TRUE(dialogSeen);
        EXPECT_TRUE(raised);
        EXPECT_TRUE(aboutToQuit);
        EXPECT_FALSE(window.isVisible()); // closed as by its close box
        EXPECT_FALSE(client.isDownloadInProgress());
        flushEvents();
    }
}
#endif

} // namespace
