// Where packages are downloaded to, and what of them a later start keeps.
#include "update/UpdateClient.h"
#include "update/UpdateFolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Sets an environment variable for the scope of the object, then puts the old value back.
class EnvironmentOverride
{
public:
    EnvironmentOverride(const char *name, const QByteArray &value)
        : name(name), had(qEnvironmentVariableIsSet(name)), old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvironmentOverride()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }
    EnvironmentOverride(const EnvironmentOverride &) = delete;
    EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;

private:
    const char *name;
    bool had;
    QByteArray old;
};

// The runtime folder is used only when it is ours alone; anything else falls back to the temp
// folder, where each download gets a private folder of its own.
TEST(UpdateFolder, RuntimeFolderIsUsedOnlyWhenOthersCannotEnterIt)
{
    const struct
    {
        const char *what;
        QFile::Permissions permissions;
        bool link;
        bool used;
    } cases[] = {
        {"0700", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner, false, true},
        {"0750",
         QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
             QFile::ExeGroup,
         false, false},
        {"0777",
         QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
             QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
             QFile::ExeOther,
         false, false},
        {"0701", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther, false,
         false},
        {"a link to a 0700 folder", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner, true,
         false},
    };
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    for (const auto &c : cases) {
        QTemporaryDir dir;
        const QString runtime = dir.filePath(QStringLiteral("runtime"));
        ASSERT_TRUE(QDir().mkdir(runtime));
        ASSERT_TRUE(QFile::setPermissions(runtime, c.permissions));
        QString named = runtime;
        if (c.link) {
            named = dir.filePath(QStringLiteral("linked"));
            ASSERT_TRUE(QFile::link(runtime, named));
        }
        const EnvironmentOverride environment("XDG_RUNTIME_DIR", QFile::encodeName(named));
        EXPECT_EQ(updatefolder::baseFolder(), c.used ? named : temp) << c.what;
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

class KeptPackages : public ::testing::Test
{
protected:
    // A private folder an earlier run made, with its package.
    QString earlierFolder(const QString &name)
    {
        const QString folder = base.filePath(QStringLiteral("Quorvanta-update-") + name);
        EXPECT_TRUE(QDir().mkdir(folder));
        EXPECT_TRUE(
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QFile zip(QDir(folder).filePath(QStringLiteral("Quorvanta-0.2.56.zip")));
        EXPECT_TRUE(zip.open(QIODevice::WriteOnly));
        zip.write("package");
        return folder;
    }
    static bool hasPackage(const QString &folder)
    {
        return QFileInfo::exists(QDir(folder).filePath(QStringLiteral("Quorvanta-0.2.56.zip")));
    }

    QTemporaryDir base;
};

// A package a box told the operator to unpack by hand outlives later starts until this version
// or a later one runs; one of the running version (the update went in) goes.
TEST_F(KeptPackages, APackageTheOperatorWasSentToSurvivesLaterStarts)
{
    const QString newer = earlierFolder(QStringLiteral("newer1"));
    const QString installed = earlierFolder(QStringLiteral("same22"));
    const QString plain = earlierFolder(QStringLiteral("plain3"));
    ASSERT_TRUE(updatefolder::keepForManualInstall(newer, QStringLiteral("0.2.56")));
    ASSERT_TRUE(updatefolder::keepForManualInstall(installed, UpdateClient::currentVersion()));

    for (int start = 0; start < 2; ++start)
        updatefolder::removeStaleFolders(base.path());
    EXPECT_TRUE(hasPackage(newer));
    EXPECT_FALSE(QFileInfo::exists(installed));
    EXPECT_FALSE(QFileInfo::exists(plain));
}

// A newer package handed over replaces the kept one: the next start removes the older.
TEST_F(KeptPackages, ANewerPackageLetsTheKeptOneGo)
{
    const QString kept = earlierFolder(QStringLiteral("kept11"));
    const QString current = earlierFolder(QStringLiteral("curr22"));
    ASSERT_TRUE(updatefolder::keepForManualInstall(kept, QStringLiteral("0.2.56")));
    ASSERT_TRUE(updatefolder::keepForManualInstall(current, QStringLiteral("0.2.57")));
    updatefolder::releaseKeptFolders(base.path(), current);
    updatefolder::removeStaleFolders(base.path());
    EXPECT_FALSE(QFileInfo::exists(kept));
    EXPECT_TRUE(hasPackage(current));
}

// The mark is only believed in a private folder, and only as a regular file.
TEST_F(KeptPackages, AMarkInAnOpenFolderOrBehindALinkKeepsNothing)
{
    const QString open = earlierFolder(QStringLiteral("open11"));
    ASSERT_TRUE(updatefolder::keepForManualInstall(open, QStringLiteral("0.2.56")));
    QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadOther | QFile::ExeOther);
    EXPECT_FALSE(updatefolder::keepForManualInstall(open, QStringLiteral("0.2.56")));

    const QString linked = earlierFolder(QStringLiteral("link22"));
    const QString outside = base.filePath(QStringLiteral("mark.txt"));
    QFile mark(outside);
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    mark.write("9.9.9\n");
    mark.close();
    ASSERT_TRUE(
        QFile::link(outside, QDir(linked).filePath(QStringLiteral("kept-for-manual-install.txt"))));
    EXPECT_FALSE(updatefolder::isKeptForManualInstall(linked));
    EXPECT_FALSE(updatefolder::keepForManualInstall(linked, QStringLiteral("0.2.56")));
    updatefolder::removeStaleFolders(base.path());
    EXPECT_FALSE(QFileInfo::exists(linked));
    QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace
