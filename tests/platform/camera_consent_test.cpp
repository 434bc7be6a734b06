/*
 * Checks how camera consent is worked out from four registry keys. resolveCameraConsent gets a
 * reader callback that the test backs with a table, so the verdict and the keys asked for can both
 * be compared without a registry. Another test checks the key names, and one outside Windows
 * checks that readCameraConsent finds nothing and leaves no stray file.
 */
#include "platform/CameraConsent.h"

#include <QDirIterator>
#include <QHash>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace platform;

namespace {

// Positions in cameraConsentKeys(); the order must match, since the reader below looks values up
// by index.
enum Key
{
    Machine,
    MachineNonPackaged,
    User,
    UserNonPackaged
};

struct ConsentCase
{
    const char *name;
    QHash<int, QString> values;
    CameraConsent expected;
    // A Deny ends the reading, so Deny at the first key gives 1. An Allow does not, because a
    // later key may still deny.
    int keysRead;
};

TEST(CameraConsent, DenyWinsThenAllowElseUnknown)
{
    const ConsentCase cases[] = {
        {"machine allows, user NonPackaged denies",
         {{Machine, "Allow"}, {UserNonPackaged, "Deny"}},
         CameraConsent::Deny,
         4},
        {"only the user key, lower case between blanks",
         {{User, "  allow "}},
         CameraConsent::Allow,
         4},
        {"first key denies: nothing more is read",
         {{Machine, "DENY"}, {User, "Allow"}},
         CameraConsent::Deny,
         1},
        {"no key", {}, CameraConsent::Unknown, 4},
        {"only other values", {{Machine, "Prompt"}, {User, "Prompt"}}, CameraConsent::Unknown, 4},
    };
    for (const ConsentCase &c : cases) {
        QStringList read;
        const CameraConsent result = resolveCameraConsent([&](const QString &key) {
            read.append(key);
            // A key without an entry reads as an empty string.
            return c.values.value(int(cameraConsentKeys().indexOf(key)));
        });
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(read, cameraConsentKeys().mid(0, c.keysRead)) << c.name;
    }
}

TEST(CameraConsent, KeysAreMachineThenUserEachBeforeNonPackaged)
{
    const QStringList &keys = cameraConsentKeys();
    ASSERT_EQ(keys.size(), 4);
    EXPECT_TRUE(keys[Machine].startsWith("HKEY_LOCAL_MACHINE\\"));
    EXPECT_TRUE(keys[User].startsWith("HKEY_CURRENT_USER\\"));
    EXPECT_TRUE(keys[Machine].endsWith("\\ConsentStore\\webcam"));
    EXPECT_EQ(keys[MachineNonPackaged], keys[Machine] + "\\NonPackaged");
    EXPECT_EQ(keys[UserNonPackaged], keys[User] + "\\NonPackaged");
}

#ifndef Q_OS_WIN
TEST(CameraConsent, WithoutAConsentStoreItIsUnknownAndCreatesNoFiles)
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    EXPECT_EQ(readCameraConsent(), CameraConsent::Unknown);
    // Hidden files are asked for because QDir::Files alone would pass over them.
    QDirIterator it(config, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        EXPECT_FALSE(it.next().contains("HKEY")) << it.filePath().toStdString();
}
#endif

} // namespace
