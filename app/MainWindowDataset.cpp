// Dataset capture set-up. The recorder and the uploader arrive with their own change; for now
// the window keeps the server settings (for the about box) and queues the single-camera start.

#include "app/MainWindow.h"

#include <QTimer>

void MainWindow::setupDatasetUpload(telemetry::ServerSettings *settings,
                                    telemetry::AccessTokenProvider *tokens)
{
    serverSettings = settings;
    tokenProvider = tokens;
    QTimer::singleShot(0, this, [this] { autoStartIfSingleCamera(); });
}
