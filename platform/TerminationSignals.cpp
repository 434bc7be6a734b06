#include "platform/TerminationSignals.h"

#include <QCoreApplication>
#include <QEvent>

#ifndef Q_OS_WIN
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform {

#ifdef Q_OS_WIN

void quitOnTerminationSignals(QCoreApplication *) {}

bool isEndingOnTerminationSignal()
{
    return false;
}

bool terminationSignalReceived()
{
    return false;
}

#else

namespace {

int signalPipe[2] = {-1, -1};
bool endingOnSignal = false;
bool signalReceived = false;

void onTerminationSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
    errno = savedErrno;
}

// In Qt 6 a quit first closes every window and is called off when one refuses; a signal must
// end the program all the same, so a refused quit ends the event loops directly and main's
// shutdown runs.
void quitForSignal()
{
    endingOnSignal = true;
    signalReceived = true;
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    if (!quit.isAccepted())
        QCoreApplication::exit(0);
    endingOnSignal = false;
}

} // namespace

bool isEndingOnTerminationSignal()
{
    return endingOnSignal;
}

bool terminationSignalReceived()
{
    return signalReceived;
}

void quitOnTerminationSignals(QCoreApplication *app)
{
    if (!app || signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        char buffer[16];
        while (::read(signalPipe[1], buffer, sizeof buffer) > 0) {
        }
        quitForSignal();
    });

    struct sigaction action = {};
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
}

#endif

} // namespace platform
