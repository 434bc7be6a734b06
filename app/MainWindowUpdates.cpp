// The update gate in front of the start button, the offers of the update client shown one at a
// time from the event loop, and the retries of failed checks.

#include "app/MainWindow.h"
#include "app/boxes/MessageBoxes.h"
#include "platform/ExecutableNames.h"
#include "update/InstallFailureMarker.h"
#include "update/UpdateClient.h"
#include "update/UpdateDialog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <array>

namespace {

// Delays of the retries after failed checks, by the number already started.
constexpr std::array<int, 4> retryDelaysMs = {30000, 60000, 120000, 300000};

// Serves as a marker too: the label is compared with this text to tell whether the status line
// still shows the manual check.
const QString manualCheckStatus = QStringLiteral("Проверка обновлений...");

// Shown by the start gate ahead of the update dialog itself, which is why the first hint speaks of
// a window that opens after OK.
UserFacingError mandatoryUpdateError()
{
    UserFacingError error;
    error.title = QStringLiteral("Обновление");
    error.message =
        QStringLiteral("Для продолжения работы нужно установить обязательное обновление.");
    error.hints = {
        QStringLiteral("Нажмите «ОК» и в открывшемся окне обновления нажмите «Да»."),
        QStringLiteral("Дождитесь загрузки и автоматического перезапуска программы."),
        QStringLiteral("Если обновление не скачивается — проверьте подключение к интернету и "
                       "настройки антивируса (Kaspersky и др.)."),
    };
    return error;
}

// A check that failed because this build has no server or no release key, not the network.
bool isBuildWithoutUpdates(const QString &reason)
{
    return reason == UpdateClient::noServerText() || reason == UpdateClient::noReleaseKeyText();
}

} // namespace

// Builds one of two messages: for a build that cannot update at all, where advice about the
// network would mislead, or for a failed connection. The blocking flag changes only the second.
UserFacingError updateCheckFailureMessage(const QString &reason, bool blocking)
{
    UserFacingError error;
    error.title = QStringLiteral("Обновления");
    if (isBuildWithoutUpdates(reason)) {
        // Nothing the operator can mend on the network: the build itself cannot update.
        error.message = reason + QLatin1Char('.');
        error.hints = {QStringLiteral("Обновления для этой сборки устанавливает администратор "
                                      "или поставщик программы.")};
        error.details = reason;
        return error;
    }
    // The network texts end in their own full stop.
    QString cause = reason;
    // The templates below put their own full stop after the cause, so "Нет связи.." is cut to "Нет
    // связи" first. The loop also copes with several stops and with an empty text.
    while (cause.endsWith(QLatin1Char('.')))
        cause.chop(1);
    error.message =
        blocking ? QStringLiteral("Не удалось проверить обновления: %1. Сканирование временно "
                                  "заблокировано до успешной проверки.")
                       .arg(cause)
                 : QStringLiteral("Не удалось проверить обновления: %1.").arg(cause);
    error.hints = {
        QStringLiteral("Проверьте подключение к интернету (открываются ли сайты в браузере)."),
        QStringLiteral("Проверьте системную дату/время и убедитесь, что антивирус (Kaspersky и "
                       "др.) или прокси не блокирует доступ %1 в сеть.")
            .arg(platform::applicationExecutableName()),
        QStringLiteral("Нажмите «Сервис → Проверить обновления...» или повторите запуск через "
                       "минуту."),
    };
    // The details keep the reason as it was received, before its full stops were cut.
    error.details = reason;
    return error;
}

// The box lives on the heap and is run by execDialogGuarded, which reports through parentSurvived
// whether the parent is still there. A caller that touches the parent afterwards has to pass the
// flag and test it.
int execLocalizedMessageBox(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                            const QString &text, QMessageBox::StandardButtons buttons,
                            QMessageBox::StandardButton defaultButton, bool *parentSurvived)
{
    auto *box = new QMessageBox(icon, title, text, buttons, parent,
                                Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // Qt guesses the format by default and would render text that looks like HTML as markup.
    box->setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton)
        box->setDefaultButton(defaultButton);
    localizeStandardButtons(box);
    return execDialogGuarded(parent, box, parentSurvived);
}

void MainWindow::attachUpdateClient(UpdateClient *client)
{
    updateClient = client;
    // A null client is allowed and leaves the window without an update gate: isScanningAllowed
    // then answers true.
    if (!client)
        return;
    // Created once and shared by later attachments; being single-shot, it has to be started again
    // for each retry.
    if (!retryTimer) {
        retryTimer = new QTimer(this);
        retryTimer->setSingleShot(true);
        connect(retryTimer, &QTimer::timeout, this, &MainWindow::onRetryTimer);
    }
    connect(client, &UpdateClient::updateAvailable, this, &MainWindow::onUpdateAvailable);
    connect(client, &UpdateClient::upToDate, this, &MainWindow::onUpToDate);
    connect(client, &UpdateClient::checkFailed, this, &MainWindow::onUpdateCheckFailed);
    // A check already running will answer through the signals connected just above, so a second
    // one is not started.
    if (!client->isCheckInProgress())
        client->checkNow(true);
}

void MainWindow::onRetryTimer()
{
    // The timer may fire after the situation has changed, so all conditions are tested again: a
    // check that succeeded or is under way makes the retry needless.
    if (closing || !updateClient)
        return;
    if (!updateClient->hasSucceededCheck() && !updateClient->isCheckInProgress())
        updateClient->checkNow(true);
}

// The order of the tests is the rule: no client allows scanning, a pending mandatory update
// forbids it even after a successful check, and otherwise any completed check is enough, a failed
// one included.
bool MainWindow::isScanningAllowed() const
{
    if (!updateClient)
        return true;
    if (mandatoryUpdatePending)
        return false;
    if (updateClient->hasSucceededCheck())
        return true;
    // Before the first answer a start waits; after failures only, the program works offline.
    return updateClient->hasCompletedCheck();
}

// The gate of onStartCapture; true when the start ends here.
bool MainWindow::updateGateBlocksStart()
{
    // The operator gets the explanation first and then, if the window survived and the offer is
    // still cached, the offer itself. The start ends here whatever the answer is.
    if (mandatoryUpdatePending) {
        bool survived = false;
        execDialogGuarded(this,
                          makeUserErrorBox(this, QMessageBox::Warning, mandatoryUpdateError(),
                                           QMessageBox::Ok, QMessageBox::Ok),
                          &survived);
        if (survived && !closing && updateClient && updateClient->hasCachedUpdate())
            showUpdateDialog(updateClient->cachedUpdate(), true, false);
        return true;
    }
    // An offer already waits, so the start is attached to it instead of being lost. If a dialog is
    // open, showUpdateDialog schedules the waiting offer when it closes.
    if (pendingUpdate) {
        pendingUpdate->startAfter = true;
        if (!updateDialogOpen)
            scheduleDeferredUpdateDialog();
        return true;
    }
    if (!updateClient)
        return false;
    if (!isScanningAllowed()) {
        setStatusText(QStringLiteral("Проверка обновлений перед запуском..."));
        // Set before the check is requested, so that the answer finds the waiting start. A check
        // already in progress is not repeated; its answer releases the start just the same.
        awaitingCheckBeforeStart = true;
        updateControls();
        if (!updateClient->isCheckInProgress())
            updateClient->checkNow(false);
        return true;
    }
    // Reached when earlier checks have only failed: the start goes ahead while a background check
    // tries again, at most once a minute. A last check 59 seconds old is left alone, one of 60
    // seconds is repeated.
    if (!updateClient->hasSucceededCheck() && !updateClient->isCheckInProgress()) {
        const QDateTime last = updateClient->lastCheckUtc();
        if (!last.isValid() || last.secsTo(utcNow()) > 59)
            updateClient->checkNow(true);
    }
    return false;
}

// What follows an answered check that brings no dialog: the start that waited for it, or the
// one automatic start. Deferred starts re-check the gate when they run.
void MainWindow::startAfterCheck(bool startAfter)
{
    // Starts from the event loop, after the handler of the answer has returned. With the window as
    // context object, the call is dropped if the window is destroyed first.
    if (startAfter)
        QTimer::singleShot(0, this, [this] { onStartCapture(); });
    else
        autoStartIfSingleCamera();
}

// A check was answered: retries end, and the flags of the check that waited are taken.
MainWindow::CheckAnswer MainWindow::takeCheckAnswer()
{
    // Any answer, an offer or "up to date", ends the retry series and lets a later one begin again
    // at the shortest delay.
    if (retryTimer)
        retryTimer->stop();
    retryCount = 0;
    CheckAnswer answer;
    // Each flag is read and cleared in one step, so it serves a single answer and cannot leak into
    // the next check.
    answer.userInitiated = std::exchange(userInitiatedCheck, false);
    answer.startAfter = std::exchange(awaitingCheckBeforeStart, false);
    updateControls();
    return answer;
}

void MainWindow::onUpdateAvailable(const UpdateInfo &info)
{
    if (closing)
        return;
    const auto [userInitiated, startAfter] = takeCheckAnswer();

    // The flag is raised before the capture is stopped, so that whatever the stop leads to already
    // finds scanning blocked.
    if (info.mandatory) {
        mandatoryUpdatePending = true;
        if (cameraManager && cameraManager->isStartingOrActive())
            onStopCapture();
        updateControls();
        setStatusText(QStringLiteral("Требуется обязательное обновление"));
    } else if (mandatoryUpdatePending) {
        // The newest answer wins: an offer that is no longer mandatory lifts the block set by an
        // earlier one.
        mandatoryUpdatePending = false;
        updateControls();
    }

    // An optional offer declined earlier is shown again only when the operator asked for the
    // check; after a background check it is skipped and a waiting start simply goes on.
    if (info.mandatory || userInitiated || !optionalOfferDeclined) {
        // Only one dialog is shown at a time. While one is open, a new offer is kept if it is
        // mandatory, was asked for or carries a start; a plain optional one is dropped.
        if (!updateDialogOpen) {
            storePendingUpdate(info, userInitiated, startAfter);
            scheduleDeferredUpdateDialog();
        } else if (info.mandatory || userInitiated || startAfter) {
            storePendingUpdate(info, userInitiated, startAfter);
        }
        return;
    }
    startAfterCheck(startAfter);
}

void MainWindow::onUpToDate()
{
    if (closing)
        return;
    const auto [userInitiated, startAfter] = takeCheckAnswer();

    // Withdraws the block and any offer still waiting. The start that waited for this check was
    // taken above and is passed on below.
    mandatoryUpdatePending = false;
    clearPendingUpdate();
    updateControls();
    if (userInitiated)
        setStatusText(
            QStringLiteral("У вас актуальная версия %1").arg(UpdateClient::currentVersion()));
    startAfterCheck(startAfter);
}

void MainWindow::onUpdateCheckFailed(const QString &reason, bool silent)
{
    if (closing)
        return;
    const bool startAfter = std::exchange(awaitingCheckBeforeStart, false);
    const bool userInitiated = std::exchange(userInitiatedCheck, false);
    updateControls();
    // The old status returns only if the label still shows the check's own text; a newer message,
    // such as one from the camera, is left in place.
    if (userInitiated && statusLabel && statusLabel->text() == manualCheckStatus)
        setStatusText(statusBeforeManualCheck);
    const QString text =
        sanitizeErrorText(reason, QStringLiteral("Не удалось связаться с сервером обновлений"));
    const auto showFailure = [this, &text](bool blocking) {
        bool survived = false;
        execDialogGuarded(this,
                          makeUserErrorBox(this, QMessageBox::Warning,
                                           updateCheckFailureMessage(text, blocking),
                                           QMessageBox::Ok, QMessageBox::Ok),
                          &survived);
        return survived;
    };

    // After an earlier success a failure changes nothing in the gate: no retry is planned, and
    // only a check that is not silent gets a message box.
    if (updateClient && updateClient->hasSucceededCheck()) {
        if (!silent)
            showFailure(false);
        return;
    }
    // The delay is picked by the current count, which then grows: 30, 60, 120 and 300 seconds for
    // the first four failures. After that no retry is planned until an answered check sets the
    // count back to 0.
    if (retryCount < int(retryDelaysMs.size()) && retryTimer)
        retryTimer->start(retryDelaysMs[size_t(retryCount++)]);

    if (!mandatoryUpdatePending) {
        // A silent failure only changes the status line, and not during a capture, over a camera
        // problem or for a build that cannot update. Otherwise the box comes first and the start
        // follows it.
        if (silent) {
            const bool capturing = cameraManager && cameraManager->isCapturing();
            if (!capturing && !cameraProblemShown() && !isBuildWithoutUpdates(text))
                setStatusText(QStringLiteral(
                    "Офлайн-режим: сервер обновлений недоступен, работа разрешена."));
        } else if (!showFailure(false) || closing) {
            // The survival result is tested before closing, because a destroyed window has no
            // member left to read.
            return;
        }
        startAfterCheck(startAfter);
        return;
    }
    setStatusText(QStringLiteral(
        "Не удалось проверить обновления. Сканирование заблокировано до успешной проверки."));
    // With nobody waiting, the status line is enough; a start that waited or a check that is not
    // silent gets the blocking box.
    if (silent && !startAfter)
        return;
    showFailure(true);
}

void MainWindow::reportFailedUpdate(const QString &details, int exitCode)
{
    // Runs from the event loop, so the caller is not held up by the modal box. The details are
    // captured by value because the reference may be gone by then.
    QTimer::singleShot(0, this, [this, details, exitCode] {
        if (closing)
            return;
        execDialogGuarded(this,
                          makeUserErrorBox(this, QMessageBox::Warning,
                                           installfailure::failedUpdateError(
                                               details, exitCode,
                                               QCoreApplication::applicationDirPath()),
                                           QMessageBox::Ok, QMessageBox::Ok));
    });
}

void MainWindow::onCheckUpdatesClicked()
{
    if (closing)
        return;
    if (!updateClient) {
        execLocalizedMessageBox(this, QMessageBox::Information, QStringLiteral("Обновления"),
                                QStringLiteral("Модуль обновлений ещё не инициализирован."),
                                QMessageBox::Ok);
        return;
    }
    // A second click during a check finds the marker text in the label; saving that would lose the
    // status to be restored after a failure.
    if (statusLabel && statusLabel->text() != manualCheckStatus)
        statusBeforeManualCheck = statusLabel->text();
    setStatusText(manualCheckStatus);
    // Set before the request, so that even an answer given within the call counts as asked for.
    userInitiatedCheck = true;
    updateClient->checkNow(false);
}

void MainWindow::showUpdateDialog(const UpdateInfo &info, bool userInitiated, bool startAfter)
{
    if (closing || !updateClient || updateDialogOpen)
        return;
    // The operator may have declined an offer while this one was waiting, so the refusal is tested
    // again here; the waiting start still goes on.
    if (!info.mandatory && !userInitiated && optionalOfferDeclined) {
        startAfterCheck(startAfter);
        return;
    }
    // While this is set, offers that arrive are stored instead of opening a second dialog.
    updateDialogOpen = true;
    qInfo().noquote() << "[MainWindow] update offer shown:" << info.version
                      << (info.mandatory ? "(mandatory)" : "(optional)");
    bool survived = false;
    const int result =
        execDialogGuarded(this, new UpdateDialog(updateClient, info, this), &survived);
    // The flag is a member, so it can be cleared only once the window is known to exist.
    if (!survived)
        return;
    updateDialogOpen = false;
    if (closing)
        return;
    // An accepted dialog handed the package over and quits the program; a rejected mandatory
    // offer keeps scanning blocked.
    if (result == QDialog::Rejected && !info.mandatory) {
        // From now on, optional offers from background checks are not shown.
        optionalOfferDeclined = true;
        // If another offer arrived while the dialog was open, the start moves to that offer and is
        // not run now, unless a mandatory update blocks it.
        if (!pendingUpdate) {
            // Starting a capture can open modal boxes of its own, in which the window may be
            // destroyed; the guard is tested before any member.
            QPointer<MainWindow> self(this);
            if (startAfter)
                onStartCapture();
            else
                autoStartIfSingleCamera();
            if (!self || closing)
                return;
        } else if (startAfter && !mandatoryUpdatePending) {
            pendingUpdate->startAfter = true;
        }
    }
    // Takes up an offer that was stored while this dialog was open.
    if (pendingUpdate)
        scheduleDeferredUpdateDialog();
}

void MainWindow::storePendingUpdate(const UpdateInfo &info, bool userInitiated, bool startAfter)
{
    // The new offer is merged with the one in the single slot. If a mandatory offer with a waiting
    // start meets an optional one the operator asked for, the mandatory info stays and both flags
    // end up true.
    PendingUpdate next{info, userInitiated, startAfter};
    if (pendingUpdate) {
        // A waiting mandatory offer is never replaced by an optional one; no flag gets lost.
        if (pendingUpdate->info.mandatory && !info.mandatory)
            next.info = pendingUpdate->info;
        next.userInitiated = next.userInitiated || pendingUpdate->userInitiated;
        next.startAfter = next.startAfter || pendingUpdate->startAfter;
    }
    pendingUpdate = next;
}

void MainWindow::clearPendingUpdate()
{
    // The flags go with the offer, so a caller that still needs a waiting start must have taken it
    // before.
    pendingUpdate.reset();
}

void MainWindow::scheduleDeferredUpdateDialog()
{
    if (closing || !pendingUpdate)
        return;
    // Several calls may be queued at once: the first to run empties the slot, and the others find
    // nothing and return.
    QTimer::singleShot(0, this, [this] {
        if (closing || !pendingUpdate)
            return;
        // The offer is moved out before the dialog runs, which leaves the slot free for answers
        // that arrive meanwhile.
        const PendingUpdate next = *std::exchange(pendingUpdate, std::nullopt);
        showUpdateDialog(next.info, next.userInitiated, next.startAfter);
    });
}

bool MainWindow::cameraProblemShown() const
{
    // Refused camera nodes count as a problem only while no camera is selected; a recorded camera
    // error counts in any case.
    return lastCameraError.has_value() || (!refusedCameraNodes.isEmpty() && !hasCameraSelection());
}

// While a mandatory update is pending, the places that would scan offer it again instead.
void MainWindow::offerCachedMandatoryUpdate()
{
    // The offer is passed as asked for and without a start, so accepting or rejecting it does not
    // set off a scan.
    if (mandatoryUpdatePending && updateClient && updateClient->hasCachedUpdate())
        showUpdateDialog(updateClient->cachedUpdate(), true, false);
}
