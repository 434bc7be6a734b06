#pragma once

class QCoreApplication;

namespace platform {

// Makes SIGINT, SIGTERM and SIGHUP end the event loop the way closing the windows does, so that
// a terminal's Ctrl+C or a session logout shuts the program down cleanly (aboutToQuit, exit
// events, logger shutdown) instead of killing it. The signal handler only writes a byte to a
// socket pair; the quit happens on the application's thread. Should a window still refuse to
// close, the event loops end all the same. No-op where there are no such signals. Call once,
// after the application object exists.
void quitOnTerminationSignals(QCoreApplication *app);

// True while a termination signal is closing the windows: a window that holds the user back
// (a mandatory update offer) lets go then.
bool isEndingOnTerminationSignal();

// True once a termination signal has asked the program to end. A quit asked for while no event
// loop of the application ran (a box shown before the window) ends nothing by itself.
bool terminationSignalReceived();

} // namespace platform
