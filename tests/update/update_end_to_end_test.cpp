// A release that updates itself: an installed "version 1" folder whose program runs the real
// update client and dialog checks the loopback server, downloads and verifies the package, hands
// it to the updater it carries (the test-key build) and quits; the updater installs version 2
// and starts it.
#include "UpdateTestSupport.h"

#include "common/TestHttpServer.h"
#include "platform/ExecutableNames.h"
#include "updater/package/InstallJournal.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace updatetest;
using qvtest::HttpReply;

namespace {

using Files = QList<QPair<QString, QByteArray>>;

const QString app = platform::applicationExecutableName();
const QString updater = platform::updaterExecutableName();

QByteArray manifestOf(const Files &files)
{
    QJsonArray list;
    for (const auto &[name, data] : files)
        list.append(QJsonObject{{"path", name},
                                {"sha256", QString::fromLatin1(sha256(data).toHex())},
                                {"size", data.size()}});
    return QJsonDocument(QJsonObject{{"version", "0.2.56"}, {"channel", "stable"}, {"files", list}})
        .toJson();
}

// Every file below `root` by relative path, with its bytes; not the install lock file, which an
// install leaves in the folder for good.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(root).relativeFilePath(it.next());
        if (path != QLatin1StringView(updater::installLockName))
            files.insert(path, readAll(QDir(root).filePath(path)));
    }
    return files;
}

class UpdateEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath("installed/data"));
        ASSERT_TRUE(QDir(root.path()).mkpath("tmp"));
        ASSERT_TRUE(server.listen());

        // Version 1: the driver as the program, an older updater, some data.
        version1 = {{app, readAll(QV_UPDATE_DRIVER_BINARY)},
                    {updater, "#!/bin/sh\nexit 9\n"},
                    {"data/readme.txt", "version 1"}};
        for (const auto &[name, data] : version1)
            writeAll(installed(name), data);
        for (const QString &program : {app, updater})
            QFile::setPermissions(installed(program),
                                  QFile::permissions(installed(program)) | QFileDevice::ExeOwner);
        writeAll(installed("manifest.json"), manifestOf(version1));
        before = snapshot(installed());

        // Version 2: a program that notes its start, the test-key updater, new data.
        version2 = {{app, readAll(QV_FAKE_APP_BINARY)},
                    {updater, readAll(QV_UPDATER_SEAMED_BINARY)},
                    {"data/readme.txt", "version 2"}};
    }

    QString installed(const QString &name = {}) const
    {
        return QDir(root.filePath("installed")).filePath(name);
    }
    QString temp(const QString &name = {}) const
    {
        return QDir(root.filePath("tmp")).filePath(name);
    }

    // Serves an offer of `offered` and, for the download, `served`.
    void serve(const QByteArray &offered, const QByteArray &served)
    {
        const UpdateInfo offer =
            offerFor(offered, server.url("/releases/Quorvanta-0.2.56.zip").toString());
        const QByteArray offerJson =
            QJsonDocument(QJsonObject{
                              {"version", offer.version},
                              {"channel", offer.channel},
                              {"url", offer.url},
                              {"size_bytes", offer.size_bytes},
                              {"sha256", QString(offer.sha256.toHex())},
                              {"signature_hex", QString(offer.signature.toHex())},
                              {"mandatory", false},
                              {"min_supported_version", "0.2.50"},
                              {"notes", "* faster reads"},
                          })
                .toJson();
        server.setHandler([offerJson, served](const qvtest::HttpRequest &request) {
            if (request.path == "/v1/updates/latest")
                return HttpReply::json(offerJson);
            if (request.path == "/releases/Quorvanta-0.2.56.zip")
                return HttpReply::ok(served, "application/zip");
            return HttpReply::json("{}", 404);
        });
    }

    // Starts the installed program and lets it run to its end; returns its exit code.
    int runInstalledProgram()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", temp());
        env.remove("XDG_RUNTIME_DIR"); // the private update folders go below TMPDIR
        env.insert("XDG_DATA_HOME", root.filePath("data")); // the log folder, with the marker
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QV_DRIVER_REPORT", root.filePath("report.txt"));
        env.insert("QV_FAKE_APP_LOG", root.filePath("relaunched.txt"));
        env.insert("QUORVANTA_TEST_RELEASE_PUBKEY_HEX", QV_TEST_RELEASE_PUBKEY_HEX);
        env.insert("QUORVANTA_TEST_WAIT_MS", "30000");
        program.setProcessEnvironment(env);
        program.setStandardInputFile(QProcess::nullDevice());
        // The updater and the relaunched program inherit these; files never fill up.
        program.setStandardOutputFile(root.filePath("stdout.txt"));
        program.setStandardErrorFile(root.filePath("stderr.txt"));
        program.start(installed(app), {server.url("/").toString()});
        EXPECT_TRUE(program.waitForStarted());
        EXPECT_TRUE(waitUntil([this] { return program.state() == QProcess::NotRunning; }, 60000));
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }

    // Every file below the temp folder, the private update folders included.
    QStringList tempFiles(const QString &pattern = "*") const
    {
        QStringList files;
        QDirIterator it(temp(), {pattern}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(QDir(temp()).relativeFilePath(it.next()));
        return files;
    }
    QStringList bootstrapCopies() const { return tempFiles("Quorvanta-updater-bootstrap-*"); }
    QString report() const { return QString::fromUtf8(readAll(root.filePath("report.txt"))); }
    // What the programs wrote, for a failure message.
    std::string logs() const
    {
        return (report() + QString::fromUtf8(readAll(root.filePath("stderr.txt")))).toStdString();
    }

    QTemporaryDir root;
    qvtest::TestHttpServer server;
    QProcess program;
    Files version1;
    Files version2;
    QMap<QString, QByteArray> before;
};

TEST_F(UpdateEndToEnd, TheInstalledProgramUpdatesItselfAndStartsTheNewVersion)
{
    const QByteArray package =
        makeZip(Files{{"manifest.json", manifestOf(version2)}} + version2, {app, updater});
    serve(package, package);

    EXPECT_EQ(runInstalledProgram(), 0) << logs(); // quit by the hand-over
    EXPECT_EQ(report(), "offer 0.2.56\nexit 0\n");

    const QString relaunched = root.filePath("relaunched.txt");
    // The updater runs on after the program has quit; give it time to finish, never a pause.
    ASSERT_TRUE(waitUntil(
        [&] { return readAll(relaunched).contains('\n') && tempFiles().isEmpty(); }, 60000))
        << logs();
    EXPECT_EQ(QString::fromUtf8(readAll(relaunched)), "started " + installed("") + "\n") << logs();

    QMap<QString, QByteArray> expected;
    for (const auto &[name, data] : version2)
        expected.insert(name, data);
    expected.insert("manifest.json", manifestOf(version2));
    EXPECT_EQ(snapshot(installed()), expected) << logs();
    EXPECT_TRUE(QFileInfo(installed(app)).isExecutable());
    EXPECT_TRUE(QFileInfo(installed(updater)).isExecutable());
}

TEST_F(UpdateEndToEnd, APackageWhoseManifestLacksTheUpdaterIsRefusedAndDeleted)
{
    // The updater is in the zip, but the manifest does not vouch for it.
    const Files listed{version2[0], version2[2]};
    const QByteArray package =
        makeZip(Files{{"manifest.json", manifestOf(listed)}} + version2, {app, updater});
    serve(package, package);

    EXPECT_EQ(runInstalledProgram(), 5) << logs();
    EXPECT_EQ(report(), "offer 0.2.56\nbox Пакет обновления отклонён\nexit 5\n");
    EXPECT_TRUE(tempFiles().isEmpty()); // no zip left to unpack by hand, no updater copy
    EXPECT_EQ(snapshot(installed()), before);
    EXPECT_FALSE(QFileInfo::exists(root.filePath("relaunched.txt")));
}

TEST_F(UpdateEndToEnd, ATamperedPackageNeverReachesTheUpdater)
{
    const QByteArray package =
        makeZip(Files{{"manifest.json", manifestOf(version2)}} + version2, {app, updater});
    QByteArray tampered = package;
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 0x20);
    serve(package, tampered);

    EXPECT_EQ(runInstalledProgram(), 5) << logs();
    EXPECT_EQ(report(), "offer 0.2.56\nbox Не удалось установить обновление\nexit 5\n");
    EXPECT_TRUE(tempFiles().isEmpty()); // no zip, no updater copy
    EXPECT_EQ(snapshot(installed()), before);
    EXPECT_FALSE(QFileInfo::exists(root.filePath("relaunched.txt")));
}

// A package whose signature verifies but whose manifest is wrong for one file: the updater rolls
// back and starts the old version, which is told (once) that the update was not installed.
TEST_F(UpdateEndToEnd, AFailedInstallIsReportedOnceAtTheNextStart)
{
    Files listed = version2;
    listed[2].second = "not what the package holds";
    const QByteArray package =
        makeZip(Files{{"manifest.json", manifestOf(listed)}} + version2, {app, updater});
    serve(package, package);

    EXPECT_EQ(runInstalledProgram(), 0) << logs(); // quit by the hand-over
    ASSERT_TRUE(waitUntil([&] { return report().contains("relaunched"); }, 60000)) << logs();
    EXPECT_EQ(report(), "offer 0.2.56\nexit 0\nrelaunched exit code 1: sha256 mismatch for "
                        "data/readme.txt\n")
        << logs();
    EXPECT_EQ(snapshot(installed()), before) << logs();
    QDirIterator markers(root.filePath("data"), {"last_update_failure.txt"}, QDir::Files,
                         QDirIterator::Subdirectories);
    EXPECT_FALSE(markers.hasNext()); // read once, then gone
}

} // namespace
