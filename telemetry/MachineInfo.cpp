/*
 * Builds the JSON description of the computer from two parts: a hardware and system record made
 * once per process, and a reading of memory, power and disk taken anew on each call.
 * hostSnapshotJson joins them, adding the momentary keys to the fixed record. Overloads with a
 * SystemRoots argument probe the given roots, while the short ones pass the default roots. Numbers
 * keep their defaults when a probe gives no usable value.
 */
#include "telemetry/MachineInfo.h"

#include "logging/CameraPrivacy.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QSysInfo>
#include <QThread>
#include <QTimeZone>

#include <opencv2/core/version.hpp>

namespace telemetry {

namespace {

// Shifting a byte count right by 20 divides it by 1048576, so 8589934592 bytes become 8192.
constexpr int mibShift = 20;

} // namespace

QString normalizeWhitespace(const QString &text)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.simplified().replace(blanks, QStringLiteral(" "));
}

QString cleanHardwareString(const QString &text)
{
    const QString normalized = normalizeWhitespace(text);
    if (normalized.isEmpty())
        return {};
    // Entries must be lower case, since the text is lowered before the lookup. The whole text must
    // match: "Default String" gives empty, "Default String 2" is kept.
    static const QStringList placeholders = {
        QStringLiteral("to be filled by o.e.m."), QStringLiteral("default string"),
        QStringLiteral("system manufacturer"),    QStringLiteral("system product name"),
        QStringLiteral("not applicable"),         QStringLiteral("none"),
    };
    return placeholders.contains(normalized.toLower()) ? QString() : normalized;
}

qint64 appUptimeMs()
{
    // The first caller starts the timer and reads about 0; a static local is initialized once even
    // when threads race for it.
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

qint64 appUptimeSeconds()
{
    return appUptimeMs() / 1000;
}

int physicalCoreCount()
{
    return platform::physicalCoreCount(platform::SystemRoots());
}

QString primaryGpuName()
{
    return normalizeWhitespace(platform::primaryGpuName(platform::SystemRoots()));
}

MachineInfo buildMachineInfo(const platform::SystemRoots &roots)
{
    // Called for its side effect: the uptime clock starts here at the latest, not at the first
    // snapshot.
    appUptimeSeconds();
    MachineInfo info;
    info.cpuLogicalCores = qMax(1, QThread::idealThreadCount());
    info.cpuArch = QSysInfo::currentCpuArchitecture();
    info.osPretty = QSysInfo::prettyProductName();
    info.osKernel = QSysInfo::kernelVersion();
    info.locale = QLocale::system().name();
    info.timezone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    info.qtVersion = QString::fromLatin1(qVersion());
    info.opencvVersion = QStringLiteral(CV_VERSION);
    info.haveLibdmtx = true;
    info.cpuBrand = normalizeWhitespace(platform::cpuBrandString());
    // The probe's count replaces Qt's only when positive, so the value stays at least 1.
    if (const int online = platform::onlineCpuCount(roots); online > 0)
        info.cpuLogicalCores = online;
    const int physical = platform::physicalCoreCount(roots);
    // Without a physical count the logical one stands in, so this must come after the logical
    // count is final.
    info.cpuPhysicalCores = physical >= 1 ? physical : info.cpuLogicalCores;
    if (const qint64 total = platform::memoryStatus(roots).totalBytes; total > 0)
        info.ramTotalMb = total >> mibShift;
    info.gpuName = normalizeWhitespace(platform::primaryGpuName(roots));
    info.manufacturer = cleanHardwareString(platform::systemManufacturer(roots));
    info.model = cleanHardwareString(platform::systemProductName(roots));
    return info;
}

const MachineInfo &machineInfo()
{
    static const MachineInfo info = buildMachineInfo(platform::SystemRoots());
    return info;
}

QJsonObject MachineInfo::toJson() const
{
    QJsonObject json{
        {QStringLiteral("cpu_arch"), cpuArch},
        {QStringLiteral("cpu_physical_cores"), cpuPhysicalCores},
        {QStringLiteral("cpu_logical_cores"), cpuLogicalCores},
        {QStringLiteral("ram_total_mb"), ramTotalMb},
        {QStringLiteral("os_pretty"), osPretty},
        {QStringLiteral("os_kernel"), osKernel},
        {QStringLiteral("locale"), locale},
        {QStringLiteral("timezone"), timezone},
    };
    const auto addIfSet = [&json](const char *key, const QString &value) {
        if (!value.isEmpty())
            json.insert(QLatin1StringView(key), value);
    };
    addIfSet("cpu_brand", cpuBrand);
    addIfSet("gpu_name", gpuName);
    addIfSet("manufacturer", manufacturer);
    addIfSet("model", model);
    return json;
}

HostRuntimeSnapshot collectHostRuntime(const QString &spoolDir)
{
    return collectHostRuntime(spoolDir, platform::SystemRoots());
}

HostRuntimeSnapshot collectHostRuntime(const QString &spoolDir, const platform::SystemRoots &roots)
{
    HostRuntimeSnapshot snapshot;
    snapshot.appUptimeS = appUptimeSeconds();
    snapshot.cameraPrivacyWindows = logging::consentName(logging::cameraPrivacyConsent());
    const platform::MemoryStatus memory = platform::memoryStatus(roots);
    // The total must be above zero because it is the divisor below; otherwise both memory fields
    // stay 0.
    if (memory.totalBytes > 0 && memory.availableBytes >= 0) {
        snapshot.ramAvailableMb = memory.availableBytes >> mibShift;
        // An available figure above the total counts as 0 used. With 8000 bytes in all and 2000
        // available, 6000 are used and the load is 75.
        const qint64 used = qMax<qint64>(0, memory.totalBytes - memory.availableBytes);
        snapshot.ramLoadPct = int(used * 100 / memory.totalBytes);
    }
    if (const qint64 rss = platform::processResidentBytes(roots); rss >= 0)
        snapshot.processRssMb = rss >> mibShift;
    snapshot.acPower = platform::mainsPowerOnline(roots);
    snapshot.powerSaver = platform::powerSaverActive(roots);
    if (!spoolDir.isEmpty()) {
        const QStorageInfo storage(spoolDir);
        // An invalid volume gives -1 and leaves the field at its default, so a full disk can still
        // report 0.
        const qint64 available = storage.isValid() ? storage.bytesAvailable() : -1;
        if (available >= 0)
            snapshot.spoolFreeDiskMb = available / 1048576;
    }
    return snapshot;
}

QJsonObject hostSnapshotJson(const QString &spoolDir)
{
    return hostSnapshotJson(machineInfo(), collectHostRuntime(spoolDir));
}

QJsonObject hostSnapshotJson(const MachineInfo &machine, const HostRuntimeSnapshot &snapshot)
{
    QJsonObject json = machine.toJson();
    json.insert(QStringLiteral("ram_available_mb"), snapshot.ramAvailableMb);
    json.insert(QStringLiteral("ram_load_pct"), snapshot.ramLoadPct);
    json.insert(QStringLiteral("process_rss_mb"), snapshot.processRssMb);
    // 0 is a real reading and is written; only -1 drops the key.
    if (snapshot.spoolFreeDiskMb != -1)
        json.insert(QStringLiteral("spool_free_disk_mb"), snapshot.spoolFreeDiskMb);
    // Tests whether the value is known, not whether it is true: a known false is still written.
    if (snapshot.acPower)
        json.insert(QStringLiteral("ac_power"), *snapshot.acPower);
    if (snapshot.powerSaver)
        json.insert(QStringLiteral("power_saver"), *snapshot.powerSaver);
    json.insert(QStringLiteral("camera_privacy_windows"), snapshot.cameraPrivacyWindows);
    return json;
}

} // namespace telemetry
