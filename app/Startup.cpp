/*
 * Carries out the start-up and clean-up work around the main window: identity, palette, the
 * single-instance lock, crash capture, recovery of a cut-off update and removal of its leftovers.
 * Crash capture shares one static path buffer: installCrashCapture reads the previous marker,
 * fills the buffer and only then arms the handlers, which write through writeCrashMarker. Recovery
 * returns a notice that a separate function shows, and a notice without a message stays silent.
 * The leftovers sweep leaves backup and staged files alone while an install still counts as
 * interrupted, so a later recovery can use them.
 */
#include "app/Startup.h"

#include "app/boxes/MessageBoxes.h"
#include "logging/PersistentLogger.h"
#include "platform/ExecutableNames.h"
#include "platform/LinkSafeFiles.h"
#include "platform/PlatformAdvice.h"
#include "platform/native/InstallFiles.h"
#include "update/InstallFailureMarker.h"
#include "update/UpdateFolder.h"
#include "updater/InstallTransaction.h"
#include "updater/package/InstallJournal.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QLockFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleHints>
#include <QThreadPool>

#include <exception>
#include <filesystem>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>
#endif

// ---- Identity and versions

void setApplicationIdentity()
{
    QCoreApplication::setApplicationName(QString::fromLatin1(applicationNameText));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(applicationVersionText));
    QCoreApplication::setOrganizationName(QString::fromLatin1(organisationNameText));
}

QString normalizeVersion(const QString &text)
{
    static const QRegularExpression threeNumbers(QStringLiteral("\\A\\d+\\.\\d+\\.\\d+\\z"));
    QString version = text.trimmed();
    if (version.startsWith(u'v') || version.startsWith(u'V'))
        version.remove(0, 1);
    // Both cuts are needed because either mark may come first: "1.2.3+build-4" becomes
    // "1.2.3+build" and then "1.2.3". A text such as "1.2" passes through uncut and fails the
    // match, giving an empty result.
    version = version.section(u'-', 0, 0).section(u'+', 0, 0);
    return threeNumbers.match(version).hasMatch() ? version : QString();
}

QString resolvedAppVersion()
{
    // The built-in text wins whenever it has the three-number form. The application object's
    // version and the literal below are reached only when it does not.
    QString version = normalizeVersion(QString::fromLatin1(applicationVersionText));
    if (version.isEmpty())
        version = normalizeVersion(QCoreApplication::applicationVersion());
    return version.isEmpty() ? QStringLiteral("0.2.1") : version;
}

QString abbreviateId(const QString &id)
{
    // Below 16 characters the first and last eight would overlap, so the text stays whole.
    if (id.size() <= 15)
        return id;
    return id.left(8) + QStringLiteral("...") + id.right(8);
}

// ---- Look

void applyLightColourScheme(QApplication &app)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QGuiApplication::styleHints()->setColorScheme(Qt::ColorScheme::Light);
#endif
    // Older Qt has no scheme switch; the style's own palette is its light one.
    if (QStyle *style = app.style())
        QApplication::setPalette(style->standardPalette());
}

// ---- Single instance

SingleInstanceGuard::SingleInstanceGuard(const QString &folder)
{
    const QString directory =
        folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                         : folder;
    // Returning here leaves the outcome at its initial Unavailable, with no lock object made.
    if (directory.isEmpty() || !QDir().mkpath(directory))
        return;
    lock = std::make_unique<QLockFile>(
        QDir(directory).filePath(QStringLiteral("Quorvanta_SingleInstance.lock")));
    // Age never makes the lock stale; a lock whose process is gone is.
    lock->setStaleLockTime(0);
    // A zero timeout means one attempt without waiting, so a second start learns its outcome at
    // once. On success the lock object stays in the member, which keeps the lock held for the
    // guard's lifetime.
    if (lock->tryLock(0)) {
        result = Outcome::Acquired;
        return;
    }
    // Only LockFailedError says that another process holds the lock. Other errors, such as a
    // missing permission, become Unavailable, so they are not mistaken for a second instance.
    result = lock->error() == QLockFile::LockFailedError ? Outcome::OtherInstanceRuns
                                                         : Outcome::Unavailable;
    lock.reset();
}

// Defined here, where QLockFile is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
SingleInstanceGuard::~SingleInstanceGuard() = default;

UserFacingError secondInstanceError()
{
    UserFacingError error;
    error.title = QStringLiteral("Quorvanta");
    error.message = QStringLiteral("Приложение Quorvanta уже запущено.");
    error.hints = {
        QStringLiteral("Найдите открытое окно Quorvanta на панели задач внизу экрана."),
        platform::hiddenInstanceHint(),
    };
    return error;
}

void showSecondInstanceBox()
{
    QMessageBox *box = makeUserErrorBox(nullptr, QMessageBox::Information, secondInstanceError(),
                                        QMessageBox::Ok, QMessageBox::NoButton);
    box->exec();
    // The box was made with a null parent, so no parent widget deletes it.
    delete box;
}

// ---- Crash capture

namespace {

// The marker's native path, written once before the handlers are armed and only read after.
// An empty buffer means capture is off. Signal handlers read it without allocating.
char crashMarkerPath[4096] = {};

#ifndef Q_OS_WIN
// The fatal-signal handlers run here, so a stack overflow can still be reported.
alignas(16) char crashAlternateStack[64 * 1024];
#endif

// Fills `out` with `digits` upper-case hexadecimal digits of `value`, most significant first.
void putHex(char *out, unsigned long long value, int digits)
{
    static const char table[] = "0123456789ABCDEF";
    // Works from the last position back, taking the lowest four bits each time. Small values are
    // padded with zeros on the left, and bits beyond the requested digits are dropped.
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = table[value & 0xF];
        value >>= 4;
    }
}

// "exception=0x" 8 digits " addr=0x" 16 digits "\n": 45 bytes.
int formatCrashLine(char (&line)[96], unsigned code, unsigned long long address)
{
    static const char head[] = "exception=0x";
    static const char middle[] = " addr=0x";
    // Builds the line by hand because it runs inside a signal handler, where printf-style
    // formatting and allocation are not allowed. The parts add up to 12 + 8 + 8 + 16 + 1 = 45
    // bytes, well within the 96-byte buffer. No terminating zero is added, so callers must use the
    // returned length.
    int at = 0;
    for (const char *c = head; *c; ++c)
        line[at++] = *c;
    // Signal 11, for example, is written as 0000000B.
    putHex(line + at, code, 8);
    at += 8;
    for (const char *c = middle; *c; ++c)
        line[at++] = *c;
    putHex(line + at, address, 16);
    at += 16;
    line[at++] = '\n';
    return at;
}

#ifndef Q_OS_WIN
// Where the failing instruction was (what Windows reports as the exception address); the
// faulting data address when the context does not say.
unsigned long long crashAddress(const siginfo_t *info, const void *context)
{
    const auto *machine = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    if (machine)
        return static_cast<unsigned long long>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (machine)
        return static_cast<unsigned long long>(machine->uc_mcontext.pc);
#endif
    // Reached on other processors or with a null context. Without signal information the address
    // is reported as 0.
    return info ? reinterpret_cast<unsigned long long>(info->si_addr) : 0ULL;
}

void crashSignalHandler(int signalNumber, siginfo_t *info, void *context)
{
    char line[96];
    const unsigned long long address = crashAddress(info, context);
    const int length = formatCrashLine(line, unsigned(signalNumber), address);
    writeCrashMarker(line, length);
    // The default action (termination, core dump) runs once this handler returns: a fault
    // repeats at the same instruction, a sent signal is pending again.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    // Without this reset the signal raised below would enter this handler again instead of ending
    // the process. It is blocked while its own handler runs, so it is delivered once the handler
    // returns.
    sigaction(signalNumber, &fallback, nullptr);
    raise(signalNumber);
}
#endif

[[noreturn]] void crashTerminateHandler()
{
    static const char line[] = "terminate=1\n";
    // The length leaves out the string's terminating zero, so 12 bytes are written.
    writeCrashMarker(line, int(sizeof(line) - 1));
    // abort raises SIGABRT, which is not among the armed signals, so crashSignalHandler does not
    // replace the marker just written.
    std::abort();
}

void armCrashHandlers()
{
#ifndef Q_OS_WIN
    // After a stack overflow the normal stack has no room for a handler. sigaltstack registers the
    // static buffer for the calling thread, and SA_ONSTACK below makes the handler use it.
    stack_t alternate = {};
    alternate.ss_sp = crashAlternateStack;
    alternate.ss_size = sizeof(crashAlternateStack);
    sigaltstack(&alternate, nullptr);
    struct sigaction action = {};
    // SA_SIGINFO selects this three-argument form, which supplies the fault information and
    // machine context that crashAddress reads.
    action.sa_sigaction = crashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaction(signalNumber, &action, nullptr);
#endif
    std::set_terminate(crashTerminateHandler);
}

} // namespace

void writeCrashMarker(const char *bytes, int count)
{
    if (crashMarkerPath[0] == 0 || !bytes || count <= 0)
        return;
#ifndef Q_OS_WIN
    // A new file at the fixed name: a link or FIFO put there is removed, never followed or
    // waited on, and one planted between the two calls makes the open fail.
    unlink(crashMarkerPath);
    const int file = open(crashMarkerPath,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (file < 0)
        return;
    // write may take only part of the bytes, so the remainder is offered again. An error or a zero
    // return ends the loop, which leaves a shorter marker rather than a handler that never
    // finishes.
    while (count > 0) {
        const ssize_t written = write(file, bytes, size_t(count));
        if (written <= 0)
            break;
        bytes += written;
        count -= int(written);
    }
    close(file);
#endif
}

QString consumePreviousCrashMarker(const QString &markerPath)
{
    QString details;
    QFile marker;
    // Only a regular file is read: a FIFO there would block the start, and a link would show
    // a line of some other file.
    const platform::LinkSafeOpen opened =
        platform::openWithoutFollowingLinks(marker, markerPath, QIODevice::ReadOnly);
    // Nothing lies at the name, so there is nothing to delete either. Every other outcome goes on
    // to the removal below, including a file that was refused or could not be opened.
    if (opened == platform::LinkSafeOpen::Missing)
        return details;
    if (opened == platform::LinkSafeOpen::Opened) {
        // The limit bounds what reaches the log if a large file lies at this name; a line from
        // formatCrashLine needs only 45 bytes.
        details = QString::fromUtf8(marker.read(256)).trimmed();
        // Closed before the removal below, since Windows generally refuses to delete an open file.
        marker.close();
        if (!details.isEmpty())
            PersistentLogger::logEvent(QStringLiteral("previous_app_crash"),
                                       {{QStringLiteral("details"), details}});
    }
    QFile::remove(markerPath);
    return details;
}

void installCrashCapture(const QString &logDirectory)
{
    if (logDirectory.isEmpty())
        return;
    const QString markerPath = QDir(logDirectory).filePath(QStringLiteral("last_crash.txt"));
    // Must come before arming: the handlers write to this same name and unlink what lies there, so
    // a crash in between would wipe out the previous run's report.
    consumePreviousCrashMarker(markerPath);
    const QByteArray nativePath = QFile::encodeName(QDir::toNativeSeparators(markerPath));
    // The extra byte is for the terminating zero, so the longest usable path is 4095 bytes.
    // Returning here leaves the buffer empty, which keeps writeCrashMarker off.
    if (nativePath.size() + 1 > int(sizeof(crashMarkerPath)))
        return; // too long for the handlers' buffer: no capture
    // The path is complete, with its terminating zero, before the handlers are armed, so a handler
    // does not meet a half-written one.
    std::copy(nativePath.cbegin(), nativePath.cend(), crashMarkerPath);
    crashMarkerPath[nativePath.size()] = 0;
    armCrashHandlers();
}

// ---- Interrupted update

namespace {

std::filesystem::path toFileSystemPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

InterruptedUpdateNotice settleInterruptedUpdate(const QString &applicationDir,
                                                const QString &programPath)
{
    InterruptedUpdateNotice notice;
    if (applicationDir.isEmpty())
        return notice;
    const std::filesystem::path program = toFileSystemPath(programPath);
    // Taken before the recovery as a baseline. True here and false afterwards means that the
    // recovery put a different program file at this path.
    const bool wasRunningProgram = platform::runningProgramIs(program);
    std::string error;
    const updater::InterruptedInstallOutcome outcome =
        updater::settleInterruptedInstall(toFileSystemPath(applicationDir), &error);
    const QString reason = QString::fromStdString(error);
    // Title and details are common to the cases that report something. Cases with nothing to tell
    // return a fresh notice instead, whose empty message keeps the box from appearing.
    notice.error.title = QStringLiteral("Quorvanta");
    notice.error.details = reason;
    switch (outcome) {
    case updater::InterruptedInstallOutcome::None:
        return {};
    case updater::InterruptedInstallOutcome::Settled:
        qInfo("Startup: an interrupted update install was finished or undone");
        // A restart is asked for only when the recovery itself swapped the file. If the path did
        // not hold the running program beforehand, or still holds it now, the operator is told
        // nothing.
        if (!wasRunningProgram || platform::runningProgramIs(program))
            return {};
        notice.error.message = QStringLiteral("Прерванное обновление Quorvanta завершено.");
        notice.error.hints = {QStringLiteral(
            "Закройте программу и запустите её снова, чтобы работать в новой версии.")};
        return notice;
    case updater::InterruptedInstallOutcome::FolderOpenToOthers:
        qWarning().noquote() << "Startup: interrupted update install left alone:" << reason;
        notice.warning = true;
        notice.error.message =
            QStringLiteral("Обновление Quorvanta было прервано, но папку программы могут изменять "
                           "другие пользователи, поэтому программа не стала её восстанавливать.");
        notice.error.hints = {
            QStringLiteral("Попросите администратора запретить другим пользователям запись в "
                           "папку программы и запустите программу снова."),
            QStringLiteral("Если это невозможно — переустановите Quorvanta."),
        };
        return notice;
    case updater::InterruptedInstallOutcome::LockFileUnusable:
        // The advice is worked out afresh from the folder. Its problem text follows the general
        // sentence after a blank line, and its repair step becomes the first hint. An empty
        // problem falls through to the general failure notice below.
        if (const installfailure::LockFileAdvice lock =
                installfailure::lockFileAdvice(applicationDir);
            !lock.problem.isEmpty()) {
            qWarning().noquote() << "Startup: interrupted update install left alone:" << reason;
            notice.warning = true;
            notice.error.message =
                QStringLiteral("Обновление Quorvanta было прервано, но программа "
                               "не стала восстанавливать свою папку.\n\n") +
                lock.problem;
            notice.error.hints = {lock.repair, QStringLiteral("Затем запустите программу снова.")};
            return notice;
        }
        break; // mended meanwhile: the next start settles the install
    case updater::InterruptedInstallOutcome::Failed:
        break;
    }
    // Reached by a failed recovery and by a lock file for which no problem is found any more. Both
    // advise another start, because the recovery is tried again then.
    qWarning().noquote() << "Startup: an interrupted update install could not be settled:"
                         << reason;
    notice.warning = true;
    notice.error.message = QStringLiteral(
        "Обновление Quorvanta было прервано, и восстановить файлы программы не удалось.");
    notice.error.hints = {
        QStringLiteral("Закройте программу и запустите её снова: восстановление будет повторено."),
        QStringLiteral("Если сообщение появится снова — переустановите Quorvanta или обратитесь к "
                       "администратору."),
    };
    return notice;
}

void showInterruptedUpdateNotice(const InterruptedUpdateNotice &notice)
{
    if (notice.error.message.isEmpty())
        return;
    QMessageBox *box =
        makeUserErrorBox(nullptr, notice.warning ? QMessageBox::Warning : QMessageBox::Information,
                         notice.error, QMessageBox::Ok, QMessageBox::NoButton);
    box->exec();
    delete box;
}

// ---- Update leftovers

namespace {

// The home folder, a folder above it, or a root: never walked for backups.
bool isBroadFolder(const QString &folder)
{
    // The canonical path resolves links, so a link to the home folder is recognised too. It is
    // empty for a folder that does not exist, and such a folder counts as broad, which skips the
    // walk.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty() || QDir(canonical).isRoot())
        return true;
    const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
    if (home.isEmpty())
        return false;
    // The added slash compares whole folder names: "/home" matches as a parent of "/home/anna",
    // but "/home/an" does not.
    return home == canonical || home.startsWith(canonical + u'/');
}

} // namespace

void removeUpdaterLeftovers()
{
    const QString applicationDir = QCoreApplication::applicationDirPath();
    const QString tempDir = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    const QString updateFolders = updatefolder::baseFolder();
    // The three paths are worked out on the calling thread and captured by value, so the pool task
    // depends on nothing that may be gone when it runs.
    QThreadPool::globalInstance()->start([applicationDir, tempDir, updateFolders] {
        removeUpdaterLeftoversIn(applicationDir, tempDir);
        // When both are the same folder, removeUpdaterLeftoversIn has already cleared the stale
        // update folders there.
        if (updateFolders != tempDir)
            updatefolder::removeStaleFolders(updateFolders);
    });
}

void removeUpdaterLeftoversIn(const QString &applicationDir, const QString &tempDir)
{
    if (!applicationDir.isEmpty()) {
        const QDir application(applicationDir);
        const QString bootstrap = application.filePath(platform::legacyBootstrapName());
        if (QFile::exists(bootstrap))
            QFile::remove(bootstrap);
        // The two conditions guard the recursive walks only; the old bootstrap above is removed in
        // either case. An interrupted install may still need its backup and staged files, so
        // neither kind is touched until it is settled.
        if (!isBroadFolder(applicationDir) &&
            !updater::installWasInterrupted(toFileSystemPath(applicationDir))) {
            // Links to folders are not followed: nothing outside the folder is touched.
            QDirIterator backups(
                applicationDir, {QStringLiteral("*") + QLatin1StringView(updater::backupSuffix)},
                QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (backups.hasNext())
                QFile::remove(backups.next());
            // With no interrupted install left to finish, these new files will not be renamed into
            // place any more.
            QDirIterator staged(
                applicationDir, {QStringLiteral("*") + QLatin1StringView(updater::stagedSuffix)},
                QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (staged.hasNext())
                QFile::remove(staged.next());
        }
    }
    if (!tempDir.isEmpty()) {
        // Lists only the temp folder itself, without descending. The list is complete before the
        // first removal, so deleting does not disturb the listing.
        const QFileInfoList copies = QDir(tempDir).entryInfoList({platform::updaterBootstrapGlob()},
                                                                 QDir::Files, QDir::Unsorted);
        for (const QFileInfo &copy : copies)
            QFile::remove(copy.absoluteFilePath());
        // A package of a failed hand-over or install is of no use to a later run.
        updatefolder::removeStaleFolders(tempDir);
    }
}
