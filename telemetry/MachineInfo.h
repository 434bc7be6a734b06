#pragma once

#include "platform/MachineProbes.h"

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <optional>

// The description of the computer for "app_start" and every clip sidecar.
namespace telemetry {

// Built once per process; every text is empty when its source gives nothing.
struct MachineInfo
{
    QString cpuBrand;
    int cpuPhysicalCores = 0;
    int cpuLogicalCores = 0;
    QString cpuArch;
    qint64 ramTotalMb = 0;
    QString gpuName;
    QString manufacturer;
    QString model;
    QString osPretty;
    QString osKernel;
    QString locale;
    QString timezone;
    QString qtVersion;
    QString opencvVersion;
    bool haveLibdmtx = true;

    // The fixed keys always; "cpu_brand", "gpu_name", "manufacturer", "model" when not empty.
    QJsonObject toJson() const;
};

// The momentary state, taken for each sidecar.
struct HostRuntimeSnapshot
{
    qint64 ramAvailableMb = 0;
    int ramLoadPct = 0;
    qint64 processRssMb = 0;
    qint64 spoolFreeDiskMb = -1;
    std::optional<bool> acPower;
    std::optional<bool> powerSaver;
    QString cameraPrivacyWindows;
    qint64 appUptimeS = 0;
};

// The process's one record, built on first use from any thread.
const MachineInfo &machineInfo();
// A fresh record from the given /proc and /sys roots (what machineInfo builds from the real ones).
MachineInfo buildMachineInfo(const platform::SystemRoots &roots);

HostRuntimeSnapshot collectHostRuntime(const QString &spoolDir);
HostRuntimeSnapshot collectHostRuntime(const QString &spoolDir, const platform::SystemRoots &roots);

// machineInfo().toJson() with the snapshot's keys; optional keys only when known.
QJsonObject hostSnapshotJson(const QString &spoolDir);
QJsonObject hostSnapshotJson(const MachineInfo &machine, const HostRuntimeSnapshot &snapshot);

// Milliseconds since the process-wide uptime clock started (on its first read).
qint64 appUptimeMs();
// Whole seconds of appUptimeMs().
qint64 appUptimeSeconds();

// normalizeWhitespace, and empty for the placeholders firmware writes in place of a name.
QString cleanHardwareString(const QString &text);
// Runs of white space become one blank; none at the ends.
QString normalizeWhitespace(const QString &text);

int physicalCoreCount();
QString primaryGpuName();

} // namespace telemetry
