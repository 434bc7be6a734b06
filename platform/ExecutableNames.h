#pragma once

#include <QString>

// The file names of the two programs and of the updater's temporary copies. The Windows
// build names them "*.exe"; every other build uses plain names. Callers take them from here
// only, so packages, the updater and the clean-up all agree.
namespace platform {

#ifdef Q_OS_WIN
inline constexpr char executableSuffix[] = ".exe";
#else
inline constexpr char executableSuffix[] = "";
#endif

// The GUI program ("Quorvanta.exe" on Windows).
inline QString applicationExecutableName() { return QStringLiteral("Quorvanta") + executableSuffix; }

// The console updater ("updater.exe" on Windows).
inline QString updaterExecutableName() { return QStringLiteral("updater") + executableSuffix; }

// The updater copy written to the temp folder before hand-over; %1 is the offered version.
inline QString updaterBootstrapTemplate()
{
    return QStringLiteral("Quorvanta-updater-bootstrap-%1") + executableSuffix;
}

// Glob matching every bootstrap copy in the temp folder, for clean-up at start.
inline QString updaterBootstrapGlob()
{
    return QStringLiteral("Quorvanta-updater-bootstrap-*") + executableSuffix;
}

// A bootstrap copy left in the application folder by older releases.
inline QString legacyBootstrapName() { return QStringLiteral("updater-bootstrap") + executableSuffix; }

} // namespace platform
