/*
 * Raises real signals inside a running Qt event loop and checks that the loop ends with exit code
 * 0, with and without a window that refuses to close. A timer that exits with 3 marks the case
 * where the signal had no effect.
 */
#include "platform/TerminationSignals.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>

namespace {

#ifndef Q_OS_WIN
TEST(TerminationSignals, SigtermEndsTheEventLoopNormally)
{
    platform::quitOnTerminationSignals(QCoreApplication::instance());
    bool aboutToQuit = false;
    const auto connection =
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { aboutToQuit = true; });
    // Queued with a zero timer so that the signal arrives once exec() is running; a quit before
    // that would be lost.
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    // Should the signal not get through, fail instead of hanging.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    deadline.start(10000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(aboutToQuit);
    // The lambda writes to a local through a reference, and qApp outlives this test.
    QObject::disconnect(connection);
}

// A window that refuses every close, as a dialog that holds the user back does.
class StubbornWindow : public QWidget
{
protected:
    void closeEvent(QCloseEvent *event) override { event->ignore(); }
};

TEST(TerminationSignals, EndTheEventLoopEvenWhenAWindowRefusesToClose)
{
    platform::quitOnTerminationSignals(QCoreApplication::instance());
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        StubbornWindow window;
        window.show();
        QTimer::singleShot(0, [signalNumber] { std::raise(signalNumber); });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        deadline.start(10000);
        EXPECT_EQ(QCoreApplication::exec(), 0);
        // The ending state must be gone once the loop has returned, as the next signal is raised
        // in the same process.
        EXPECT_FALSE(platform::isEndingOnTerminationSignal());
    }
}
#endif

} // namespace
