#pragma once

class QCoreApplication;

namespace platform {

// Makes SIGINT, SIGTERM and SIGHUP end the event loop through QCoreApplication::quit, so that a
// terminal's Ctrl+C or a session logout shuts the program down cleanly (aboutToQuit, exit
// events, logger shutdown) instead of killing it. The signal handler only writes a byte to a
// socket pair; the quit happens on the application's thread. No-op where there are no such
// signals. Call once, after the application object exists.
void quitOnTerminationSignals(QCoreApplication *app);

} // namespace platform
