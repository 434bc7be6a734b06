#pragma once

// The file names of the two programs and of the updater's temporary copies. The Windows
// build names them "*.exe"; every other build uses plain names. Callers take them from here
// only, so packages, the updater and the clean-up all agree. The plain `const char*` forms
// serve code without Qt (the console updater); the QString forms are built from them.
namespace platform {

#ifdef _WIN32
inline constexpr char executableSuffix[] = ".exe";
inline constexpr char applicationExecutableNameText[] = "Quorvanta.exe";
inline constexpr char updaterExecutableNameText[] = "updater.exe";
#else
inline constexpr char executableSuffix[] = "";
inline constexpr char applicationExecutableNameText[] = "Quorvanta";
inline constexpr char updaterExecutableNameText[] = "updater";
#endif

} // namespace platform

#ifdef QT_CORE_LIB
#include <QString>

namespace platform {

// The GUI program ("Quorvanta.exe" on Windows).
inline QString applicationExecutableName()
{
    return QString::fromLatin1(applicationExecutableNameText);
}

// The console updater ("updater.exe" on Windows).
inline QString updaterExecutableName()
{
    return QString::fromLatin1(updaterExecutableNameText);
}

// The updater copy written before hand-over beside the downloaded zip, in the download's private
// folder; %1 is the process id.
inline QString updaterBootstrapTemplate()
{
    return QStringLiteral("Quorvanta-updater-bootstrap-%1") + executableSuffix;
}

// Glob matching the bootstrap copies older releases left directly in the temp folder, for
// clean-up at start.
inline QString updaterBootstrapGlob()
{
    return QStringLiteral("Quorvanta-updater-bootstrap-*") + executableSuffix;
}

// A bootstrap copy left in the application folder by older releases.
inline QString legacyBootstrapName()
{
    return QStringLiteral("updater-bootstrap") + executableSuffix;
}

} // namespace platform
#endif
