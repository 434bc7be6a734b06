#include "platform/TerminationSignals.h"

#include <QCoreApplication>
#include <QTimer>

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
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    // Should the signal not get through, fail instead of hanging.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(aboutToQuit);
    QObject::disconnect(connection);
}
#endif

} // namespace
