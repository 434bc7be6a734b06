/*
 * Runs the update client's check against a local HTTP server and compares the signals, the cached
 * offer and the exact messages shown to the user. A test queues replies, starts a check and waits
 * for one of three outcomes: an offer, up to date, or a failure. The fixture's spies count these
 * outcomes, so a check that ends twice or not at all is noticed. Other tests use their own client:
 * for reading offer fields without a network, for replies that end short without an error, and for
 * servers that cannot be reached or are not allowed.
 */
#include "EndsWithoutErrorNetwork.h"
#include "UpdateTestSupport.h"

#include "common/TestHttpServer.h"
#include "update/UpdateClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace updatetest;
using qvtest::HttpReply;

namespace {

// Builds a valid offer for the sample package, newer than the running 0.2.55. Entries in `changes`
// replace the field of the same name, so a test can spoil one field and keep the rest valid.
QByteArray offerJson(const QJsonObject &changes = {})
{
    const QByteArray package = samplePackage();
    QJsonObject offer{
        {"version", "0.2.56"},
        {"channel", "stable"},
        {"url", "https://cdn.example.com/releases/Quorvanta-0.2.56.zip"},
        {"size_bytes", 123456},
        {"sha256", QString::fromLatin1(sha256(package).toHex())},
        {"signature_hex", QString::fromLatin1(sign(sha256(package)).toHex())},
        {"mandatory", true},
        {"min_supported_version", "0.2.50"},
        {"notes", "## Что нового\n* быстрее"},
    };
    for (auto it = changes.begin(); it != changes.end(); ++it)
        offer.insert(it.key(), it.value());
    return QJsonDocument(offer).toJson(QJsonDocument::Compact);
}

class UpdateCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The server must listen before the client is built, because its URL goes into the
        // client's constructor.
        ASSERT_TRUE(server.listen());
        client = std::make_unique<UpdateClient>(server.url("/").toString(), nullptr);
        available = std::make_unique<QSignalSpy>(client.get(), &UpdateClient::updateAvailable);
        upToDate = std::make_unique<QSignalSpy>(client.get(), &UpdateClient::upToDate);
        failed = std::make_unique<QSignalSpy>(client.get(), &UpdateClient::checkFailed);
    }

    // Runs one check to its end; the number of outcome signals must be exactly one.
    void runCheck(bool silent = true)
    {
        // The count is taken before the check starts, since an outcome may be signalled before
        // checkNow returns. If the wait times out, the count is unchanged and the next expectation
        // fails, so the result of waitUntil need not be looked at.
        const qsizetype before = outcomes();
        client->checkNow(silent);
        waitUntil([&] { return outcomes() != before; });
        EXPECT_EQ(outcomes(), before + 1);
        EXPECT_FALSE(client->isCheckInProgress());
    }
    qsizetype outcomes() const { return available->size() + upToDate->size() + failed->size(); }
    QString lastFailure() const
    {
        // checkFailed carries the message as its first argument and, as its second, whether the
        // check was silent.
        return failed->isEmpty() ? QString() : failed->last().at(0).toString();
    }

    // Members are destroyed in reverse order: first the spies, then the client they watch, and the
    // server last.
    qvtest::TestHttpServer server;
    std::unique_ptr<UpdateClient> client;
    std::unique_ptr<QSignalSpy> available, upToDate, failed;
};

TEST_F(UpdateCheckTest, AValidOfferIsCachedAndA204ClearsIt)
{
    // Replies are queued in the order the checks will use them: the offer for the first, the 204
    // for the second.
    server.enqueue(HttpReply::json(offerJson()));
    server.enqueue(HttpReply::noContent());

    runCheck();
    ASSERT_EQ(available->size(), 1);
    const UpdateInfo offer = available->first().at(0).value<UpdateInfo>();
    EXPECT_EQ(offer.version, "0.2.56");
    EXPECT_EQ(offer.channel, "stable");
    EXPECT_EQ(offer.url, "https://cdn.example.com/releases/Quorvanta-0.2.56.zip");
    EXPECT_EQ(offer.size_bytes, 123456);
    EXPECT_EQ(offer.sha256, sha256(samplePackage()));
    EXPECT_EQ(offer.signature, sign(sha256(samplePackage())));
    EXPECT_TRUE(offer.mandatory);
    EXPECT_EQ(offer.min_supported_version, "0.2.50");
    EXPECT_EQ(offer.notes, "## Что нового\n* быстрее");
    EXPECT_TRUE(client->hasCachedUpdate());
    EXPECT_EQ(client->cachedUpdate().version, "0.2.56");
    EXPECT_TRUE(client->hasSucceededCheck());

    runCheck();
    EXPECT_EQ(upToDate->size(), 1);
    EXPECT_FALSE(client->hasCachedUpdate());
    // Without a cached offer the client hands out an UpdateInfo with an empty version.
    EXPECT_TRUE(client->cachedUpdate().version.isEmpty());
    EXPECT_TRUE(client->hasCompletedCheck());
    EXPECT_TRUE(client->lastCheckUtc().isValid());

    ASSERT_EQ(server.requestCount(), 2);
    const qvtest::HttpRequest &request = server.requests().first();
    EXPECT_EQ(request.method, "GET");
    // The query tells the server the running version and the channel; the two expectations below
    // make sure that no credentials or cookies go along.
    EXPECT_EQ(request.target, "/v1/updates/latest?current_version=0.2.55&channel=stable");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_FALSE(request.hasHeader("Cookie"));
}

// offerFromJson reads fields without judging the offer: a value of the wrong type or form becomes
// 0, false or empty. A size may come as a string of digits, but "12a" gives 0 rather than 12, and
// only a JSON true makes an offer mandatory.
TEST(UpdateOfferJson, ReadsLooseTypesStrictly)
{
    const auto read = [](const QByteArray &json) {
        return UpdateClient::offerFromJson(QJsonDocument::fromJson(json).object());
    };
    EXPECT_EQ(read(R"({"size_bytes":"123456"})").size_bytes, 123456);
    EXPECT_EQ(read(R"({"size_bytes":"12a"})").size_bytes, 0);
    EXPECT_EQ(read(R"({"size_bytes":[1]})").size_bytes, 0);
    EXPECT_FALSE(read(R"({"mandatory":"true"})").mandatory);
    EXPECT_FALSE(read(R"({"mandatory":1})").mandatory);
    EXPECT_TRUE(read(R"({"mandatory":true})").mandatory);
    EXPECT_TRUE(read(R"({"version":5,"sha256":"abc"})").version.isEmpty());
    // Three hex digits do not make whole bytes, so nothing is decoded, not even the first pair.
    EXPECT_TRUE(read(R"({"sha256":"abc"})").sha256.isEmpty());
    EXPECT_EQ(read(R"({"sha256":"ABCD"})").sha256, QByteArray("\xab\xcd"));
}

TEST_F(UpdateCheckTest, BadBodiesFailTheCheckAndDropTheCachedOffer)
{
    // The expected texts are prefixes, as the 503 message goes on after its colon. "[1,2]" is
    // valid JSON but no object, which is why the parser's text there is "no error occurred". The
    // last body has 5 * 1048576 = 5242880 bytes, more than the 4 MB limit.
    const struct
    {
        HttpReply reply;
        QString expected;
    } cases[] = {
        {HttpReply::json("[1,2]"), "Сервер вернул некорректный JSON: no error occurred"},
        {HttpReply::json("<html>"), "Сервер вернул некорректный JSON: illegal value"},
        {HttpReply::json(offerJson({{"version", "0.2.55"}})),
         "Отклонён откат или повтор той же версии (0.2.55 <= 0.2.55)"},
        {HttpReply::json(offerJson({{"url", "http://cdn.example.com/q.zip"}})),
         "Небезопасный или некорректный URL обновления: http://cdn.example.com/q.zip"},
        {HttpReply::json(R"({"title":"Not found","detail":"no such channel"})", 404),
         "Конечная точка обновлений не найдена (HTTP 404: Not found: no such channel)"},
        {HttpReply::json("", 503), "Временная ошибка сервера обновлений (HTTP 503: "},
        {HttpReply::json(QByteArray(5 * 1048576, ' ')),
         "Ответ сервера обновлений слишком велик (более 4 МБ)"},
    };
    for (const auto &c : cases) {
        // Each round first caches a valid offer; otherwise the last expectation would hold without
        // the failure having dropped anything.
        server.enqueue(HttpReply::json(offerJson()));
        runCheck();
        ASSERT_TRUE(client->hasCachedUpdate());
        server.enqueue(c.reply);
        runCheck(false);
        EXPECT_TRUE(lastFailure().startsWith(c.expected)) << lastFailure().toStdString();
        EXPECT_FALSE(failed->last().at(1).toBool());
        EXPECT_FALSE(client->hasCachedUpdate());
    }
    // One offer per round, from the valid reply; a spoiled offer that was announced as well would
    // raise the count.
    EXPECT_EQ(available->size(), qsizetype(std::size(cases)));
}

// Qt does not always flag a connection cut in the middle of the body: JSON that does not parse and
// ends short of the reply's declared length is a broken connection, not a bad answer.
TEST_F(UpdateCheckTest, JsonEndingShortOfItsDeclaredLengthIsABrokenConnectionEvenWithoutAnError)
{
    const QByteArray whole = offerJson();
    const qint64 size = whole.size();
    // The declared length matters only once parsing has failed. Half an offer with its full length
    // announced is a broken connection, while the same half without a length, or "<html>" with its
    // true length of 6, is bad JSON. A whole offer announced 10 bytes too long still parses and is
    // accepted.
    const struct
    {
        const char *what;
        QByteArray sent;
        qint64 announced;        // < 0: no Content-Length
        QString expectedFailure; // empty: the offer is announced
    } cases[] = {
        {"cut short of its length", whole.left(size / 2), size,
         "Сервер отклонил или разорвал соединение. Проверьте брандмауэр/антивирус или повторите "
         "позже."},
        {"cut, no length", whole.left(size / 2), -1, "Сервер вернул некорректный JSON: "},
        {"whole but not JSON", "<html>", 6, "Сервер вернул некорректный JSON: illegal value"},
        {"a whole offer short of its length", whole, size + 10, {}},
    };
    for (const auto &c : cases) {
        // The replies come from the network object given to this client, not from the server,
        // which only lends a URL that the client allows. The fixture's spies watch another client,
        // so each row has its own.
        UpdateClient endsWithoutError(server.url("/").toString(),
                                      new EndsWithoutErrorNetwork(c.sent, c.announced), nullptr);
        QSignalSpy offered(&endsWithoutError, &UpdateClient::updateAvailable);
        QSignalSpy refused(&endsWithoutError, &UpdateClient::checkFailed);
        endsWithoutError.checkNow(false);
        ASSERT_TRUE(waitUntil([&] { return offered.size() + refused.size() > 0; })) << c.what;
        if (c.expectedFailure.isEmpty()) {
            EXPECT_EQ(offered.size(), 1) << c.what;
            EXPECT_TRUE(endsWithoutError.hasCachedUpdate()) << c.what;
        } else {
            ASSERT_EQ(refused.size(), 1) << c.what;
            const QString failure = refused.first().at(0).toString();
            EXPECT_TRUE(failure.startsWith(c.expectedFailure))
                << c.what << ": " << failure.toStdString();
            EXPECT_FALSE(endsWithoutError.hasCachedUpdate()) << c.what;
        }
    }
}

TEST_F(UpdateCheckTest, FollowsThreeRedirectsAndRefusesTheFourth)
{
    // Three forms of target are followed: an absolute path with a query, a full URL, and the
    // relative "r3", which resolves against /r2 to /r3.
    server.enqueue(HttpReply::redirect(301, "/r1?keep=1"));
    server.enqueue(HttpReply::redirect(302, server.url("/r2").toEncoded()));
    server.enqueue(HttpReply::redirect(308, "r3"));
    server.enqueue(HttpReply::json(offerJson()));
    runCheck();
    EXPECT_EQ(available->size(), 1);
    ASSERT_EQ(server.requestCount(), 4);
    EXPECT_EQ(server.requests().at(1).target, "/r1?keep=1"); // nothing re-added to the query
    EXPECT_EQ(server.requests().at(3).target, "/r3");

    // The first request and three followed redirects use up all four replies; the fourth redirect
    // is refused without a fifth request, so the total goes from 4 to 8.
    for (int i = 0; i < 4; ++i)
        server.enqueue(HttpReply::redirect(307, "/again"));
    runCheck();
    EXPECT_EQ(lastFailure(),
              "Слишком много перенаправлений при проверке обновлений (HTTP 307, макс. 3)");
    EXPECT_EQ(server.requestCount(), 8);
}

TEST_F(UpdateCheckTest, RefusesARedirectAwayFromAllowedServers)
{
    // Plain http is accepted for the test server but not for this host, so a redirect target has
    // to pass an address check before it is followed.
    server.enqueue(HttpReply::redirect(302, "http://updates.example.com/v1/updates/latest"));
    runCheck();
    EXPECT_EQ(lastFailure(),
              "Недопустимый URL перенаправления: http://updates.example.com/v1/updates/latest");
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(UpdateCheckTest, AManualCheckDuringASilentOneSendsNoSecondRequest)
{
    HttpReply held = HttpReply::json("{\"detail\":\"busy\"}", 503);
    // Stalling after 0 bytes holds back the whole reply, which keeps the first check running while
    // the next two calls are made.
    held.stallAfterBytes = 0;
    server.enqueue(held);
    client->checkNow(true);
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(client->isCheckInProgress());
    client->checkNow(false);
    client->checkNow(true); // a later silent call does not make it silent again
    server.releaseStalled();
    ASSERT_TRUE(failed->wait(5000));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(failed->last().at(0).toString(),
              "Временная ошибка сервера обновлений (HTTP 503: busy)");
    // The manual call turned the running check into a loud one, so its failure is reported as not
    // silent although a silent call started it.
    EXPECT_FALSE(failed->last().at(1).toBool());
}

TEST(UpdateCheckOffline, AnUnreachableServerIsANetworkFailure)
{
    // Listening first obtains a real port, and destroying the server frees it again, so the
    // connection is refused at once instead of running into a timeout. The URL has to be read
    // before the reset.
    auto closed = std::make_unique<qvtest::TestHttpServer>();
    ASSERT_TRUE(closed->listen());
    const QString base = closed->url("/").toString();
    closed.reset(); // nothing listens there any more

    UpdateClient client(base, nullptr);
    QSignalSpy failed(&client, &UpdateClient::checkFailed);
    client.checkNow(true);
    ASSERT_TRUE(failed.wait(5000));
    EXPECT_EQ(failed.last().at(0).toString(),
              "Сервер отклонил или разорвал соединение. Проверьте брандмауэр/антивирус или "
              "повторите позже.");
    EXPECT_TRUE(failed.last().at(1).toBool());
}

TEST(UpdateCheckOffline, WithoutAServerEveryCheckFailsAtOnce)
{
    // Two of the addresses are refused for their form, one for plain http to a remote host and one
    // for a user name and password in the URL. No request is needed to find that out, so
    // checkFailed comes from inside checkNow and the spy must exist before the call.
    for (const char *base : {"", "http://updates.example.com", "https://u:p@updates.example.com"}) {
        UpdateClient client(QString::fromLatin1(base), nullptr);
        QSignalSpy failed(&client, &UpdateClient::checkFailed);
        client.checkNow(false);
        ASSERT_EQ(failed.size(), 1) << base; // before checkNow returned
        // A build without a server says just that; a bad address names itself.
        EXPECT_EQ(failed.first().at(0).toString(),
                  *base ? QStringLiteral("Небезопасный или некорректный адрес сервера обновлений "
                                         "(%1)")
                              .arg(QString::fromLatin1(base))
                        : QStringLiteral("В этой сборке программы не настроен сервер обновлений"));
        // A failed check counts as completed but not as succeeded, so callers can tell "tried"
        // from "has an answer".
        EXPECT_TRUE(client.hasCompletedCheck());
        EXPECT_FALSE(client.hasSucceededCheck());
        EXPECT_FALSE(client.isCheckInProgress());
    }
    EXPECT_TRUE(UpdateClient::builtInServerBaseUrl().isEmpty()); // test builds name no server
}

} // namespace
