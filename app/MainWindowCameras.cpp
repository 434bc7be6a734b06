// The camera list in the toolbar: refresh with its re-entrancy guard, selection, hot-plug and the
// reset of everything that belongs to the previous camera.

#include "app/CameraComboBox.h"
#include "app/MainWindow.h"
#include "app/ScannerWidget.h"
#include "platform/PlatformAdvice.h"
#include "vision/SceneLifecycle.h"

#include <QDebug>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>

namespace {

// Clears the busy flag on every way out of a refresh and replays, once, a refresh that was
// asked for meanwhile.
class RefreshGuard
{
public:
    // The flags are held by reference, so the guard works on the window's own members. Build it
    // only after checking that busy is false: an inner guard would clear the flag while the outer
    // refresh is still running.
    RefreshGuard(MainWindow *window, bool &busy, bool &pending, const bool &closing,
                 std::function<void()> replay)
        : window(window), busy(busy), pending(pending), closing(closing), replay(std::move(replay))
    {
        busy = true;
    }
    // A copy would clear the flag and queue the replay a second time.
    RefreshGuard(const RefreshGuard &) = delete;
    RefreshGuard &operator=(const RefreshGuard &) = delete;
    ~RefreshGuard()
    {
        if (!window)
            return; // the flags went with the window
        busy = false;
        // However many requests came in meanwhile, one replay answers them, because it reads the
        // list afresh. While the window is closing nothing is queued.
        if (pending && !closing) {
            pending = false;
            // Queued rather than called, so the replay starts after the current refresh has
            // unwound; with the window as context it is dropped if the window dies first.
            QTimer::singleShot(0, window, replay);
        }
    }

private:
    QPointer<MainWindow> window;
    bool &busy;
    bool &pending;
    // A reference, because closing may turn true between construction and destruction.
    const bool &closing;
    std::function<void()> replay;
};

// Compares by position, both id and description: a renamed camera, or the same two cameras in
// swapped order, counts as a different list.
bool sameList(const QComboBox &combo, const QList<QPair<QString, QString>> &cameras)
{
    if (combo.count() != cameras.size())
        return false;
    for (int row = 0; row < cameras.size(); ++row) {
        if (combo.itemData(row, Qt::UserRole).toString() != cameras.at(row).first ||
            combo.itemText(row) != cameras.at(row).second)
            return false;
    }
    return true;
}

} // namespace

// A row with an empty id counts as no selection.
bool MainWindow::hasCameraSelection() const
{
    return cameraCombo && cameraCombo->count() > 0 && cameraCombo->currentIndex() >= 0 &&
           !cameraCombo->currentData(Qt::UserRole).toString().isEmpty();
}

void MainWindow::onCamerasChanged()
{
    if (!closing)
        refreshCameraList(false);
}

// Runs when rows are added to the combo's model. Blocking the combo does not silence its model,
// hence the signalsBlocked() test: during rebuildCameraCombo() that method picks the row itself.
void MainWindow::selectFirstRowIfUnset()
{
    if (cameraCombo && !cameraCombo->signalsBlocked() && cameraCombo->currentIndex() < 0 &&
        cameraCombo->count() > 0)
        cameraCombo->setCurrentIndex(0);
}

// Brings the combo and the camera manager in line with the cameras present now. A running camera
// that is still listed keeps running; one that vanished is stopped before the combo is rebuilt.
void MainWindow::refreshCameraList(bool initial)
{
    if (closing || !cameraCombo || !cameraManager)
        return;
    if (refreshBusy) {
        refreshPending = true;
        return;
    }
    QPointer<MainWindow> self(this);
    RefreshGuard guard(this, refreshBusy, refreshPending, closing, [this] { onCamerasChanged(); });

    // The row on screen wins over the manager's id, which serves when the combo has no current
    // row.
    const QString previousId = cameraCombo->currentIndex() >= 0
                                   ? cameraCombo->currentData(Qt::UserRole).toString()
                                   : cameraManager->selectedCameraId();
    const int previousRows = cameraCombo->count();
    const QList<QPair<QString, QString>> cameras = cameraManager->availableCameras();
    // Must come before the early return below: updateControls() reads the refused nodes even when
    // the list has not changed.
    findRefusedCameraNodes(cameras.isEmpty());

    if (!initial) {
        if (sameList(*cameraCombo, cameras)) {
            // The list is the same but the manager no longer holds a camera, so the previous one
            // is selected again.
            if (!cameras.isEmpty() && !cameraManager->hasCamera() &&
                !cameraManager->isStartingOrActive())
                cameraManager->selectCamera(previousId);
            updateControls();
            return;
        }
        // A changed list uses up the automatic start, so the operator has to press the button; the
        // old error would otherwise keep its card on the overlay.
        autoStartConsumed = true;
        lastCameraError.reset();
    }

    qDebug() << "Found" << cameras.size() << "camera(s)";
    int found = -1;
    for (int i = 0; i < cameras.size(); ++i) {
        qDebug() << "  Camera:" << cameras.at(i).second << "id:" << cameras.at(i).first;
        if (found < 0 && !previousId.isEmpty() && cameras.at(i).first == previousId)
            found = i;
    }

    const bool wasRunning = cameraManager->isStartingOrActive();
    if (wasRunning && found < 0) {
        onStopCapture();
        // The stop may end with the window destroyed or closing, so self is tested before any
        // member is read.
        if (!self || closing)
            return;
    }

    // With B running in the list A, B, a new list C, A, B gives found = 2: the combo moves to row
    // 2 and the capture goes on. Without a match found is -1 and row 0 is taken.
    rebuildCameraCombo(cameras, std::max(found, 0));

    if (!cameras.isEmpty()) {
        const auto &chosen = cameras.at(std::max(found, 0));
        if (!wasRunning || found < 0) {
            if (initial || cameraManager->selectedCameraId() != chosen.first ||
                !cameraManager->hasCamera()) {
                cameraManager->selectCamera(chosen.first);
                resetForCamera(chosen.first);
            }
        }
        if (initial)
            qDebug() << "Auto-selected camera:" << chosen.second;
        showCameraListStatus(initial, previousRows, wasRunning, found, chosen.second,
                             int(cameras.size()));
    } else {
        cameraManager->selectCamera(QString());
        resetForCamera(QString());
        showCameraListStatus(initial, previousRows, wasRunning, found, QString(), 0);
    }
    updateControls();
}

// A camera this user may not open is left out of the list: the card and the status name its node
// instead of asking for a camera to be plugged in.
void MainWindow::findRefusedCameraNodes(bool listEmpty)
{
    // Emptied as soon as a camera is listed, so an old refusal cannot linger on the overlay.
    refusedCameraNodes = listEmpty ? cameraManager->refusedCameraNodes() : QStringList();
    if (!refusedCameraNodes.isEmpty())
        qWarning().noquote() << "Camera nodes refused to this user:"
                             << refusedCameraNodes.join(", ");
}

void MainWindow::rebuildCameraCombo(const QList<QPair<QString, QString>> &cameras, int current)
{
    // Otherwise clear() and setCurrentIndex() would reach onCameraSelected(), which could stop the
    // capture in the middle of the rebuild.
    const QSignalBlocker blocker(cameraCombo);
    cameraCombo->clear();
    for (const auto &[id, description] : cameras)
        cameraCombo->addItem(description, id);
    if (!cameras.isEmpty())
        cameraCombo->setCurrentIndex(current);
}

void MainWindow::showCameraListStatus(bool initial, int previousRows, bool wasRunning, int found,
                                      const QString &chosenDescription, int count)
{
    if (mandatoryUpdatePending)
        return;
    if (count == 0 && !refusedCameraNodes.isEmpty()) {
        setStatusText(QStringLiteral("%1: %2").arg(platform::cameraAccessBlockedStatus(),
                                                   refusedCameraNodes.join(", ")));
    } else if (count == 0) {
        setStatusText(wasRunning ? QStringLiteral("Камера отключена — подключите USB-камеру")
                                 : QStringLiteral("Камера не найдена — подключите USB-камеру"));
    } else if (initial) {
        setStatusText(count == 1 ? QStringLiteral("Камера найдена")
                                 : QStringLiteral("Найдено камер: %1").arg(count));
    } else if (previousRows == 0) {
        // Tested before found: a camera plugged into an empty list is announced even if its id
        // matches the remembered one.
        setStatusText(
            QStringLiteral("Камера подключена: %1 — нажмите «Старт»").arg(chosenDescription));
    } else if (found >= 0) {
        // The previously selected camera is still there: nothing to tell.
    } else if (wasRunning) {
        setStatusText(
            QStringLiteral("Активная камера отключена. Выбрана: %1").arg(chosenDescription));
    } else {
        setStatusText(QStringLiteral("Выбрана камера: %1").arg(chosenDescription));
    }
}

void MainWindow::onCameraSelected(int index)
{
    if (closing)
        return;
    // An index of -1 means the combo has no current row; a camera that is running is not
    // deselected for that.
    if (index < 0 || !cameraCombo) {
        if (cameraManager && !cameraManager->isStartingOrActive())
            cameraManager->selectCamera(QString());
        updateControls();
        return;
    }
    const QString id = cameraCombo->itemData(index, Qt::UserRole).toString();
    if (id.isEmpty()) {
        updateControls();
        return;
    }
    const bool wasRunning = cameraManager && cameraManager->isStartingOrActive();
    // Picking the camera already in use must not restart it, but if the manager has lost it, the
    // pick goes on and selects it again.
    if (id == cameraManager->selectedCameraId() && cameraManager->hasCamera()) {
        updateControls();
        return;
    }
    if (wasRunning) {
        QPointer<MainWindow> self(this);
        onStopCapture();
        if (!self || closing)
            return;
    }
    cameraManager->selectCamera(id);
    resetForCamera(id);
    updateControls();
    if (wasRunning && stack->currentIndex() != 1 && !closing && !mandatoryUpdatePending)
        queueRestartFor(id);
}

void MainWindow::queueRestartFor(const QString &cameraId)
{
    // Deferred: the stop above must finish unwinding; the conditions are checked again then.
    QTimer::singleShot(0, this, [this, cameraId] {
        if (closing || mandatoryUpdatePending || !cameraManager || !cameraCombo)
            return;
        // If the operator has picked yet another camera meanwhile, the ids differ and this start
        // is dropped in favour of the later one.
        if (cameraManager->isStartingOrActive() || currentCameraId() != cameraId)
            return;
        if (stack && stack->currentIndex() == 1)
            return;
        onStartCapture();
    });
}

// The scan zone and the decoder's region were drawn on the previous camera's picture, so both are
// emptied; an empty cameraId stands for no camera.
void MainWindow::resetForCamera(const QString &cameraId)
{
    if (scannerPage) {
        scannerPage->setScanZone(QRect());
        scannerPage->clearDetectionGeometry();
    }
    if (decoder)
        decoder->setManualRoi(QRect());
    if (sceneLifecycle)
        sceneLifecycle->setSceneKey(cameraId);
    if (decoder)
        decoder->resetSession(false);
    frameActivity.reset(true, bracketController);
}
