/*
 * Drives the update client's package download from end to end and checks what it announces, what
 * it leaves on disk and which requests it sends. The shared fixture supplies a signed sample
 * offer, a scripted HTTP server and spies on the client's signals; replies are queued beforehand
 * and handed out in order, whatever path is requested. A test then starts a download, waits in the
 * event loop for an outcome signal and looks for leftover download folders in a private temp
 * directory. Refusals made before any transfer arrive inside the call itself, so those tests check
 * without waiting. One group swaps in a fake network to end replies short without an error.
 */
#include "EndsWithoutErrorNetwork.h"
#include "UpdateTestSupport.h"

#include "common/TestHttpServer.h"
#include "update/UpdateClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <memory>

using namespace updatetest;
using qvtest::HttpReply;

namespace {

// A wrong digest and a wrong signature share this one text, so a test that expects it cannot tell
// which of the two checks refused the package.
const QString integrityText =
    QStringLiteral("Проверка целостности не пройдена: SHA-256 или подпись Ed25519 не совпадают");
const QString brokenConnectionText = QStringLiteral(
    "Сервер отклонил или разорвал соединение. Проверьте брандмауэр/антивирус или повторите позже.");

// GoogleTest builds a new fixture for each test, so queued replies, recorded signals and the temp
// folder do not carry over between tests, only between the cases looped inside one.
class UpdateDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed assertion here skips the test body but not TearDown, which copes because
        // resetting an empty pointer does nothing.
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(server.listen());
        // The server has to be listening by now, since its URL goes into both the client and the
        // offer below.
        client = std::make_unique<UpdateClient>(server.url("/").toString(), nullptr);
        finished = std::make_unique<QSignalSpy>(client.get(), &UpdateClient::downloadFinished);
        failed = std::make_unique<QSignalSpy>(client.get(), &UpdateClient::downloadFailed);
        progress = std::make_unique<QSignalSpy>(client.get(), &UpdateClient::downloadProgress);
        package = samplePackage();
        offer = offerFor(package, server.url("/pkg/Quorvanta-0.2.56.zip").toString());
    }
    void TearDown() override
    {
        // The spies go before the client they watch, and the client goes while the server and temp
        // folder still exist. A test may have reset these pointers itself already.
        finished.reset();
        failed.reset();
        progress.reset();
        client.reset();
    }

    // Runs one download to its outcome signal.
    void download(const UpdateInfo &info)
    {
        // Counting both outcomes before the call also catches a refusal emitted inside
        // downloadUpdate, and lets one test run several downloads although the spies keep their
        // old entries.
        const qsizetype before = finished->size() + failed->size();
        client->downloadUpdate(info);
        EXPECT_TRUE(waitUntil([&] { return finished->size() + failed->size() > before; }));
        // By the time an outcome has been seen the client must be idle again, or the next download
        // of a looping test would be refused as already running.
        EXPECT_FALSE(client->isDownloadInProgress());
    }
    QString lastFailure() const
    {
        // Argument 0 of the signal is the offer and argument 1 the message. Entries pile up over a
        // test, so this is the latest failure, not necessarily one from the current case.
        return failed->isEmpty() ? QString() : failed->last().at(1).toString();
    }

    // Declared first and so destroyed last: the folder outlives the server and the client that
    // writes into it.
    PrivateTmpDir temp;
    qvtest::TestHttpServer server;
    std::unique_ptr<UpdateClient> client;
    std::unique_ptr<QSignalSpy> finished, failed, progress;
    QByteArray package;
    UpdateInfo offer;
    // Looked up again at each call, so a wait can keep asking until the download's file has
    // appeared.
    QString path() const { return downloadedFile(temp.path()); }
};

TEST_F(UpdateDownloadTest, AVerifiedPackageIsAnnouncedPrivateAndWhole)
{
    HttpReply moved = HttpReply::redirect(302, "/cdn/Quorvanta-0.2.56.zip");
    moved.body = QByteArray(777, 'r'); // a redirect's body is neither written nor progress
    server.enqueue(moved);
    server.enqueue(HttpReply::ok(package, "application/zip"));

    download(offer);
    // Fatal, because the lines below read the first recorded signal, which does not exist if the
    // download failed.
    ASSERT_EQ(finished->size(), 1) << lastFailure().toStdString();
    EXPECT_EQ(finished->first().at(0).value<UpdateInfo>().version, "0.2.56");
    EXPECT_EQ(finished->first().at(1).toString(), path());
    EXPECT_EQ(readAll(path()), package);
    // Masks out the permissions the file must not have: reading or writing by group and others,
    // and execution by its owner. The rest must be empty.
    EXPECT_EQ(QFileInfo(path()).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                   QFileDevice::WriteOther | QFileDevice::ExeOwner),
              QFileDevice::Permissions());
    ASSERT_FALSE(progress->isEmpty());
    // The total must be the package size at every step; a total of 777 would mean that the
    // redirect's body had been reported as progress.
    for (const QList<QVariant> &step : *progress) {
        EXPECT_EQ(step.at(1).toLongLong(), package.size());
        EXPECT_LE(step.at(0).toLongLong(), package.size());
    }
    EXPECT_EQ(progress->last().at(0).toLongLong(), package.size());
    // Request 0 is the offer's own URL, request 1 the redirect target, which must arrive without
    // credentials.
    EXPECT_EQ(server.requests().at(1).path, "/cdn/Quorvanta-0.2.56.zip");
    EXPECT_FALSE(server.requests().at(1).hasHeader("Authorization"));
}

// A version of any length is taken; one too long for a file name is saved under its shortened
// form, and a 200 KB version downloads like any other.
TEST_F(UpdateDownloadTest, AnyVersionTheSyntaxTakesIsDownloaded)
{
    // 6 characters of prefix and 204800 letters, far beyond what common file systems allow in a
    // name.
    const QString hugeVersion = "1.0.0-" + QString(200 * 1024, u'a');
    const struct
    {
        QString version;
        QString fileName;
    } cases[] = {
        {"0.2.2026121701", "Quorvanta-0.2.2026121701.zip"},
        {hugeVersion, "Quorvanta-1.0.0-aaaaaaaaaa...aaaaaaaaaaaaa.zip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fileName.toStdString());
        UpdateInfo info = offerFor(package, offer.url, c.version);
        server.enqueue(HttpReply::ok(package, "application/zip"));
        // The spy still holds the earlier case's success, so the check is for one more entry, not
        // for exactly one.
        const qsizetype before = finished->size();
        download(info);
        ASSERT_EQ(finished->size(), before + 1) << lastFailure().toStdString();
        const QString saved = finished->last().at(1).toString();
        EXPECT_EQ(QFileInfo(saved).fileName(), c.fileName);
        EXPECT_EQ(readAll(saved), package);
        // Removes the folder that holds the package, not just the zip, so the next case starts
        // without leftovers. This relies on each download having a folder of its own.
        QDir(QFileInfo(saved).absolutePath()).removeRecursively();
    }
}

TEST_F(UpdateDownloadTest, AChunkedBodyAfterRedirectsIsWrittenFromZero)
{
    // Two redirects stay within the limit of three. The final reply is chunked and so has no
    // Content-Length for the client to rely on.
    server.enqueue(HttpReply::redirect(307, "/a"));
    server.enqueue(HttpReply::redirect(308, "/b"));
    HttpReply chunked = HttpReply::ok(package, "application/zip");
    chunked.chunked = true;
    chunked.chunkSize = 1000;
    server.enqueue(chunked);
    download(offer);
    ASSERT_EQ(finished->size(), 1) << lastFailure().toStdString();
    EXPECT_EQ(readAll(path()), package);
}

TEST_F(UpdateDownloadTest, AWrongPackageNeverReachesTheCallerAndIsDeleted)
{
    QByteArray tampered = package;
    // Flips a single bit and keeps the length, so no size check can notice it and only the digest
    // differs.
    tampered[100] = char(tampered.at(100) ^ 0x20);
    UpdateInfo foreignSigned = offer;
    // The digest is right and the signature well formed, but made with another key: the body
    // passes SHA-256 and only the signature check can refuse it.
    foreignSigned.signature = sign(offer.sha256, otherKey());

    const struct
    {
        const char *what;
        QByteArray body;
        UpdateInfo info;
    } cases[] = {{"tampered byte", tampered, offer}, {"foreign signature", package, foreignSigned}};
    for (const auto &c : cases) {
        server.enqueue(HttpReply::ok(c.body));
        download(c.info);
        EXPECT_EQ(lastFailure(), integrityText) << c.what;
        // The enclosing folder must be gone as well, not only the zip in it.
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty()) << c.what;
    }
    EXPECT_TRUE(finished->isEmpty());
}

TEST_F(UpdateDownloadTest, FailuresLeaveNoFile)
{
    // Builds a run of identical redirects. With a limit of three, a count of 4 makes the client
    // follow three and give up on the fourth reply.
    const auto redirects = [](int count, const QByteArray &location) {
        QList<HttpReply> replies;
        for (int i = 0; i < count; ++i)
            replies.append(HttpReply::redirect(302, location));
        return replies;
    };
    // An error reply with a 5 MiB body must still end as an ordinary server error. Only the start
    // of its message is compared.
    HttpReply hugeError = HttpReply::ok(QByteArray(5 * 1048576, 'e'));
    hugeError.status = 500;
    const struct
    {
        QList<HttpReply> replies;
        QString expected;
        bool startsWith = false;
    } cases[] = {
        {redirects(4, "/again.zip"),
         "Слишком много перенаправлений при скачивании (HTTP 302, макс. 3)"},
        {redirects(1, "http://cdn.example.com/q.zip"),
         "Недопустимый URL перенаправления: http://cdn.example.com/q.zip"},
        {{HttpReply::json(R"({"title":"Not found","detail":"no such release"})", 404)},
         "Файл обновления не найден на сервере (HTTP 404: Not found: no such release)"},
        {{hugeError}, "Временная ошибка сервера обновлений (HTTP 500", true},
    };
    for (const auto &c : cases) {
        for (const HttpReply &reply : c.replies)
            server.enqueue(reply);
        download(offer);
        if (c.startsWith)
            EXPECT_TRUE(lastFailure().startsWith(c.expected)) << lastFailure().toStdString();
        else
            EXPECT_EQ(lastFailure(), c.expected);
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty()) << c.expected.toStdString();
        // An empty queue shows that the client really asked for each prepared reply, for example
        // all four redirects, and that none is left to be served to the next case.
        EXPECT_EQ(server.queuedReplies(), 0);
    }

    // The connection breaks in the middle of the body.
    HttpReply cut = HttpReply::ok(QByteArray(400000, 'c'));
    // The server sends half of the body and then holds the connection open, which gives the test
    // time to see a partial file before it cuts the line.
    cut.stallAfterBytes = 200000;
    server.enqueue(cut);
    client->downloadUpdate(offer);
    // Without waiting for bytes on disk, the later check for an empty folder could pass simply
    // because nothing had been written yet.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(path()).size() > 0; }));
    server.closeConnections();
    // The loop above has already filled the failure spy, so it is the in-progress check that makes
    // this wait for the cut download.
    ASSERT_TRUE(waitUntil([&] { return !failed->isEmpty() && !client->isDownloadInProgress(); }));
    EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
    EXPECT_TRUE(finished->isEmpty());
}

// A server that sends far more than its offer announced is cut off while the body arrives; the
// bytes never fill the disk and are never taken as the package, even when they verify.
TEST_F(UpdateDownloadTest, ADownloadLargerThanItsOfferIsStoppedAndRefused)
{
    // Noise hardly compresses, so the zip stays near 3 MiB and passes the 2 MB limit named in the
    // expected message.
    const QByteArray large = makeZip({{QStringLiteral("big.bin"), noise(3 * 1048576)}});
    UpdateInfo understated = offerFor(large, offer.url);
    // Only the size is made false. The signature covers the digest alone, so both still match the
    // body and nothing but the size limit can refuse it. The limit is 2 MB although 1000 bytes
    // were offered, so it is not the offered size itself.
    understated.size_bytes = 1000;
    const struct
    {
        const char *what;
        bool chunked;
    } cases[] = {{"with a length", false}, {"chunked", true}};
    // With a length the excess is known from the headers; in the chunked case only the arriving
    // bytes reveal it.
    for (const auto &c : cases) {
        HttpReply reply = HttpReply::ok(large, "application/zip");
        reply.chunked = c.chunked;
        reply.chunkSize = 65536;
        server.enqueue(reply);
        download(understated);
        EXPECT_TRUE(finished->isEmpty()) << c.what;
        EXPECT_EQ(lastFailure(),
                  "Сервер передал больше данных, чем заявлено для обновления (более 2 МБ)")
            << c.what;
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty()) << c.what;
    }
}

// A transfer that breaks off after the server said 200 is a broken connection, told in the
// network's words, not a server error with an English reason.
TEST_F(UpdateDownloadTest, ATransferCutAfterItsStartIsReportedAsABrokenConnection)
{
    const struct
    {
        const char *what;
        bool chunked;
    } cases[] = {{"with a length", false}, {"chunked", true}};
    const QByteArray body = noise(400000);
    for (const auto &c : cases) {
        HttpReply cut = HttpReply::ok(body, "application/zip");
        cut.chunked = c.chunked;
        cut.stallAfterBytes = 200000;
        server.enqueue(cut);
        const qsizetype failures = failed->size();
        // The offer describes this body truthfully, so neither its size nor its digest gives
        // another reason to fail.
        client->downloadUpdate(offerFor(body, offer.url));
        // Part of the body is on disk, wherever the package is kept.
        ASSERT_TRUE(waitUntil([&] {
            // Searches all subfolders for the file name, so the wait does not depend on how the
            // download folder is named.
            QDirIterator files(temp.path(), {"Quorvanta-0.2.56.zip"}, QDir::Files,
                               QDirIterator::Subdirectories);
            return files.hasNext() && QFileInfo(files.next()).size() > 0;
        })) << c.what;
        server.closeConnections();
        ASSERT_TRUE(waitUntil([&] { return failed->size() > failures; })) << c.what;
        EXPECT_EQ(lastFailure(), brokenConnectionText) << c.what;
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty()) << c.what;
    }
}

// Qt does not always flag such a cut: a body that ends short of its declared length, the reply's
// or else the offer's, is a broken connection whatever error Qt gives. The digest alone decides
// whether the package is taken.
TEST_F(UpdateDownloadTest, ABodyEndingShortOfItsDeclaredLengthIsABrokenConnectionEvenWithoutAnError)
{
    // The cases vary three numbers independently: bytes sent, length announced by the reply and
    // size given in the offer.
    const qint64 whole = package.size();
    const struct
    {
        const char *what;
        qsizetype sent;
        qint64 announced;        // < 0: no Content-Length
        qint64 offered;          // the offer's size, 0: none
        // The reply's length counts first and the offer's size only when there is none. With a
        // 1000-byte package, 500 bytes sent under a length of 500 are complete, so the digest
        // refuses them; the same 500 with no length fall short of the offer's 1000 and count as a
        // broken connection.
        QString expectedFailure; // empty: the package is announced
    } cases[] = {
        {"short of its length", whole / 2, whole, whole, brokenConnectionText},
        {"one byte short", whole - 1, whole, whole, brokenConnectionText},
        {"short of the offer, no length", whole / 2, -1, whole, brokenConnectionText},
        {"short, neither length nor size", whole / 2, -1, 0, integrityText},
        {"whole by its length, short of the offer", whole / 2, whole / 2, whole, integrityText},
        {"whole", whole, whole, whole, {}},
        {"whole, no length", whole, -1, whole, {}},
    };
    for (const auto &c : cases) {
        // A client of its own for each case, because the fake network is given at construction.
        // The fixture's server only lends its URL and must see no request, which the last check of
        // the loop confirms.
        UpdateClient endsWithoutError(
            server.url("/").toString(),
            new EndsWithoutErrorNetwork(package.left(c.sent), c.announced), nullptr);
        QSignalSpy done(&endsWithoutError, &UpdateClient::downloadFinished);
        QSignalSpy refused(&endsWithoutError, &UpdateClient::downloadFailed);
        UpdateInfo sized = offer;
        sized.size_bytes = c.offered;
        endsWithoutError.downloadUpdate(sized);
        ASSERT_TRUE(waitUntil([&] { return done.size() + refused.size() > 0; })) << c.what;
        if (c.expectedFailure.isEmpty()) {
            ASSERT_EQ(done.size(), 1) << c.what;
            const QString zip = done.first().at(1).toString();
            EXPECT_EQ(readAll(zip), package) << c.what;
            // An accepted package stays on disk, so it is removed here; otherwise the shared check
            // below would find its folder.
            QDir(QFileInfo(zip).absolutePath()).removeRecursively();
        } else {
            ASSERT_EQ(refused.size(), 1) << c.what;
            EXPECT_EQ(refused.first().at(1).toString(), c.expectedFailure) << c.what;
        }
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty()) << c.what;
        EXPECT_EQ(server.requestCount(), 0) << c.what;
    }
}

// A compressed transfer announces the compressed length; the decoded package is whole all the same.
TEST_F(UpdateDownloadTest, AnEncodedPackageIsNotTakenForACutOne)
{
    const QByteArray incompressible = makeZip({{QStringLiteral("big.bin"), noise(300000)}});
    // qCompress puts a 4-byte length before the zlib stream. HTTP's deflate coding is the bare
    // zlib stream, so those bytes are dropped.
    const QByteArray deflated = qCompress(incompressible, 9).mid(4); // zlib stream, no size prefix
    // The test needs the encoded form to be the longer one: only then do the decoded bytes fall
    // short of the announced length and look like a cut transfer.
    ASSERT_GT(deflated.size(), incompressible.size());
    HttpReply encoded = HttpReply::ok(deflated, "application/zip");
    encoded.headers.append({QByteArray("Content-Encoding"), QByteArray("deflate")});
    server.enqueue(encoded);
    download(offerFor(incompressible, offer.url));
    ASSERT_EQ(finished->size(), 1) << lastFailure().toStdString();
    EXPECT_EQ(readAll(path()), incompressible);
}

TEST_F(UpdateDownloadTest, CancelAndASecondDownload)
{
    QByteArray big = makeZip({{QStringLiteral("big.bin"), noise(400000)}});
    HttpReply stalled = HttpReply::ok(big);
    stalled.stallAfterBytes = 200000;
    server.enqueue(stalled);
    const UpdateInfo bigOffer = offerFor(big, offer.url);

    client->downloadUpdate(bigOffer);
    // The first download must be under way, with bytes on disk, before the second is tried and the
    // cancel has something to remove.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(path()).size() > 0; }));

    UpdateInfo second = offerFor(package, offer.url, QStringLiteral("0.2.57"));
    client->downloadUpdate(second);
    // Checked without waiting, as the second download is refused inside the call. The failure
    // carries the refused offer, 0.2.57, and the running transfer goes on.
    ASSERT_EQ(failed->size(), 1);
    EXPECT_EQ(failed->first().at(0).value<UpdateInfo>().version, "0.2.57");
    EXPECT_EQ(lastFailure(), "Загрузка обновления уже выполняется");
    EXPECT_TRUE(client->isDownloadInProgress());

    client->cancelDownload();
    // Cancelling takes effect at once: the state and the folder are checked before the event loop
    // runs again.
    EXPECT_FALSE(client->isDownloadInProgress());
    EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
    // Lets the held half of the body go and runs the event loop, so that late data would show
    // itself as a signal if the cancelled reply were still connected.
    server.releaseStalled();
    QCoreApplication::processEvents();
    EXPECT_EQ(failed->size(), 1); // a cancel reports nothing
    EXPECT_TRUE(finished->isEmpty());
    client->cancelDownload(); // idle: nothing happens

    // The same offer downloads afterwards, and a destroyed client removes its partial file.
    server.enqueue(HttpReply::ok(big));
    download(bigOffer);
    EXPECT_EQ(finished->size(), 1);
    server.enqueue(stalled);
    // Clears away the finished package first, so that the waits and checks below can only see the
    // partial file of the next download.
    QDir(QFileInfo(path()).absolutePath()).removeRecursively();
    client->downloadUpdate(bigOffer);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(path()).size() > 0; }));
    // Same order as in TearDown: spies first, then the client, whose destruction in mid-transfer
    // must delete the partial file.
    finished.reset();
    failed.reset();
    progress.reset();
    client.reset();
    EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
}

TEST_F(UpdateDownloadTest, AFailedWriteEndsTheTransferAndRemovesTheFile)
{
    const QByteArray big = makeZip({{QStringLiteral("big.bin"), noise(600000)}});
    server.enqueue(HttpReply::ok(big));
    // Files of this process may not grow beyond 100000 bytes for a while.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, and that error is what the client has to
    // handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // Only the soft limit is lowered, so an unprivileged process may raise it again afterwards. At
    // 100000 bytes it stops the package of over 600000 well before its end.
    limited.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    download(offerFor(big, offer.url));
    // The limit and the handler apply to the whole process, so both are put back before the
    // checks, which may themselves write output.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    // Only the beginning is fixed, since the reason that follows comes from outside this test.
    EXPECT_TRUE(lastFailure().startsWith("Ошибка записи файла обновления: "))
        << lastFailure().toStdString();
    EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
    EXPECT_TRUE(finished->isEmpty());
    EXPECT_FALSE(client->isDownloadInProgress());
}

TEST_F(UpdateDownloadTest, ARefusedOfferSendsNothing)
{
    UpdateInfo old = offer;
    // The message shows 0.2.55 as the running version too, so this is the boundary case: an equal
    // version is refused just like a lower one.
    old.version = QStringLiteral("0.2.55");
    client->downloadUpdate(old);
    ASSERT_EQ(failed->size(), 1);
    EXPECT_EQ(lastFailure(), "Отклонён откат или повтор той же версии (0.2.55 <= 0.2.55)");
    EXPECT_EQ(server.requestCount(), 0);
}

// A malformed offer is refused where it comes in, by the check, and again before a download: not
// one byte of its package is fetched, and a huge size cannot hold a slow download for weeks.
TEST_F(UpdateDownloadTest, AMalformedOfferIsRefusedBeforeAnyByteIsFetched)
{
    // Copies the good offer and lets the case spoil one field, so each refusal has a single
    // possible cause.
    const auto with = [this](auto change) {
        UpdateInfo bad = offer;
        change(bad);
        return bad;
    };
    // This version is valid by itself, as the download test above shows; the appended "+build" is
    // what makes it malformed. The message quotes its first 40 characters and an ellipsis, not all
    // 200 KB.
    const QString longVersion = "1.0.0-" + QString(200 * 1024, u'a');
    const struct
    {
        const char *what;
        UpdateInfo offer;
        // Sizes are shown in MiB, rounded up: 50 * 1024 gives 51200, and 536870913 bytes, one more
        // than 512 MiB, reads 513 rather than an apparently allowed 512. The numeric version
        // starts with 2^64, one more than an unsigned 64-bit integer can hold.
        QString expected;
    } cases[] = {
        {"50 GB", with([](UpdateInfo &o) { o.size_bytes = qint64(50) * 1024 * 1048576; }),
         "Сервер заявил слишком большой размер обновления: 51200 МБ (допустимо не более 512 МБ)"},
        {"a byte over 512 MiB", with([](UpdateInfo &o) { o.size_bytes = 512 * 1048576 + 1; }),
         "Сервер заявил слишком большой размер обновления: 513 МБ (допустимо не более 512 МБ)"},
        {"a version beyond 64 bits",
         with([](UpdateInfo &o) { o.version = "18446744073709551616.0.0"; }),
         "Некорректная версия обновления: 18446744073709551616.0.0"},
        {"a malformed 200 KB version",
         with([&](UpdateInfo &o) { o.version = longVersion + "+build"; }),
         "Некорректная версия обновления: " + longVersion.left(40) + QChar(0x2026)},
    };
    QSignalSpy checkFailed(client.get(), &UpdateClient::checkFailed);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int requestsBefore = server.requestCount();
        // The check is served the same field values that go straight to downloadUpdate below, so
        // both entry points must refuse them with the same text.
        server.enqueue(HttpReply::json(
            QJsonDocument(QJsonObject{
                              {"version", c.offer.version},
                              {"channel", c.offer.channel},
                              {"url", c.offer.url},
                              {"size_bytes", c.offer.size_bytes},
                              {"sha256", QString::fromLatin1(c.offer.sha256.toHex())},
                              {"signature_hex", QString::fromLatin1(c.offer.signature.toHex())},
                          })
                .toJson(QJsonDocument::Compact)));
        const qsizetype checksBefore = checkFailed.size();
        client->checkNow(false);
        ASSERT_TRUE(waitUntil([&] { return checkFailed.size() > checksBefore; }));
        EXPECT_EQ(checkFailed.last().at(0).toString(), c.expected);
        // A refused offer must not be kept, or it could be picked up later as an available update.
        EXPECT_FALSE(client->hasCachedUpdate());

        const qsizetype downloadsBefore = failed->size();
        // Hands the offer over directly, bypassing the check, to show that the download validates
        // it again by itself.
        client->downloadUpdate(c.offer);
        ASSERT_EQ(failed->size(), downloadsBefore + 1);
        EXPECT_EQ(lastFailure(), c.expected);
        EXPECT_FALSE(client->isDownloadInProgress());
        // Gives a request that was wrongly started the chance to go out before the requests are
        // counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(server.requestCount(), requestsBefore + 1) << "only the check reached the server";
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
    }
    EXPECT_TRUE(finished->isEmpty());
}

// Another local user can create any name in the shared temp folder first; such a name must
// neither block the download (a folder we cannot remove) nor be written through (a link).
TEST_F(UpdateDownloadTest, NamesPlantedInTheSharedTempFolderNeitherBlockNorCatchTheDownload)
{
    // The package's plain name directly in the temp folder, where a download without a folder of
    // its own would be written.
    const QString planted = temp.filePath(QStringLiteral("Quorvanta-0.2.56.zip"));
    const QString victim = temp.filePath(QStringLiteral("victim.txt"));
    writeAll(victim, "keep me");
    const struct
    {
        const char *what;
        // Returns whether the obstacle really exists, so a case cannot pass just because planting
        // it failed.
        std::function<bool()> plant;
    } cases[] = {
        {"a folder that cannot be removed",
         [&] { return QDir().mkpath(planted + "/inside") && QFile::exists(planted + "/inside"); }},
        {"a link to another file", [&] { return QFile::link(victim, planted); }},
        {"a file",
         [&] {
             writeAll(planted, "planted");
             return true;
         }},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(c.plant()) << c.what;
        server.enqueue(HttpReply::ok(package));
        download(offer);
        ASSERT_EQ(finished->size(), 1) << c.what << ": " << lastFailure().toStdString();
        // Taking the entry out empties the spy, so the check for exactly one success holds in each
        // round.
        const QString zip = finished->takeFirst().at(1).toString();
        EXPECT_EQ(readAll(zip), package) << c.what;
        // The package must lie in a folder below the shared one, not directly in it, and the next
        // check requires that folder to grant nothing to group or others: 0x0070 and 0x0007 are
        // their bits in Qt's permission flags.
        EXPECT_NE(QFileInfo(zip).absolutePath(), QFileInfo(temp.path()).absoluteFilePath());
        EXPECT_EQ(QFileInfo(QFileInfo(zip).absolutePath()).permissions() & 0x0077, 0) << c.what;
        // Had the download followed the planted link, the package's bytes would have replaced this
        // text.
        EXPECT_EQ(readAll(victim), "keep me") << c.what;
        QDir(QFileInfo(zip).absolutePath()).removeRecursively();
        // A folder needs recursive removal because QFile::remove does not delete folders. A link
        // is removed as a link, which leaves its target in place for the remaining rounds.
        QFileInfo(planted).isDir() && !QFileInfo(planted).isSymLink()
            ? QDir(planted).removeRecursively()
            : QFile::remove(planted);
    }
}

} // namespace
