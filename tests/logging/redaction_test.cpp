#include "logging/Redaction.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <limits>

using namespace logging;

namespace {

struct TextCase
{
    const char *input;
    const char *expected;
};

TEST(RedactText, RewritesSecretsAndUinsInPatternOrder)
{
    const TextCase cases[] = {
        // 1: JSON secret members keep key and quotes.
        TextCase{R"({"access_token": "abc.def-123", "user": "x"})",
                 R"({"access_token": "[REDACTED_SECRET]", "user": "x"})"},
        TextCase{R"({"Authorization":"Bearer xyz"})", R"({"Authorization":"[REDACTED_SECRET]"})"},
        TextCase{R"({"X-API-Key": "k1", "client-secret":"s"})",
                 R"({"X-API-Key": "[REDACTED_SECRET]", "client-secret":"[REDACTED_SECRET]"})"},
        // 2: free-text secrets go whole; what follows a semicolon or comma stays.
        TextCase{"Authorization: Bearer eyJhbGciOi.abc", "[REDACTED_SECRET]"},
        TextCase{"refresh_token=abc123; next=1", "[REDACTED_SECRET]; next=1"},
        TextCase{"api key: s3cr3t, ok", "[REDACTED_SECRET], ok"},
        TextCase{"client_secret = hunter2", "[REDACTED_SECRET]"},
        TextCase{"send bearer abc now", "send [REDACTED_SECRET] now"},
        TextCase{"the token is fine", "the token is fine"},
        // 3: grouped UIN after a prefix keeps the prefix.
        TextCase{"uin1234-5678-9012-3456", "uin[REDACTED_UIN]"},
        TextCase{"]d21234 5678 9012 3456.", "]d2[REDACTED_UIN]."},
        // 4: grouped UIN alone; mixed separators are left to the grouped-digits rule.
        TextCase{"code 1234-5678-9012-3456 read", "code [REDACTED_UIN] read"},
        TextCase{"1234-5678 9012-3456", "[REDACTED_UIN]"},
        // 5: digit runs after a prefix.
        TextCase{"https://x/check?uin%3D1234567890123456", "https://x/check?uin%3D[REDACTED_UIN]"},
        TextCase{"UIN123456789 seen", "UIN[REDACTED_UIN] seen"},
        // 6: 16 digits anywhere, also inside a word.
        TextCase{"abc1234567890123456def", "abc[REDACTED_UIN]def"},
        TextCase{R"({"uin":"1234567890123456"})", R"({"uin":"[REDACTED_UIN]"})"},
        // 7: eight or more digits standing alone; shorter or embedded runs stay.
        TextCase{"abc123456789012def", "abc123456789012def"},
        TextCase{"took 1234567 ms", "took 1234567 ms"},
        TextCase{"size 12345678 bytes, uin=87654321",
                 "size [REDACTED_UIN] bytes, uin=[REDACTED_UIN]"},
        TextCase{"", ""}};
    for (const TextCase &c : cases)
        EXPECT_EQ(redactText(QString::fromUtf8(c.input)).toStdString(), c.expected) << c.input;
}

TEST(RedactUserPaths, ReplacesWindowsAndLinuxUserFolders)
{
    const TextCase cases[] = {
        TextCase{R"(C:\Users\someone\AppData\x.log)", R"(C:\Users\<USER>\AppData\x.log)"},
        TextCase{"c:/users/someone", "c:/users/<USER>"},
        TextCase{R"(C:\Users\John Smith\Documents)", R"(C:\Users\<USER>\Documents)"},
        TextCase{R"~(cannot open "C:\Users\a(b)")~", R"~(cannot open "C:\Users\<USER>")~"},
        TextCase{R"(D:\Data\someone\x)", R"(D:\Data\someone\x)"},
        TextCase{"/home/alice/.local/share/Quorvanta", "/home/<USER>/.local/share/Quorvanta"},
        TextCase{"path=/home/bob", "path=/home/<USER>"},
        TextCase{"open '/home/dave/file.txt' failed", "open '/home/<USER>/file.txt' failed"},
        TextCase{"/srv/home/carol/x", "/srv/home/carol/x"}};
    for (const TextCase &c : cases)
        EXPECT_EQ(redactUserPaths(QString::fromUtf8(c.input)).toStdString(), c.expected) << c.input;
}

TEST(RedactUserPathsInJson, WalksStringsAndKeepsKeysAndOtherValues)
{
    const QJsonObject input{
        {QStringLiteral("C:\\Users\\k"), QStringLiteral("C:\\Users\\k\\x")},
        {QStringLiteral("list"), QJsonArray{QStringLiteral("/home/eve/y"), 7, true}},
        {QStringLiteral("nested"),
         QJsonObject{{QStringLiteral("p"), QStringLiteral("c:/users/q")}}}};
    const QJsonObject expected{
        {QStringLiteral("C:\\Users\\k"), QStringLiteral("C:\\Users\\<USER>\\x")},
        {QStringLiteral("list"), QJsonArray{QStringLiteral("/home/<USER>/y"), 7, true}},
        {QStringLiteral("nested"),
         QJsonObject{{QStringLiteral("p"), QStringLiteral("c:/users/<USER>")}}}};
    EXPECT_EQ(redactUserPathsInJson(input).toObject(), expected);
}

struct FieldCase
{
    const char *key;
    QJsonValue value;
    QJsonValue expected;
};

TEST(SanitizeField, JudgesKeyThenValueRecursively)
{
    const QJsonValue secret(QStringLiteral("[REDACTED_SECRET]"));
    const QJsonValue uin(QStringLiteral("[REDACTED_UIN]"));
    const FieldCase cases[] = {
        FieldCase{"accessToken", QStringLiteral("abc"), secret},
        FieldCase{"refresh_token", 5, secret},
        FieldCase{"sessionTokens", QStringLiteral("a,b"), secret},
        FieldCase{"X-API-Key", QStringLiteral("k"), secret},
        FieldCase{"Authorization", QJsonObject{}, secret},
        FieldCase{"token", QJsonArray{QStringLiteral("a"), QStringLiteral("b")}, secret},
        FieldCase{"uin_value", QStringLiteral("x"), uin},
        FieldCase{"decodedUin", 5, uin},
        FieldCase{"uinFingerprint", QStringLiteral("0123456789ab"), QStringLiteral("0123456789ab")},
        FieldCase{"uin_fingerprint", QStringLiteral("0123456789AB"), secret},
        FieldCase{"uinFingerprint", 12345678, uin},
        FieldCase{"uinFingerprint", 42, 42},
        FieldCase{"durationMs", 12000000, uin},
        FieldCase{"durationMs", 9999999, 9999999},
        FieldCase{"offset", -1e7, uin},
        FieldCase{"message", QStringLiteral("uin1234567890123456"),
                  QStringLiteral("uin[REDACTED_UIN]")},
        FieldCase{"names", QJsonArray{QStringLiteral("12345678"), QStringLiteral("ok")},
                  QJsonArray{uin, QStringLiteral("ok")}},
        FieldCase{"context",
                  QJsonObject{{QStringLiteral("token"), QStringLiteral("a")},
                              {QStringLiteral("n"), 12345678},
                              {QStringLiteral("4600123456789012"), QStringLiteral("seen")},
                              {QStringLiteral("items"),
                               QJsonArray{QJsonObject{{QStringLiteral("uin"), 1}}}}},
                  QJsonObject{{QStringLiteral("token"), secret},
                              {QStringLiteral("n"), uin},
                              {QStringLiteral("[REDACTED_UIN]"), QStringLiteral("seen")},
                              {QStringLiteral("items"),
                               QJsonArray{QJsonObject{{QStringLiteral("uin"), uin}}}}}},
        FieldCase{"", QStringLiteral("Bearer abc"), secret},
        FieldCase{"ok", true, true},
        FieldCase{"nothing", QJsonValue::Null, QJsonValue::Null}};
    for (const FieldCase &c : cases)
        EXPECT_EQ(sanitizeField(QString::fromUtf8(c.key), c.value), c.expected) << c.key;
}

TEST(SanitizeField, CredentialKeysAndHeaderListsAreSecret)
{
    const QJsonValue secret(QStringLiteral("[REDACTED_SECRET]"));
    const FieldCase cases[] = {
        FieldCase{"password", QStringLiteral("hunter2"), secret},
        FieldCase{"pwd", 1234, secret},
        FieldCase{"secret", QStringLiteral("s"), secret},
        FieldCase{"privateKey", QStringLiteral("k"), secret},
        FieldCase{"credentials", QJsonObject{{QStringLiteral("user"), QStringLiteral("a")}},
                  secret},
        FieldCase{"cookie", QStringLiteral("sid=1"), secret},
        FieldCase{"auth", QStringLiteral("x"), secret},
        FieldCase{"Proxy-Authorization", QStringLiteral("Basic dXNl"), secret},
        FieldCase{"db_password", QStringLiteral("p"), secret},
        FieldCase{"bypass", QStringLiteral("yes"), QStringLiteral("yes")},
        FieldCase{"author", QStringLiteral("op"), QStringLiteral("op")},
        // Headers as [name, value] pairs or a flat list: the value after a secret name goes.
        FieldCase{"headers",
                  QJsonArray{QJsonArray{QStringLiteral("Authorization"), QStringLiteral("Basic x")},
                             QJsonArray{QStringLiteral("Host"), QStringLiteral("h")}},
                  QJsonArray{QJsonArray{QStringLiteral("Authorization"), secret},
                             QJsonArray{QStringLiteral("Host"), QStringLiteral("h")}}},
        FieldCase{"raw",
                  QJsonArray{QStringLiteral("Cookie"), QStringLiteral("sid=1"),
                             QStringLiteral("Accept"), QStringLiteral("*/*")},
                  QJsonArray{QStringLiteral("Cookie"), secret, QStringLiteral("Accept"),
                             QStringLiteral("*/*")}},
    };
    for (const FieldCase &c : cases)
        EXPECT_EQ(sanitizeField(QString::fromUtf8(c.key), c.value), c.expected) << c.key;
}

TEST(SanitizeField, NonFiniteNumbersStay)
{
    const double values[] = {std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (const double value : values) {
        const QJsonValue result = sanitizeField(QStringLiteral("x"), value);
        EXPECT_TRUE(result.isDouble());
    }
}

TEST(UinFingerprint, IsTwelveHexDigitsOfSha256)
{
    EXPECT_EQ(uinFingerprint(QString()), QStringLiteral("e3b0c44298fc"));
    EXPECT_EQ(uinFingerprint(QStringLiteral("abc")), QStringLiteral("ba7816bf8f01"));
    EXPECT_NE(uinFingerprint(QStringLiteral("ABC")), uinFingerprint(QStringLiteral("abc")));
    // A fingerprint survives sanitising under its own key.
    const QString fingerprint = uinFingerprint(QStringLiteral("1234567890123456"));
    EXPECT_EQ(sanitizeField(QStringLiteral("uinFingerprint"), fingerprint),
              QJsonValue(fingerprint));
}

} // namespace
