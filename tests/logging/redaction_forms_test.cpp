// Every way a UIN or a credential may be written, through a Qt message and an event field into the
// file on disk (and the stderr echo), and the look-alikes that must stay readable.
#include "LogTestSupport.h"

#include "logging/PersistentLogger.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

using namespace logging;

namespace {

Q_LOGGING_CATEGORY(formsCategory, "quorvanta.forms")

struct Form
{
    const char *input;
    const char *expected;
};

class RedactionFormsTest : public ::testing::Test
{
protected:
    // Logs every form as a message (plain and categorised in turn) and as an event field, then
    // checks what the file and the stderr echo hold.
    template <std::size_t N> void expectWrittenAs(const Form (&forms)[N])
    {
        logtest::StderrCapture err;
        LogConfig config;
        config.directory = dir.filePath(QStringLiteral("logs"));
        config.batchIntervalMs = 5;
        ASSERT_TRUE(PersistentLogger::install(config));
        for (std::size_t i = 0; i < N; ++i) {
            const QString input = QString::fromUtf8(forms[i].input);
            if (i % 2 == 0)
                qInfo().noquote() << input;
            else
                qCWarning(formsCategory).noquote() << input;
            PersistentLogger::logEvent(QStringLiteral("redaction_form"),
                                       {{QStringLiteral("text"), input}});
        }
        PersistentLogger::shutdown();
        err.restore();

        QList<QJsonObject> messages;
        QList<QJsonObject> events;
        for (const QJsonObject &line : logtest::readLines(dir.filePath("logs/quorvanta.jsonl")))
            (line.value("type").toString() == "qt" ? messages : events).append(line);
        ASSERT_EQ(messages.size(), qsizetype(N));
        ASSERT_EQ(events.size(), qsizetype(N));
        const QString echoed = QString::fromLocal8Bit(err.text());
        for (std::size_t i = 0; i < N; ++i) {
            const QString expected = QString::fromUtf8(forms[i].expected);
            EXPECT_EQ(messages[i].value("message").toString(), expected) << forms[i].input;
            EXPECT_EQ(events[i].value("text").toString(), expected) << forms[i].input;
            EXPECT_TRUE(echoed.contains(expected)) << forms[i].input;
        }
    }

    void TearDown() override { PersistentLogger::shutdown(); }

    QTemporaryDir dir;
};

TEST_F(RedactionFormsTest, UinInAnyGroupingSeparatorOrDigitScriptIsRedacted)
{
    const Form forms[] = {
        // Each separator between four groups of four.
        {"1234.5678.9012.3456", "[REDACTED_UIN]"},
        {"1234_5678_9012_3456", "[REDACTED_UIN]"},
        {"1234/5678/9012/3456", "[REDACTED_UIN]"},
        {"1234,5678,9012,3456", "[REDACTED_UIN]"},
        {"1234:5678:9012:3456", "[REDACTED_UIN]"},
        {"1234\t5678\t9012\t3456", "[REDACTED_UIN]"},
        {"1234\n5678\n9012\n3456", "[REDACTED_UIN]"},
        {"1234  5678  9012  3456", "[REDACTED_UIN]"},
        {"1234 - 5678 - 9012 - 3456", "[REDACTED_UIN]"},
        {"1234-5678 9012-3456", "[REDACTED_UIN]"},
        {"1234\u00a05678\u00a09012\u00a03456", "[REDACTED_UIN]"}, // no-break space
        {"1234\u20095678\u20099012\u20093456", "[REDACTED_UIN]"}, // thin space
        {"1234\u20135678\u20139012\u20133456", "[REDACTED_UIN]"}, // en dash
        {"1234\u20115678\u20119012\u20113456", "[REDACTED_UIN]"}, // non-breaking hyphen
        {"1234\u00ad5678\u00ad9012\u00ad3456", "[REDACTED_UIN]"}, // soft hyphen
        {"1234\u200b5678\u200b9012\u200b3456", "[REDACTED_UIN]"}, // zero-width space
        {"check?code=1234%205678%209012%203456", "check?code=[REDACTED_UIN]"},
        {"q=1234+5678+9012+3456&x=1", "q=[REDACTED_UIN]&x=1"},
        // Other groupings.
        {"12345 67890 123456", "[REDACTED_UIN]"},
        {"123-456-789-012-3456", "[REDACTED_UIN]"},
        {"1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6", "[REDACTED_UIN]"},
        {"12 34 56 78 90 12 34 56", "[REDACTED_UIN]"},
        {"4 600 123 456 789 012", "[REDACTED_UIN]"},
        {"code 1234 56789012 3456 read", "code [REDACTED_UIN] read"},
        // Digit scripts other than ASCII.
        {"\uff14\uff16\uff10\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19\uff10"
         "\uff11\uff12",
         "[REDACTED_UIN]"},
        {"код ٤٦٠٠-١٢٣٤-٥٦٧٨-٩٠١٢ прочитан", "код [REDACTED_UIN] прочитан"},
        {"४६०० १२३४ ५६७८ ९०१२", "[REDACTED_UIN]"},
        {"\U0001d7d2\U0001d7d4\U0001d7ce\U0001d7ce.1234.5678.9012", "[REDACTED_UIN]"},
        // Glued to letters, after a prefix, among other numbers.
        {"ab1234.5678.9012.3456cd", "ab[REDACTED_UIN]cd"},
        {"uin=1234.5678.9012.3456", "uin=[REDACTED_UIN]"},
        {"UIN: 1234 5678 9012-3456.", "UIN: [REDACTED_UIN]."},
        {"]d21234.5678.9012.3456", "]d2[REDACTED_UIN]"},
        {"batch 3: 1234 5678 9012 3456 done", "batch 3: [REDACTED_UIN] done"},
        {"2025-03-01 10:00:00.123 1234 5678 9012 3456", "2025-03-01 10:00:00.123 [REDACTED_UIN]"},
        // What the log has always redacted stays redacted the same way.
        {"uin1234-5678-9012-3456", "uin[REDACTED_UIN]"},
        {"size 12345678 bytes", "size [REDACTED_UIN] bytes"},
    };
    expectWrittenAs(forms);
}

TEST_F(RedactionFormsTest, CredentialsAreRedactedToTheEndOfTheirValue)
{
    const Form forms[] = {
        // Authorization headers in every scheme; a header value runs to the end of its line.
        {"Authorization: Basic dXNlcjpwYXNz", "[REDACTED_SECRET]"},
        {"Authorization: Token abc123", "[REDACTED_SECRET]"},
        {R"(Authorization: Digest username="op", realm="q", response="6629fae4")",
         "[REDACTED_SECRET]"},
        {"Proxy-Authorization: Basic dXNlcg==", "[REDACTED_SECRET]"},
        {"authorization=Basic dXNlcg==", "[REDACTED_SECRET]"},
        {"GET /a\r\nAuthorization: Basic dXNl\r\nHost: h",
         "GET /a\r\n[REDACTED_SECRET]\r\nHost: h"},
        {"Cookie: session=abc; theme=dark", "[REDACTED_SECRET]"},
        {"Set-Cookie: sid=abc; HttpOnly", "[REDACTED_SECRET]"},
        // key=value and key: value.
        {"password=hunter2 next", "[REDACTED_SECRET] next"},
        {"passwd: hunter2", "[REDACTED_SECRET]"},
        {"pwd=hunter2", "[REDACTED_SECRET]"},
        {"secret=s3cr3t; ok", "[REDACTED_SECRET]; ok"},
        {"private_key=MIIEvQ", "[REDACTED_SECRET]"},
        {"db_password: p4ss", "[REDACTED_SECRET]"},
        {"credentials: alice:pa55", "[REDACTED_SECRET]"},
        {"cookie=sid", "[REDACTED_SECRET]"},
        // Quoted values go whole, commas, spaces and escaped quotes included.
        {R"(token="abc def, ghi" ok)", "[REDACTED_SECRET] ok"},
        {"access_token: 'a b;c' ok", "[REDACTED_SECRET] ok"},
        {R"({"token":"ab\"X","n":1})", R"({"token":"[REDACTED_SECRET]","n":1})"},
        {R"({"password": "p w", "user": "op"})",
         R"({"password": "[REDACTED_SECRET]", "user": "op"})"},
        {R"({'privateKey': 'k'})", R"({'privateKey': '[REDACTED_SECRET]'})"},
        {R"({"Cookie":"sid=1"})", R"({"Cookie":"[REDACTED_SECRET]"})"},
        {R"(reply {"refresh_token":"abc)", R"(reply {"refresh_token":"[REDACTED_SECRET])"},
        // Headers printed as lists of pairs.
        {R"(QList(std::pair("Authorization","Basic dXNl"), std::pair("Host","h")))",
         R"(QList(std::pair("Authorization","[REDACTED_SECRET]"), std::pair("Host","h")))"},
        {"[('Proxy-Authorization', 'Basic dXNl')]",
         "[('Proxy-Authorization', '[REDACTED_SECRET]')]"},
        // User info in URLs, and a token named in prose.
        {"GET https://alice:pa55@update.example/x",
         "GET https://[REDACTED_SECRET]@update.example/x"},
        {"using token abc123def now", "using [REDACTED_SECRET] now"},
        // What the log has always redacted stays redacted the same way.
        {"Authorization: Bearer eyJhbGciOi.abc", "[REDACTED_SECRET]"},
        {"refresh_token=abc123; next=1", "[REDACTED_SECRET]; next=1"},
        {"api key: s3cr3t, ok", "[REDACTED_SECRET], ok"},
        {R"({"access_token": "abc.def-123", "user": "x"})",
         R"({"access_token": "[REDACTED_SECRET]", "user": "x"})"},
    };
    expectWrittenAs(forms);
}

TEST_F(RedactionFormsTest, LookAlikesStayReadable)
{
    const Form forms[] = {
        {"at 2025-03-01T10:00:00.123Z", "at 2025-03-01T10:00:00.123Z"},
        {"at 2025-03-01 10:00:00.123 done", "at 2025-03-01 10:00:00.123 done"},
        {"at 01.03.2025 10:00:00,123", "at 01.03.2025 10:00:00,123"},
        {"at 2025-03-01 10:00:00.123456", "at 2025-03-01 10:00:00.123456"},
        {"frame 1920×1080, 1920x1080, 30 fps", "frame 1920×1080, 1920x1080, 30 fps"},
        {"15 digits 1234 5678 9012 345", "15 digits 1234 5678 9012 345"},
        {"15 digits 123-456-789-012-345", "15 digits 123-456-789-012-345"},
        {"id x123456789012345y", "id x123456789012345y"},
        {"version 0.2.55", "version 0.2.55"},
        {"fingerprint 0123456789ab", "fingerprint 0123456789ab"},
        {"scores 0.912, 0.887, 0.901, 0.455", "scores 0.912, 0.887, 0.901, 0.455"},
        {"took 12 ms, 250 ms, 1234 ms", "took 12 ms, 250 ms, 1234 ms"},
        {"sizes 1024 2048 4096", "sizes 1024 2048 4096"},
        {"server 10.0.0.1:8080", "server 10.0.0.1:8080"},
        {"session 5f1c2a9e-3b7d-4c1e-9a0f-2d6b8e4c7a31",
         "session 5f1c2a9e-3b7d-4c1e-9a0f-2d6b8e4c7a31"},
        {"Камера 2: 1920×1080, 30 кадр/с", "Камера 2: 1920×1080, 30 кадр/с"},
        {"the token is fine, token expired", "the token is fine, token expired"},
        {"no password given; keyboard layout; 3 cookies",
         "no password given; keyboard layout; 3 cookies"},
        {"https://update.example/x?user=a@b", "https://update.example/x?user=a@b"},
    };
    expectWrittenAs(forms);
}

} // namespace
