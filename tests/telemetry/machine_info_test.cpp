/*
 * Runs the machine and host readers against a fake proc and sys tree in a temporary folder, so the
 * expected numbers do not depend on the computer running the tests. FakeSystem writes single files
 * below that folder, and roots() hands its two top paths to buildMachineInfo and
 * collectHostRuntime. What they return is checked as struct fields and again as JSON, where an
 * unknown value shows as a key left out. A test must write its files before it calls a reader. The
 * last test uses the real machine and the process uptime clock instead.
 */
#include "telemetry/MachineInfo.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <opencv2/core/version.hpp>

using namespace telemetry;

namespace {

// A fake /proc and /sys tree with only the files a test writes.
class FakeSystem : public ::testing::Test
{
protected:
    platform::SystemRoots roots() const
    {
        // The paths are only joined, not created, so a test that writes nothing passes roots that
        // do not exist.
        return {dir.filePath(QStringLiteral("proc")), dir.filePath(QStringLiteral("sys"))};
    }
    void write(const QString &relative, const QByteArray &content)
    {
        const QString path = dir.filePath(relative);
        // A failed ASSERT here leaves only this helper; the test is marked as failed but runs on.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        // The file is closed when it goes out of scope, so the content is on disk before the
        // helper returns.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    void writeCpu(int cpu, int package, int core)
    {
        const QString topology = QStringLiteral("sys/devices/system/cpu/cpu%1/topology/").arg(cpu);
        write(topology + QStringLiteral("physical_package_id"), QByteArray::number(package));
        write(topology + QStringLiteral("core_id"), QByteArray::number(core));
    }
    void writeCard(const QString &name, const QByteArray &uevent, const QByteArray &bootVga)
    {
        write(QStringLiteral("sys/class/drm/%1/device/uevent").arg(name), uevent);
        // Empty content leaves boot_vga out altogether, which is a different case from a file that
        // says "0".
        if (!bootVga.isEmpty())
            write(QStringLiteral("sys/class/drm/%1/device/boot_vga").arg(name), bootVga);
    }

    // Each test gets a new fixture and so a new folder, removed with it; no file carries over to
    // the next test.
    QTemporaryDir dir;
};

} // namespace

TEST(MachineStrings, PlaceholdersVanishAndBlanksAreTidied)
{
    // The second row shows that a placeholder is recognised despite extra blanks around and inside
    // it; the fifth shows that a real name keeps its words and only has its blanks and tabs
    // collapsed.
    const struct
    {
        const char *in;
        const char *out;
    } cases[] = {
        {"To Be Filled By O.E.M.", ""},
        {"  System   Manufacturer ", ""},
        {"Default string", ""},
        {"NONE", ""},
        {"Micro-Star  International\tCo.", "Micro-Star International Co."},
        {"  ", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cleanHardwareString(QString::fromLatin1(c.in)), QString::fromLatin1(c.out))
            << c.in;
    EXPECT_EQ(normalizeWhitespace(QStringLiteral(" a \n\t b ")), QStringLiteral("a b"));
}

TEST_F(FakeSystem, FullTreeGivesEveryKey)
{
    write(QStringLiteral("sys/devices/system/cpu/online"), "0-3\n");
    // Four logical CPUs share two pairs of package and core, (0,0) and (0,1), which gives 2
    // physical cores.
    writeCpu(0, 0, 0);
    writeCpu(1, 0, 1);
    writeCpu(2, 0, 0); // hyper-thread siblings
    writeCpu(3, 0, 1);
    // 16777216 kB / 1024 = 16384 MB in total and 4194304 / 1024 = 4096 MB available, so the load
    // is (16384 - 4096) / 16384 = 75 %. MemFree is tiny on purpose: taking it for the available
    // memory would give 0 MB.
    write(QStringLiteral("proc/meminfo"),
          "MemTotal:       16777216 kB\nMemFree:  1 kB\nMemAvailable:    4194304 kB\n");
    write(QStringLiteral("proc/self/status"), "Name:\tx\nVmRSS:\t  204800 kB\n");
    write(QStringLiteral("sys/class/power_supply/AC/type"), "Mains\n");
    write(QStringLiteral("sys/class/power_supply/AC/online"), "1\n");
    write(QStringLiteral("sys/firmware/acpi/platform_profile"), "balanced\n");
    // card0 comes first by name but is not the boot card, so card1 must win. The connector entry
    // below also says "1" and must not be taken for a card.
    writeCard(QStringLiteral("card0"), "DRIVER=nouveau\nPCI_ID=10DE:1C82\n", "0");
    writeCard(QStringLiteral("card1"), "DRIVER=i915\nPCI_ID=8086:3E92\n", "1");
    writeCard(QStringLiteral("card1-HDMI-A-1"), "DRIVER=bogus\n", "1");
    write(QStringLiteral("sys/class/dmi/id/sys_vendor"), "Micro-Star  International\n");
    // A placeholder is cleaned to an empty model, and an empty model must then be missing from the
    // JSON.
    write(QStringLiteral("sys/class/dmi/id/product_name"), "To Be Filled By O.E.M.\n");

    const MachineInfo info = buildMachineInfo(roots());
    EXPECT_EQ(info.cpuLogicalCores, 4);
    EXPECT_EQ(info.cpuPhysicalCores, 2);
    EXPECT_EQ(info.ramTotalMb, 16384);
    EXPECT_EQ(info.gpuName, QStringLiteral("Intel i915 [8086:3e92]"));
    EXPECT_EQ(info.manufacturer, QStringLiteral("Micro-Star International"));
    EXPECT_TRUE(info.model.isEmpty());
    EXPECT_EQ(info.opencvVersion, QStringLiteral(CV_VERSION));

    const QJsonObject machine = info.toJson();
    EXPECT_TRUE(machine.contains(QStringLiteral("manufacturer")));
    EXPECT_FALSE(machine.contains(QStringLiteral("model")));
    EXPECT_FALSE(machine.contains(QStringLiteral("qt_version")));

    // The folder lies on a real volume, so its free space differs between machines and can only be
    // checked as not negative.
    const HostRuntimeSnapshot snapshot = collectHostRuntime(dir.path(), roots());
    EXPECT_EQ(snapshot.ramAvailableMb, 4096);
    EXPECT_EQ(snapshot.ramLoadPct, 75);
    EXPECT_EQ(snapshot.processRssMb, 200);
    EXPECT_GE(snapshot.spoolFreeDiskMb, 0);
    const QJsonObject host = hostSnapshotJson(info, snapshot);
    EXPECT_TRUE(host.value(QStringLiteral("ac_power")).toBool());
    // Presence is asserted first because toBool() on a missing key is false too, and the next
    // check would pass without the key.
    ASSERT_TRUE(host.contains(QStringLiteral("power_saver")));
    EXPECT_FALSE(host.value(QStringLiteral("power_saver")).toBool());
    EXPECT_EQ(host.value(QStringLiteral("camera_privacy_windows")).toString(),
              QStringLiteral("unknown"));
}

TEST_F(FakeSystem, EmptyTreeLeavesOptionalKeysOut)
{
    const MachineInfo info = buildMachineInfo(roots());
    EXPECT_GE(info.cpuLogicalCores, 1) << "falls back to Qt's thread count";
    // Without topology files the logical count stands in for the physical one.
    EXPECT_EQ(info.cpuPhysicalCores, info.cpuLogicalCores);
    EXPECT_EQ(info.ramTotalMb, 0);

    // Clearing the brand in a copy sets up the missing-brand case whatever buildMachineInfo found
    // on this machine.
    MachineInfo noBrand = info;
    noBrand.cpuBrand.clear();
    const QJsonObject machine = noBrand.toJson();
    for (const char *absent : {"cpu_brand", "gpu_name", "manufacturer", "model"})
        EXPECT_FALSE(machine.contains(QLatin1StringView(absent))) << absent;
    for (const char *present : {"cpu_arch", "cpu_physical_cores", "cpu_logical_cores",
                                "ram_total_mb", "os_pretty", "os_kernel", "locale", "timezone"})
        EXPECT_TRUE(machine.contains(QLatin1StringView(present))) << present;

    const QJsonObject host = hostSnapshotJson(
        info, collectHostRuntime(dir.filePath(QStringLiteral("no/such/volume")), roots()));
    for (const char *absent : {"ac_power", "power_saver", "spool_free_disk_mb"})
        EXPECT_FALSE(host.contains(QLatin1StringView(absent))) << absent;
    EXPECT_EQ(host.value(QStringLiteral("ram_available_mb")).toInteger(), 0);
}

TEST_F(FakeSystem, BatteryAndLowPowerProfile)
{
    write(QStringLiteral("sys/class/power_supply/BAT0/type"), "Battery\n");
    write(QStringLiteral("sys/class/power_supply/ADP1/type"), "Mains\n");
    write(QStringLiteral("sys/class/power_supply/ADP1/online"), "0\n");
    write(QStringLiteral("sys/firmware/acpi/platform_profile"), "low-power\n");
    writeCard(QStringLiteral("card0"), "DRIVER=amdgpu\nPCI_ID=1002:73BF\n", "");
    const HostRuntimeSnapshot snapshot = collectHostRuntime(QString(), roots());
    // Comparing with a filled optional tells "known to be off mains" from "unknown", which an
    // unset optional would mean.
    EXPECT_EQ(snapshot.acPower, std::optional<bool>(false));
    EXPECT_EQ(snapshot.powerSaver, std::optional<bool>(true));
    // A null path gives -1, which cannot be mistaken for the 0 of a full disk.
    EXPECT_EQ(snapshot.spoolFreeDiskMb, -1);
    EXPECT_EQ(buildMachineInfo(roots()).gpuName, QStringLiteral("AMD amdgpu [1002:73bf]"))
        << "without a boot card the first one";
}

TEST(MachineInfo, RealMachineIsBuiltOnceAndTheUptimeClockRuns)
{
    const MachineInfo &first = machineInfo();
    // Equal addresses prove that later calls return the same object rather than an equal copy.
    EXPECT_EQ(&first, &machineInfo());
    EXPECT_GE(first.cpuLogicalCores, 1);
    EXPECT_FALSE(first.qtVersion.isEmpty());

    // The clock runs: it moves on within a few milliseconds, and the seconds follow it.
    const qint64 start = appUptimeMs();
    // The deadline ends the loop after two seconds, so a clock that stands still fails the test
    // instead of hanging it.
    QDeadlineTimer deadline(2000);
    qint64 later = start;
    while (later == start && !deadline.hasExpired())
        later = appUptimeMs();
    EXPECT_GT(later, start);
    // The seconds are read between two millisecond readings, so they must lie between both after
    // division. With later = 1999 they may be 1 or already 2, but not 0.
    const qint64 seconds = appUptimeSeconds();
    EXPECT_GE(seconds, later / 1000);
    EXPECT_LE(seconds, appUptimeMs() / 1000);
}
