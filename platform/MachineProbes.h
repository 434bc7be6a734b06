#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// What the kernel tells about the computer, read from /proc and /sys. The roots are parameters so
// tests can point them at a fake tree. Every probe returns "nothing" when its source is missing
// or unreadable; none needs privileges (no serial numbers, no root-only files).
namespace platform {

struct SystemRoots
{
    QString proc = QStringLiteral("/proc");
    QString sys = QStringLiteral("/sys");
};

// The processor brand string of the CPUID extended leaves (Latin-1, as the processor gives it);
// empty when the processor has no such leaves or is not an x86.
QString cpuBrandString();

// Online logical processors (devices/system/cpu/online); 0 when unknown.
int onlineCpuCount(const SystemRoots &roots);

// Distinct (package, core) pairs of the online processors' topology; 0 when unknown.
int physicalCoreCount(const SystemRoots &roots);

struct MemoryStatus
{
    qint64 totalBytes = -1;
    qint64 availableBytes = -1;
};
// MemTotal and MemAvailable of meminfo; -1 for what is missing.
MemoryStatus memoryStatus(const SystemRoots &roots);

// VmRSS of self/status in bytes; -1 when missing.
qint64 processResidentBytes(const SystemRoots &roots);

// Whether a mains supply (class/power_supply of type "Mains") is online; empty when the machine
// reports none.
std::optional<bool> mainsPowerOnline(const SystemRoots &roots);

// Whether the firmware's platform profile is "low-power"; empty when there is no such profile.
std::optional<bool> powerSaverActive(const SystemRoots &roots);

// A display adapter of class/drm: the one the firmware booted on (boot_vga) first, else the
// first card; its vendor, kernel driver and PCI id, such as "Intel i915 [8086:3e92]".
QString primaryGpuName(const SystemRoots &roots);

// The world-readable DMI system manufacturer and product name (class/dmi/id).
QString systemManufacturer(const SystemRoots &roots);
QString systemProductName(const SystemRoots &roots);

} // namespace platform
