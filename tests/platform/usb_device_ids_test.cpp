/*
 * Tests the lookup of USB vendor and product ids for a video device node against a sysfs tree
 * built in a temporary directory. The fixture creates the node link and the id files, and
 * usbIdsOfVideoNode is given that tree's root. The tests cover the walk up from the linked device,
 * rejected names and ids, and a link that points out of the tree.
 */
#include "platform/UsbDeviceIds.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace platform;

namespace {

// A sysfs tree shaped like the real one: the class entry links into the devices hierarchy, the
// video node's device is a USB interface whose parent holds the ids.
class FakeSysfs : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString root() const { return dir.path() + "/sys"; }

    void write(const QString &relative, const QByteArray &content)
    {
        const QString path = root() + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file is closed, and so flushed, when it goes out of scope, before a lookup reads it.
        file.write(content);
    }

    // /sys/class/video4linux/<node>/device -> /sys/devices/<deviceDir>
    void addNode(const QString &node, const QString &deviceDir)
    {
        QDir().mkpath(root() + "/devices/" + deviceDir);
        const QString classDir = root() + "/class/video4linux/" + node;
        QDir().mkpath(classDir);
        // A relative target starts from the link's own directory, three levels below root():
        // class, video4linux, node.
        ASSERT_TRUE(QFile::link("../../../devices/" + deviceDir, classDir + "/device"));
    }

    QTemporaryDir dir;
};

// The last part is the interface; the tests write the ids one level up, in 1-2.
const QString usbInterface = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0";

TEST_F(FakeSysfs, UsbCameraIdsComeFromTheFirstAncestorWithBoth)
{
    addNode("video0", usbInterface);
    write("devices/pci0000:00/0000:00:14.0/usb1/1-2/idVendor", "046d\n");
    write("devices/pci0000:00/0000:00:14.0/usb1/1-2/idProduct", "085e\n");
    // These lie farther up the same path, so the expected ids show that the nearest ancestor wins.
    write("devices/pci0000:00/0000:00:14.0/usb1/idVendor", "1d6b\n"); // the root hub
    write("devices/pci0000:00/0000:00:14.0/usb1/idProduct", "0002\n");
    const UsbIds ids = usbIdsOfVideoNode("/dev/video0", root());
    EXPECT_EQ(ids.vendorId, "046D");
    EXPECT_EQ(ids.productId, "085E");
}

TEST_F(FakeSysfs, AnythingElseGivesNoIds)
{
    addNode("video1", "platform/vivid.0"); // not a USB device
    addNode("video2", usbInterface);
    write("devices/pci0000:00/0000:00:14.0/usb1/1-2/idVendor", "zz12\n");
    write("devices/pci0000:00/0000:00:14.0/usb1/1-2/idProduct", "085e\n");
    write("idVendor", "1111"); // above the walk's stop: the root itself is never read
    write("idProduct", "2222");
    const char *ids[] = {"/dev/video1",
                         "/dev/video7",
                         "/dev/video2x",
                         "/dev/../video2",
                         "video2",
                         "",
                         "\\\\?\\usb#vid_046d&pid_085e"};
    for (const char *id : ids) {
        const UsbIds result = usbIdsOfVideoNode(id, root());
        EXPECT_TRUE(result.vendorId.isEmpty()) << id;
    }
    const UsbIds invalid = usbIdsOfVideoNode("/dev/video2", root());
    // The two ids are checked separately: zz12 is not hexadecimal and comes back empty, while 085e
    // is kept and upper-cased.
    EXPECT_TRUE(invalid.vendorId.isEmpty());
    EXPECT_EQ(invalid.productId, "085E");
}

TEST_F(FakeSysfs, LinkLeavingTheRootIsNotFollowedOutside)
{
    QTemporaryDir outside;
    QDir().mkpath(outside.path() + "/usb");
    QFile::link(outside.path() + "/usb", outside.path() + "/usb-link");
    for (const char *name : {"idVendor", "idProduct"}) {
        QFile file(outside.path() + "/usb/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Valid hexadecimal, so an empty vendor id must come from where the files are and not from
        // their content.
        file.write("abcd");
    }
    const QString classDir = root() + "/class/video4linux/video3";
    QDir().mkpath(classDir);
    ASSERT_TRUE(QFile::link(outside.path() + "/usb", classDir + "/device"));
    EXPECT_TRUE(usbIdsOfVideoNode("/dev/video3", root()).vendorId.isEmpty());
}

} // namespace
