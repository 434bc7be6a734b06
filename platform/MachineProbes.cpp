/*
 * Answers questions about the processor, memory, power supply, graphics card and maker by reading
 * small kernel text files below the given roots; only the processor brand comes from the CPUID
 * instruction instead. The probes fetch their text through readText, which turns a missing file
 * into an empty string, and the parsers turn that into the "unknown" result of each probe. Nothing
 * is cached, so a repeated call sees the current state.
 */
#include "platform/MachineProbes.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

namespace {

// Bounds a single read; a longer file is cut at this size, not rejected.
constexpr qint64 maxProbeBytes = 64 * 1024;

// Missing, unreadable and empty files all give an empty string. Trimming drops the newline that
// ends kernel values, which the comparisons with "1" or "Mains" depend on.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(maxProbeBytes)).trimmed();
}

QString cpuDir(const SystemRoots &roots)
{
    return roots.sys + QStringLiteral("/devices/system/cpu");
}

// "0-3,6,8-9" -> {0,1,2,3,6,8,9}; empty on any malformed part.
QList<int> parseCpuList(const QString &text)
{
    QList<int> cpus;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList bounds = part.trimmed().split(QLatin1Char('-'));
        bool okFirst = false;
        bool okLast = true;
        const int first = bounds.value(0).toInt(&okFirst);
        // A lone number is a range of one: "6" gives first = last = 6.
        const int last = bounds.size() == 2 ? bounds.at(1).toInt(&okLast) : first;
        // One bad part discards the whole list, so a caller sees "unknown" and not a count that is
        // too low. "8-" fails on the empty upper bound, "-1" on the empty lower one, and the span
        // limit stops an absurd range from filling the memory.
        if (!okFirst || !okLast || bounds.size() > 2 || first < 0 || last < first ||
            last - first > 65536)
            return {};
        for (int cpu = first; cpu <= last; ++cpu)
            cpus.append(cpu);
    }
    return cpus;
}

// "MemTotal:       16318412 kB" -> bytes.
qint64 kilobyteField(const QString &text, QLatin1StringView key)
{
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // The colon must follow at once, so that a longer field name starting with the same
        // letters does not match.
        if (!line.startsWith(key) || line.mid(key.size(), 1) != QLatin1String(":"))
            continue;
        const QStringList words = line.mid(key.size() + 1).simplified().split(QLatin1Char(' '));
        bool ok = false;
        const qint64 value = words.value(0).toLongLong(&ok);
        if (!ok || value < 0)
            return -1;
        // The value is scaled only when the unit is present: 16318412 kB becomes 16318412 * 1024 =
        // 16710053888 bytes.
        const bool inKilobytes =
            words.value(1).compare(QLatin1String("kB"), Qt::CaseInsensitive) == 0;
        return inKilobytes ? value * 1024 : value;
    }
    return -1;
}

QString vendorName(const QString &pciVendor)
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("8086"), QStringLiteral("Intel")},
        {QStringLiteral("1002"), QStringLiteral("AMD")},
        {QStringLiteral("1022"), QStringLiteral("AMD")},
        {QStringLiteral("10de"), QStringLiteral("NVIDIA")},
        {QStringLiteral("1a03"), QStringLiteral("ASPEED")},
        {QStringLiteral("15ad"), QStringLiteral("VMware")},
        {QStringLiteral("1af4"), QStringLiteral("Virtio")},
        {QStringLiteral("1234"), QStringLiteral("QEMU")},
        {QStringLiteral("1b36"), QStringLiteral("Red Hat")},
        {QStringLiteral("80ee"), QStringLiteral("VirtualBox")},
    };
    // An unlisted vendor gives an empty name, which describeCard drops; the PCI id still
    // identifies the card.
    return names.value(pciVendor.toLower());
}

QString describeCard(const QString &cardDir)
{
    QString driver;
    QString pciId;
    const QString uevent = readText(cardDir + QStringLiteral("/device/uevent"));
    // The lines are KEY=value pairs in no assumed order. From "PCI_ID=8086:3E92" the id becomes
    // "8086:3e92", and its part before the colon finds the vendor.
    for (const QString &line : uevent.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("DRIVER=")))
            driver = line.mid(7).trimmed();
        else if (line.startsWith(QLatin1String("PCI_ID=")))
            pciId = line.mid(7).trimmed().toLower();
    }
    QStringList words;
    if (!pciId.isEmpty())
        words << vendorName(pciId.section(QLatin1Char(':'), 0, 0));
    words << driver;
    if (!pciId.isEmpty())
        words << QLatin1Char('[') + pciId + QLatin1Char(']');
    // Without this an unknown vendor or absent driver would leave stray spaces. A card with
    // neither driver nor id ends up as an empty string, which primaryGpuName skips.
    words.removeAll(QString());
    return words.join(QLatin1Char(' '));
}

} // namespace

QString cpuBrandString()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0x80000000 reports the highest extended leaf; the brand text needs all leaves up to
    // 0x80000004.
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000004u)
        return {};
    // Three leaves of 16 bytes fill 48; the 49th byte stays zero and ends the string even when the
    // processor uses the full length.
    char brand[49] = {};
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        unsigned int regs[4] = {};
        // The text lies in EAX, EBX, ECX, EDX in this order, so the registers can be copied as
        // they stand.
        __cpuid(0x80000002u + leaf, regs[0], regs[1], regs[2], regs[3]);
        memcpy(brand + leaf * 16, regs, sizeof regs);
    }
    return QString::fromLatin1(brand);
#else
    return {};
#endif
}

int onlineCpuCount(const SystemRoots &roots)
{
    return int(parseCpuList(readText(cpuDir(roots) + QStringLiteral("/online"))).size());
}

int physicalCoreCount(const SystemRoots &roots)
{
    // Hardware threads of one core share the same pair and collapse into one entry: eight
    // processors with two threads per core give 4. The package belongs to the key because core ids
    // repeat between sockets.
    QSet<std::pair<QString, QString>> cores;
    for (const int cpu : parseCpuList(readText(cpuDir(roots) + QStringLiteral("/online")))) {
        const QString topology = cpuDir(roots) + QStringLiteral("/cpu%1/topology/").arg(cpu);
        const QString package = readText(topology + QStringLiteral("physical_package_id"));
        const QString core = readText(topology + QStringLiteral("core_id"));
        // A processor without topology files is left out; if this holds for all of them, the
        // result is 0.
        if (package.isEmpty() || core.isEmpty())
            continue;
        cores.insert({package, core});
    }
    return int(cores.size());
}

MemoryStatus memoryStatus(const SystemRoots &roots)
{
    const QString text = readText(roots.proc + QStringLiteral("/meminfo"));
    return {kilobyteField(text, QLatin1StringView("MemTotal")),
            kilobyteField(text, QLatin1StringView("MemAvailable"))};
}

qint64 processResidentBytes(const SystemRoots &roots)
{
    // "self" resolves to the process that reads it, so the figure is that of this program.
    return kilobyteField(readText(roots.proc + QStringLiteral("/self/status")),
                         QLatin1StringView("VmRSS"));
}

std::optional<bool> mainsPowerOnline(const SystemRoots &roots)
{
    const QDir supplies(roots.sys + QStringLiteral("/class/power_supply"));
    // Stays empty until a mains supply reports a readable state, so a machine with only batteries
    // is not taken for one running unplugged.
    std::optional<bool> online;
    for (const QString &name : supplies.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString dir = supplies.filePath(name);
        if (readText(dir + QStringLiteral("/type")) != QLatin1String("Mains"))
            continue;
        const QString state = readText(dir + QStringLiteral("/online"));
        if (state == QLatin1String("1"))
            return true;
        // An offline supply does not end the search, since another one may still be online.
        if (state == QLatin1String("0"))
            online = false;
    }
    return online;
}

std::optional<bool> powerSaverActive(const SystemRoots &roots)
{
    const QString profile = readText(roots.sys + QStringLiteral("/firmware/acpi/platform_profile"));
    if (profile.isEmpty())
        return std::nullopt;
    // Other profiles, such as "balanced", give false, not an empty result.
    return profile == QLatin1String("low-power");
}

QString primaryGpuName(const SystemRoots &roots)
{
    // The folder also lists connectors such as "card0-HDMI-A-1" and render nodes; the anchors keep
    // only the cards themselves.
    static const QRegularExpression cardName(QStringLiteral("^card[0-9]+$"));
    const QDir drm(roots.sys + QStringLiteral("/class/drm"));
    QString first;
    // The order is by text, so "card10" comes before "card2" when no card is marked as the boot
    // device.
    for (const QString &name : drm.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!cardName.match(name).hasMatch())
            continue;
        const QString dir = drm.filePath(name);
        const QString description = describeCard(dir);
        if (description.isEmpty())
            continue;
        if (readText(dir + QStringLiteral("/device/boot_vga")) == QLatin1String("1"))
            return description;
        // Kept as the fallback while the loop goes on looking for the boot adapter.
        if (first.isEmpty())
            first = description;
    }
    return first;
}

QString systemManufacturer(const SystemRoots &roots)
{
    return readText(roots.sys + QStringLiteral("/class/dmi/id/sys_vendor"));
}

QString systemProductName(const SystemRoots &roots)
{
    return readText(roots.sys + QStringLiteral("/class/dmi/id/product_name"));
}

} // namespace platform
