// The update gate in front of the start button. The update client is attached to the window by
// a later change; until then no check runs, nothing is pending and every start may go ahead.

#include "app/MainWindow.h"

bool MainWindow::updateGateBlocksStart()
{
    return mandatoryUpdatePending;
}

void MainWindow::onCheckUpdatesClicked() {}

void MainWindow::onUpdateAvailable(const UpdateInfo &info)
{
    Q_UNUSED(info);
}

void MainWindow::onUpToDate() {}

void MainWindow::onUpdateCheckFailed(const QString &reason, bool silent)
{
    Q_UNUSED(reason);
    Q_UNUSED(silent);
}
