#pragma once

#include "logging/UserFacingError.h"

#include <QString>

#include <memory>

class QApplication;
class QLockFile;

// Start-up work of the application that is not the window's.

// ---- Identity and versions

inline constexpr char applicationNameText[] = "Quorvanta";
inline constexpr char applicationVersionText[] = "0.2.55";
inline constexpr char organisationNameText[] = "Quorvanta";

// Application name, version and organisation: they decide where settings and logs live.
void setApplicationIdentity();

// "1.2.3" from texts such as " v1.2.3-beta+7 "; empty unless three dot-separated numbers remain.
QString normalizeVersion(const QString &text);

// The version the program shows: its own release number, else the application object's.
QString resolvedAppVersion();

// Long identifiers shortened to their first and last 8 characters around "...".
QString abbreviateId(const QString &id);

// ---- Look

// Qt's light palette whatever the desktop prefers (the style sheet is drawn for it).
void applyLightColourScheme(QApplication &app);

// ---- Single instance

// Holds the per-user lock while the program runs. A lock left by a process that no longer runs
// is taken over.
class SingleInstanceGuard
{
public:
    enum class Outcome
    {
        Acquired,
        OtherInstanceRuns,
        Unavailable
    };

    // The lock file "Quorvanta_SingleInstance.lock" in `folder` (empty: the per-user runtime
    // folder). Unavailable means the lock could not be made at all: run without the guard.
    explicit SingleInstanceGuard(const QString &folder = QString());
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard &) = delete;
    SingleInstanceGuard &operator=(const SingleInstanceGuard &) = delete;

    Outcome outcome() const { return result; }

private:
    std::unique_ptr<QLockFile> lock;
    Outcome result = Outcome::Unavailable;
};

// What the second start tells the operator.
UserFacingError secondInstanceError();

// Shows secondInstanceError in the information box and waits for the operator.
void showSecondInstanceBox();

// ---- Crash capture

// Reports ("previous_app_crash") and deletes the previous run's marker "last_crash.txt" in
// `logDirectory`, then arms the crash handlers: fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE)
// on an alternate stack, and std::terminate. Nothing when the folder is empty.
void installCrashCapture(const QString &logDirectory);

// The first part alone: the previous marker's text (at most 256 bytes, trimmed; empty when
// absent, empty, unreadable, or no regular file: a link or FIFO is never read), logged when not
// empty; whatever lies at the name is deleted in any case.
QString consumePreviousCrashMarker(const QString &markerPath);

// Writes the bytes to the armed marker path as a new file (whatever lay at the name is removed,
// never written through); nothing when capture is not armed. Only async-signal-safe calls:
// usable from a signal handler on a broken heap.
void writeCrashMarker(const char *bytes, int count);

// ---- Interrupted update

// What the operator is told after a start found an update install cut off in the program's
// folder; nothing when `error.message` is empty.
struct InterruptedUpdateNotice
{
    UserFacingError error;
    bool warning = false; // the folder could not be put right: a warning, else information
};

// Finishes or undoes an update install that was cut off in `applicationDir` (its install
// journal is still there) before the program uses the folder, with the updater's own recovery.
// `programPath` is this program's file in that folder: when the recovery put a new one there,
// the running (old) program asks to be started again.
InterruptedUpdateNotice settleInterruptedUpdate(const QString &applicationDir,
                                                const QString &programPath);

// Shows the notice, when there is one, and waits for the operator.
void showInterruptedUpdateNotice(const InterruptedUpdateNotice &notice);

// ---- Update leftovers

// Removes what an earlier update left behind: the old bootstrap copy of the updater and every
// "*.quorvanta-bak" backup in the application folder (at any depth), the bootstrap copies
// directly in the temp folder, and the private update folders of earlier runs with the package
// and the bootstrap copy a failed hand-over or install left in them, and new files never renamed
// into place ("*.quorvanta-new"). While an install journal lies in the application folder (its
// recovery at start failed), the interrupted install still needs its backups (they may be the only
// copies of the old release), so they are kept for the next attempt. Failures are ignored and
// nothing is logged. Runs on a pool thread so a large folder never stalls the window.
void removeUpdaterLeftovers();

// The same, synchronously, for the given application and temp folders; an empty one is left
// out. The backup walk is skipped for a folder that is no install folder: the home folder, a
// folder holding it, or a file-system root (a binary run from there must not sweep it).
void removeUpdaterLeftoversIn(const QString &applicationDir, const QString &tempDir);
