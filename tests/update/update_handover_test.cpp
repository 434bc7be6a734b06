#include "UpdateTestSupport.h"
#include "UpdateUiSupport.h"

#include "common/TestHttpServer.h"
#include "platform/ExecutableNames.h"
#include "update/InstallFailureMarker.h"
#include "update/UpdateClient.h"
#include "update/UpdateDialog.h"
#include "update/UpdateFolder.h"
#include "update/UpdaterHandOver.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unistd.h>

using namespace updatetest;
using qvtest::HttpReply;

namespace {

using Files = QList<QPair<QString, QByteArray>>;

std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// manifest.json listing `files` with their true digests; a null version or channel is left out.
QByteArray manifestOf(const Files &files, const char *version = "0.2.56",
                      const char *channel = "stable")
{
    QJsonArray list;
    for (const auto &[name, data] : files)
        list.append(QJsonObject{{"path", name},
                                {"sha256", QString::fromLatin1(sha256(data).toHex())},
                                {"size", data.size()}});
    QJsonObject root{{"files", list}};
    if (version)
        root.insert("version", version);
    if (channel)
        root.insert("channel", channel);
    return QJsonDocument(root).toJson();
}

QByteArray packageOf(const Files &files, const QByteArray &manifest)
{
    Files all{{QStringLiteral("manifest.json"), manifest}};
    all.append(files);
    return makeZip(all);
}

quint32 readLittleEndian32(const QByteArray &bytes, qsizetype at)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | uchar(bytes.at(at + i));
    return value;
}

void writeLittleEndian32(QByteArray &bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (8 * i));
}

// The zip with one field of `name`'s headers rewritten: `centralOffset` and `localOffset` are the
// field's places in the central directory record and in the local header; a field without a
// `localOffset` is rewritten in the central directory alone.
QByteArray withEntryField(QByteArray zip, const QString &name, int centralOffset,
                          std::optional<int> localOffset,
                          const std::function<quint32(quint32)> &change)
{
    const QByteArray wanted = name.toUtf8();
    for (qsizetype at = zip.indexOf("PK\x01\x02"); at >= 0;
         at = zip.indexOf("PK\x01\x02", at + 4)) {
        const qsizetype nameLength = uchar(zip.at(at + 28)) | uchar(zip.at(at + 29)) << 8;
        if (zip.mid(at + 46, nameLength) != wanted)
            continue;
        const qsizetype local = readLittleEndian32(zip, at + 42);
        writeLittleEndian32(zip, at + centralOffset,
                            change(readLittleEndian32(zip, at + centralOffset)));
        if (localOffset)
            writeLittleEndian32(zip, local + *localOffset,
                                change(readLittleEndian32(zip, local + *localOffset)));
        return zip;
    }
    throw std::runtime_error("no such entry in the zip");
}

// The bytes of `name` no longer match the CRC its headers record.
QByteArray withBrokenCrc(const QByteArray &zip, const QString &name)
{
    return withEntryField(zip, name, 16, 14, [](quint32 crc) { return crc ^ 0x5a5a5a5a; });
}

// `name` records `size` uncompressed bytes, whatever its data inflates to.
QByteArray withRecordedSize(const QByteArray &zip, const QString &name, quint32 size)
{
    return withEntryField(zip, name, 24, 22, [size](quint32) { return size; });
}

// The central directory sends `name` past the end of the zip for its local header.
QByteArray withLocalHeaderPastTheEnd(const QByteArray &zip, const QString &name)
{
    return withEntryField(zip, name, 42, std::nullopt,
                          [&zip](quint32) { return quint32(zip.size()); });
}

// A zip of `files` and a symbolic link `link` to `target`, recorded as Unix does.
QByteArray zipWithLink(const Files &files, const QString &link, const QByteArray &target)
{
    Files all = files;
    all.append({link, target});
    return makeZip(all, {}, {link});
}

class HandOverFunctions : public ::testing::Test
{
protected:
    // Writes the zip and extracts `entry` from it into the temp folder.
    bool extract(const Files &files, const std::string &entry, std::string *error)
    {
        writeAll(zip, makeZip(files));
        return updatehandover::extractSingleEntry(fsPath(zip), entry, fsPath(destination), error);
    }
    bool digestOf(const QByteArray &package, QByteArray *digest, QString *error)
    {
        writeAll(zip, package);
        return updatehandover::readUpdaterDigestFromManifest(
            fsPath(zip), QStringLiteral("updater.exe"), QStringLiteral("0.2.56"),
            QStringLiteral("stable"), digest, error);
    }

    QTemporaryDir temp;
    QString zip = temp.filePath(QStringLiteral("package.zip"));
    QString destination = temp.filePath(QStringLiteral("copy/bootstrap"));
};

TEST_F(HandOverFunctions, ExtractsTheOneNamedEntryOrSaysWhyNot)
{
    const QByteArray program("the updater");
    const struct
    {
        const char *what;
        Files files;
        std::string entry;
        const char *error; // null: extracted
    } cases[] = {
        {"at the root",
         {{"updater.exe", program}, {"Quorvanta.exe", "app"}},
         "updater.exe",
         nullptr},
        {"in a subfolder", {{"bin/tools/updater.exe", program}}, "updater.exe", nullptr},
        {"other letter case", {{"Bin/UPDATER.EXE", program}}, "updater.exe", nullptr},
        {"a path names one folder",
         {{"a/updater.exe", "a"}, {"b/updater.exe", program}},
         "b/updater.exe",
         nullptr},
        {"in two folders",
         {{"a/updater.exe", program}, {"b/Updater.exe", program}},
         "updater.exe",
         "updater.exe appears 2 times in zip"},
        {"missing", {{"updater.exe.bak", program}}, "updater.exe", "updater.exe not found in zip"},
        {"another entry is unsafe",
         {{"updater.exe", program}, {"../evil.dll", "x"}},
         "updater.exe",
         "rejected unsafe path in zip: ../evil.dll"},
        {"no name asked", {{"updater.exe", program}}, "", "empty target entry name"},
    };
    for (const auto &c : cases) {
        QFile::remove(destination);
        std::string error;
        const bool ok = extract(c.files, c.entry, &error);
        if (c.error) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
            EXPECT_FALSE(QFileInfo::exists(destination)) << c.what;
        } else {
            EXPECT_TRUE(ok) << c.what << ": " << error;
            EXPECT_EQ(readAll(destination), program) << c.what;
        }
    }

    std::string error;
    EXPECT_FALSE(updatehandover::extractSingleEntry(fsPath(temp.filePath("absent.zip")),
                                                    "updater.exe", fsPath(destination), &error));
    EXPECT_TRUE(error.starts_with("cannot open zip")) << error;
}

// A fault of the package is refused for good; a failure of ours to read or write it is not.
// Nothing is left at the destination either way.
TEST_F(HandOverFunctions, TellsAFaultOfThePackageFromAFailureToWriteIt)
{
    const QByteArray program("the updater");
    const QByteArray sound = makeZip({{"updater.exe", program}});
    const QString blocked = temp.filePath(QStringLiteral("a-file"));
    writeAll(blocked, "not a folder");
    const struct
    {
        const char *what;
        QByteArray zip;
        QString destination;
        std::optional<std::uint64_t> declaredSize;
        bool refused;
    } cases[] = {
        {"missing", makeZip({{"Quorvanta", "app"}}), destination, {}, true},
        {"twice",
         makeZip({{"a/updater.exe", program}, {"b/updater.exe", program}}),
         destination,
         {},
         true},
        {"an unsafe name",
         makeZip({{"updater.exe", program}, {"../x", "x"}}),
         destination,
         {},
         true},
        {"not a zip", "signed, but no zip at all", destination, {}, true},
        {"a CRC error", withBrokenCrc(sound, "updater.exe"), destination, {}, true},
        {"more bytes than recorded",
         withRecordedSize(makeZip({{"updater.exe", QByteArray(200000, 'b')}}), "updater.exe", 16),
         destination,
         {},
         true},
        {"fewer bytes than recorded",
         withRecordedSize(sound, "updater.exe", 4096),
         destination,
         {},
         true},
        {"a recorded size above the bound",
         withRecordedSize(sound, "updater.exe", quint32(updatehandover::maxEntryBytes + 1)),
         destination,
         {},
         true},
        {"its local header past the end",
         withLocalHeaderPastTheEnd(sound, "updater.exe"),
         destination,
         {},
         true},
        {"another size than the manifest lists", sound, destination, program.size() + 1, true},
        {"a link", zipWithLink({}, "updater.exe", "/bin/sh"), destination, {}, true},
        {"cannot be written", sound, blocked + "/bootstrap", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(zip, c.zip);
        std::string error;
        bool refused = !c.refused;
        EXPECT_FALSE(updatehandover::extractSingleEntry(
            fsPath(zip), "updater.exe", fsPath(c.destination), &error, &refused, c.declaredSize));
        EXPECT_EQ(refused, c.refused) << error;
        EXPECT_FALSE(QFileInfo::exists(c.destination));
    }
    std::string error;
    EXPECT_TRUE(updatehandover::extractSingleEntry(fsPath(zip), "updater.exe", fsPath(destination),
                                                   &error, nullptr, program.size()))
        << error;
    bool refused = true;
    EXPECT_FALSE(updatehandover::extractSingleEntry(
        fsPath(temp.filePath("absent.zip")), "updater.exe", fsPath(destination), &error, &refused));
    EXPECT_FALSE(refused) << error;
}

TEST_F(HandOverFunctions, ReadsTheUpdaterDigestFromTheManifest)
{
    const QByteArray program("the updater");
    const Files files{{"updater.exe", program}};
    const struct
    {
        const char *what;
        QByteArray manifest;
        const char *error; // null: found; else how the message starts
    } cases[] = {
        {"matching", manifestOf(files), nullptr},
        {"blanks around the version", manifestOf(files, "  0.2.56 ", "stable"), nullptr},
        {"in a folder, other case", manifestOf({{"bin/Updater.EXE", program}}), nullptr},
        {"other version", manifestOf(files, "0.2.57"),
         "Версия в manifest.json не совпадает (ожидалась 0.2.56, получена 0.2.57)"},
        {"other channel", manifestOf(files, "0.2.56", "beta"),
         "Канал в manifest.json не совпадает (ожидался stable, получен beta)"},
        {"not listed", manifestOf({{"Quorvanta.exe", program}}),
         "Файл updater.exe отсутствует в manifest.json"},
        {"listed twice", manifestOf({{"updater.exe", program}, {"bin/updater.exe", program}}),
         "Файл updater.exe указан в manifest.json несколько раз"},
        {"not JSON", "{\"files\": [", "invalid manifest.json: "},
    };
    for (const auto &c : cases) {
        QByteArray digest;
        QString error;
        const bool ok = digestOf(packageOf(files, c.manifest), &digest, &error);
        if (c.error) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.error))) << error.toStdString();
        } else {
            EXPECT_TRUE(ok) << c.what << ": " << error.toStdString();
            EXPECT_EQ(digest, sha256(program)) << c.what;
        }
    }

    QByteArray digest;
    QString error;
    EXPECT_FALSE(digestOf(makeZip({{"updater.exe", program}}), &digest, &error));
    EXPECT_EQ(error, "manifest.json not found in zip");
}

// The signature covers the zip's digest only: a manifest that does not name the offered release
// could belong to an older signed package passed off as the offer.
TEST_F(HandOverFunctions, AManifestMustNameTheOfferedVersionAndChannel)
{
    const QByteArray program("the updater");
    const Files files{{"updater.exe", program}};
    const struct
    {
        const char *what;
        QByteArray manifest;
        QString channel;   // what the offer names
        const char *error; // null: accepted
    } cases[] = {
        {"no version", manifestOf(files, nullptr, "stable"), "stable",
         "В manifest.json не указана версия обновления"},
        {"neither", manifestOf(files, nullptr, nullptr), "stable",
         "В manifest.json не указана версия обновления"},
        {"no channel", manifestOf(files, "0.2.56", nullptr), "stable",
         "В manifest.json не указан канал обновлений"},
        {"another version", manifestOf(files, "0.2.50"), "stable",
         "Версия в manifest.json не совпадает (ожидалась 0.2.56, получена 0.2.50)"},
        {"another channel", manifestOf(files, "0.2.56", "beta"), "stable",
         "Канал в manifest.json не совпадает (ожидался stable, получен beta)"},
        {"an offer without a channel", manifestOf(files, "0.2.56", nullptr), QString(), nullptr},
    };
    for (const auto &c : cases) {
        writeAll(zip, packageOf(files, c.manifest));
        QByteArray digest;
        QString error;
        const bool ok = updatehandover::readUpdaterDigestFromManifest(
            fsPath(zip), QStringLiteral("updater.exe"), QStringLiteral("0.2.56"), c.channel,
            &digest, &error);
        EXPECT_EQ(ok, c.error == nullptr) << c.what;
        EXPECT_EQ(error, c.error ? QString::fromUtf8(c.error) : QString()) << c.what;
    }
}

class HandOverDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(server.listen());
        client = std::make_unique<UpdateClient>(server.url("/").toString(), nullptr);
        for (const char *scheme : {"file", "https"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
    }
    void TearDown() override
    {
        for (const char *scheme : {"file", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        dialog.reset();
        client.reset();
    }

    // Offers `package`, serves it and presses "Да".
    void install(const QByteArray &package, bool mandatory = false)
    {
        UpdateInfo offer = offerFor(package, server.url("/Quorvanta-0.2.56.zip").toString());
        offer.mandatory = mandatory;
        dialog = std::make_unique<UpdateDialog>(client.get(), offer, nullptr);
        dialog->show();
        server.enqueue(HttpReply::ok(package));
        dialog->findChild<QPushButton *>(QStringLiteral("installButton"))->click();
    }
    // Records the next message box and presses the button with the text `press`.
    void catchNextBox(CaughtBox *caught, const QString &press)
    {
        auto *poll = new QTimer(&catchers); // a catcher that saw no box ends with its test
        QObject::connect(poll, &QTimer::timeout, poll, [this, poll, caught, press] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            recordBox(*box, *caught);
            caught->bootstrapPresent = QFileInfo::exists(bootstrap());
            QAbstractButton *chosen = nullptr;
            for (QAbstractButton *button : box->buttons()) {
                caught->buttons.append(button->text());
                if (button->text() == press)
                    chosen = button;
            }
            // A box without that button is still closed, so no run of the dialog waits forever.
            if (chosen)
                chosen->click();
            else
                box->reject();
            poll->deleteLater();
        });
        poll->start(10);
    }
    // Runs the download to its box and presses `press` there.
    CaughtBox boxAfterInstall(const QByteArray &package, const QString &press)
    {
        CaughtBox box;
        catchNextBox(&box, press);
        install(package);
        // A hand-over that went ahead shows no box: the dialog closes and the wait ends there.
        EXPECT_TRUE(waitUntil([&] { return !dialog->isVisible(); }));
        EXPECT_FALSE(box.title.isEmpty()) << "the dialog closed without a box";
        return box;
    }

    // Offers `package` and checks that it is refused for `reason`: the error box, no copy of the
    // updater, the zip and its folder gone now and after later starts, the offer still open.
    void expectRefused(const QByteArray &package, const QString &reason)
    {
        CaughtBox box;
        catchNextBox(&box, "ОК");
        install(package);
        ASSERT_TRUE(waitUntil([&] { return !box.title.isEmpty(); }));

        EXPECT_EQ(box.title, "Пакет обновления отклонён");
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.text, "Скачанный пакет Quorvanta 0.2.56 отклонён и удалён: " + reason +
                                "\n\nЧто можно сделать:\n1. Не устанавливайте этот пакет "
                                "вручную: он не соответствует предложенному обновлению.\n2. "
                                "Передайте текст из раздела «Подробности» администратору.");
        EXPECT_EQ(box.details, reason);
        EXPECT_FALSE(box.bootstrapPresent);
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty()) << "the zip and its folder are gone";
        updatefolder::removeStaleFolders(temp.path()); // a later start finds nothing kept
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
        // The offer stays open, as after a failed download.
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(dialog->findChild<QPushButton *>(QStringLiteral("installButton"))->isEnabled());
        EXPECT_TRUE(browser.opened.isEmpty());
        dialog.reset();
    }

    // A package that an earlier box sent the operator to, kept in its private folder `earlier`.
    static void keepOlderPackage(const QString &earlier)
    {
        ASSERT_TRUE(QDir().mkdir(earlier));
        ASSERT_TRUE(
            QFile::setPermissions(earlier, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        writeAll(QDir(earlier).filePath(QStringLiteral("Quorvanta-0.2.56.zip")), "older package");
        ASSERT_TRUE(updatefolder::keepForManualInstall(earlier, QStringLiteral("0.2.56")));
    }

    PrivateTmpDir temp;
    qvtest::TestHttpServer server;
    std::unique_ptr<UpdateClient> client;
    std::unique_ptr<UpdateDialog> dialog;
    // The download and the bootstrap() copy beside it, in the download's private folder.
    QString zipPath() const { return downloadedFile(temp.path()); }
    QString bootstrap() const { return downloadedFile(temp.path(), bootstrapName); }
    const QString bootstrapName =
        platform::updaterBootstrapTemplate().arg(QCoreApplication::applicationPid());
    UrlRecorder browser;
    QObject catchers;
};

const QString updaterEntry = platform::updaterExecutableName();

// The advice on the updater copy: an antivirus and the Temp folder on Windows; elsewhere the copy
// lies beside the package in its private folder.
#ifdef _WIN32
const QString notPreparedStep = "Проверьте, не заблокировал ли антивирус (Kaspersky / Защитник "
                                "Windows) временный файл установщика в папке Temp.";
QString startBlockedHint(const QString &copy)
{
    return "Вероятно, антивирус (Kaspersky или Защитник Windows) заблокировал временный файл " +
           copy + " — разрешите запуск в антивирусе.";
}
#else
const QString notPreparedStep =
    "Проверьте, хватает ли свободного места в папке с архивом и есть ли у вашей учётной записи "
    "право записи в неё: программа установки распаковывается рядом с архивом.";
QString startBlockedHint(const QString &copy)
{
    return "Вероятно, система не разрешила запустить программу установки " + copy +
           " из папки с архивом (например, папка подключена с запретом запуска программ — "
           "noexec). Обратитесь к администратору.";
}
#endif

// A failure of ours to take the updater out of a package we accept (here a folder stands where
// the copy is to be written) leaves the package for a manual install.
TEST_F(HandOverDialog, AFailureOfOursToPrepareTheUpdaterLeavesThePackageForAManualInstall)
{
    const Files files{{updaterEntry, "the updater"}};
    const QByteArray package = packageOf(files, manifestOf(files));
    // Connected before the dialog is made, so it runs before the hand-over.
    QObject::connect(client.get(), &UpdateClient::downloadFinished, &catchers,
                     [this](const UpdateInfo &, const QString &localPath) {
                         QDir(QFileInfo(localPath).absolutePath()).mkdir(bootstrapName);
                     });
    const CaughtBox box = boxAfterInstall(package, "ОК");

    EXPECT_EQ(box.title, "Обновление готово");
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(QSet<QString>(box.buttons.begin(), box.buttons.end()),
              (QSet<QString>{"Открыть папку", "ОК"}));
    EXPECT_TRUE(box.text.startsWith(
        "<b>Quorvanta 0.2.56</b> успешно скачан и проверен.<br><br>Файл: <code>" + zipPath() +
        "</code><br><br>Не удалось подготовить программу установки (cannot create " +
        bootstrapName + ": "))
        << box.text.toStdString();
    EXPECT_TRUE(box.text.endsWith(").<br><br><b>Что можно сделать:</b><br>1. " + notPreparedStep +
                                  "<br>2. Нажмите «Открыть папку», полностью закройте "
                                  "Quorvanta и распакуйте архив поверх папки установки вручную."))
        << box.text.toStdString();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(readAll(zipPath()), package); // kept for the user
    EXPECT_TRUE(updatefolder::isKeptForManualInstall(QFileInfo(zipPath()).absolutePath()))
        << "later starts keep it too";
    EXPECT_TRUE(browser.opened.isEmpty());
}

// The signature covers the zip's digest only, so an older signed package can be offered as a newer
// release. A package refused for what it is is never announced as ready nor kept to be unpacked by
// hand: an error box says why, and the zip is gone, now and after later starts.
TEST_F(HandOverDialog, APackageRefusedForWhatItIsIsDeletedAndNeverOfferedForAManualInstall)
{
    const QByteArray program("the updater");
    const Files files{{updaterEntry, program}};
    const struct
    {
        const char *what;
        QByteArray package;
        QString reason;
    } cases[] = {
        {"an older release", packageOf(files, manifestOf(files, "0.2.54")),
         "Версия в manifest.json не совпадает (ожидалась 0.2.56, получена 0.2.54)"},
        {"another channel", packageOf(files, manifestOf(files, "0.2.56", "beta")),
         "Канал в manifest.json не совпадает (ожидался stable, получен beta)"},
        {"no version in the manifest", packageOf(files, manifestOf(files, nullptr)),
         "В manifest.json не указана версия обновления"},
        {"the updater not listed", packageOf(files, manifestOf({{"Quorvanta", "app"}})),
         "Файл " + updaterEntry + " отсутствует в manifest.json"},
        {"the updater not in the zip", packageOf({{"Quorvanta", "app"}}, manifestOf(files)),
         updaterEntry + " not found in zip"},
        {"the updater differs from the manifest",
         packageOf({{updaterEntry, "THE UPDATER"}}, manifestOf(files)),
         "Контрольная сумма SHA-256 файла " + updaterEntry + " не совпадает с manifest.json"},
        {"an unsafe name",
         packageOf({{updaterEntry, program}, {"<b>/../x", "x"}}, manifestOf(files)),
         "rejected unsafe path in zip: <b>/../x"},
        {"no manifest", makeZip(files), "manifest.json not found in zip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(c.package, c.reason);
    }
}

// Bytes a signed package should not hold make it a refused package, not one we failed to
// prepare: it is never announced as downloaded and checked, nor kept to be unpacked by hand. The
// manifest is judged first, and an updater too large to take out is refused before a byte of it
// is written.
TEST_F(HandOverDialog, APackageWhoseBytesAreWrongIsRefusedNotKept)
{
    const QByteArray program("the updater");
    const Files files{{updaterEntry, program}};
    const QByteArray sound = packageOf(files, manifestOf(files));
    const struct
    {
        const char *what;
        QByteArray package;
        QString reason;
    } cases[] = {
        {"the updater fails its CRC", withBrokenCrc(sound, updaterEntry),
         "failed to extract " + bootstrapName + ": CRC error"},
        {"an older release whose updater fails its CRC",
         withBrokenCrc(packageOf(files, manifestOf(files, "0.2.40")), updaterEntry),
         "Версия в manifest.json не совпадает (ожидалась 0.2.56, получена 0.2.40)"},
        {"a signed file that is not a zip", "signed, but no zip at all",
         "cannot read zip archive: Not a zip archive"},
        {"the updater inflates beyond its recorded size", withRecordedSize(sound, updaterEntry, 4),
         updaterEntry + " has 4 bytes in zip, but manifest.json lists 11"},
        {"the updater records more than may be taken out",
         withRecordedSize(sound, updaterEntry, quint32(updatehandover::maxEntryBytes + 1)),
         updaterEntry + " is larger than 67108864 bytes in zip"},
        {"the manifest's local header lies past the end",
         withLocalHeaderPastTheEnd(sound, "manifest.json"),
         "failed to extract manifest.json: Invalid argument"},
        {"the updater's local header lies past the end",
         withLocalHeaderPastTheEnd(sound, updaterEntry),
         "failed to extract " + bootstrapName + ": Invalid argument"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(c.package, c.reason);
    }
}

// A link would be written out as a plain file holding its target, and an operator who unpacked
// the package by hand would install the link itself.
TEST_F(HandOverDialog, APackageWhoseUpdaterIsALinkIsRefusedNeverKept)
{
    const QByteArray program("the updater");
    const Files files{{updaterEntry, program}};
    expectRefused(zipWithLink({{"manifest.json", manifestOf(files)}}, updaterEntry, program),
                  "rejected link entry in zip: " + updaterEntry);
}

// A newer package handed over takes the place of one an earlier box sent the operator to: the next
// start removes the older.
TEST_F(HandOverDialog, ANewerHandOverReleasesTheOlderKeptPackage)
{
    const QString earlier = temp.filePath(QStringLiteral("Quorvanta-update-earlier"));
    ASSERT_NO_FATAL_FAILURE(keepOlderPackage(earlier));

    // Listed correctly, but no program the system can start: this one is kept in turn.
    const Files files{{updaterEntry, "not a program"}};
    const CaughtBox box = boxAfterInstall(packageOf(files, manifestOf(files)), "ОК");
    EXPECT_EQ(box.title, "Ошибка запуска обновления");
    const QStringList folders = updateFolders(temp.path());
    ASSERT_EQ(folders.size(), 2);
    const QString current =
        temp.filePath(folders.at(folders.at(0) == QFileInfo(earlier).fileName() ? 1 : 0));

    EXPECT_FALSE(updatefolder::isKeptForManualInstall(earlier));
    EXPECT_TRUE(updatefolder::isKeptForManualInstall(current));
    updatefolder::removeStaleFolders(temp.path());
    EXPECT_FALSE(QFileInfo::exists(earlier));
    EXPECT_TRUE(QFileInfo::exists(QDir(current).filePath(QStringLiteral("Quorvanta-0.2.56.zip"))));
}

TEST_F(HandOverDialog, ARefusedPackageLeavesTheOlderKeptPackageAlone)
{
    const QString earlier = temp.filePath(QStringLiteral("Quorvanta-update-earlier"));
    ASSERT_NO_FATAL_FAILURE(keepOlderPackage(earlier));

    // The updater is missing from the package: a refusal, which replaces nothing.
    CaughtBox box;
    catchNextBox(&box, "ОК");
    install(packageOf(Files{}, manifestOf(Files{})));
    ASSERT_TRUE(waitUntil([&] { return !box.title.isEmpty(); }));
    EXPECT_EQ(box.title, "Пакет обновления отклонён");
    EXPECT_TRUE(updatefolder::isKeptForManualInstall(earlier));
    updatefolder::removeStaleFolders(temp.path());
    EXPECT_TRUE(QFileInfo::exists(QDir(earlier).filePath(QStringLiteral("Quorvanta-0.2.56.zip"))));
}

TEST_F(HandOverDialog, AFailedStartExplainsAndOpensTheZipFolder)
{
    // Listed correctly, but no program the system can start.
    const Files files{{updaterEntry, "not a program"}};
    const CaughtBox box = boxAfterInstall(packageOf(files, manifestOf(files)), "Открыть папку");

    EXPECT_EQ(box.title, "Ошибка запуска обновления");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_FALSE(box.bootstrapPresent);
    EXPECT_EQ(box.text,
              "Не удалось автоматически запустить программу установки обновления.\n\n"
              "Что можно сделать:\n1. " +
                  startBlockedHint(bootstrapName) +
                  "\n2. Либо нажмите «Открыть папку», полностью закройте Quorvanta и "
                  "распакуйте архив Quorvanta-0.2.56.zip поверх папки программы вручную.");
    EXPECT_EQ(box.details, "updater: " + bootstrap() + "\nzip: " + zipPath());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(browser.opened,
              QList<QUrl>{QUrl::fromLocalFile(QFileInfo(zipPath()).absolutePath())});
    EXPECT_TRUE(QFileInfo::exists(zipPath()));
    EXPECT_TRUE(updatefolder::isKeptForManualInstall(QFileInfo(zipPath()).absolutePath()))
        << "later starts keep it too";
}

// The started copy reports what it was given; the application then quits without waiting. A name
// of the copy taken first in the shared temp folder (here a folder nobody can remove) is no
// obstacle: the copy lies beside the package in its private folder.
TEST_F(HandOverDialog, StartsThePrivateCopyDetachedWithTheUpdaterCommandLineAndQuits)
{
    ASSERT_TRUE(QDir().mkpath(temp.filePath(bootstrapName + "/inside")));
    const QString report = temp.filePath(QStringLiteral("report.txt"));
    const QByteArray script = "#!/bin/sh\n"
                              "{ echo \"$@\"; pwd; stat -c %a \"$0\"; cut -d' ' -f6 /proc/$$/stat; "
                              "echo \"$QUORVANTA_UPDATE_FAILURE_MARKER\"; } "
                              "> " +
                              QFile::encodeName(report) + ".part && mv " +
                              QFile::encodeName(report) + ".part " + QFile::encodeName(report) +
                              "\n";
    const Files files{{"bin/" + updaterEntry, script}};
    const QByteArray package = packageOf(files, manifestOf(files));
    const UpdateInfo offer = offerFor(package, QString());

    QTimer::singleShot(0, qApp, [&] { install(package, true); });
    // A time limit that ends with the test: left running, it would end a later test's box.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
    limit.start(10000);
    EXPECT_EQ(QApplication::exec(), 0); // ended by the hand-over's quit
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(report); }));

    const QStringList lines = QString::fromUtf8(readAll(report)).split('\n');
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[0],
              QStringList({"--zip", zipPath(), "--target", QCoreApplication::applicationDirPath(),
                           "--pid", QString::number(QCoreApplication::applicationPid()), "--sha256",
                           QString::fromLatin1(offer.sha256.toHex()), "--sig",
                           QString::fromLatin1(offer.signature.toHex())})
                  .join(' '));
    EXPECT_EQ(lines[1], QFileInfo(zipPath()).canonicalPath());
    EXPECT_EQ(QFileInfo(lines[1]).permissions() & 0x0077, 0); // nobody else may enter
    EXPECT_EQ(lines[2], "700");
    EXPECT_NE(lines[3].toLongLong(), qint64(getsid(0))); // a session of its own
    EXPECT_EQ(lines[4], installfailure::markerPath());   // where a failure is to be left
    EXPECT_EQ(readAll(zipPath()), package);
}

} // namespace
