/*
 * Checks which log records become breadcrumbs, what is cut from them, and how recentBreadcrumbs
 * selects from the ring. The ring tests push numbered entries straight into BreadcrumbRing, while
 * the fixture's tests write through LogFileWriter and look at the newest entry. Both share one
 * ring for the whole process, so each test first pushes enough entries to displace what came
 * before.
 */
#include "LogTestSupport.h"

#include "logging/Breadcrumbs.h"
#include "logging/LogFileWriter.h"
#include "logging/PersistentLogger.h"

#include <gtest/gtest.h>

using namespace logging;

namespace {

// The number in "ts" shows which push an entry came from, so comparing the first and last entries
// proves the range.
QJsonObject numbered(int i)
{
    return {{QStringLiteral("ts"), QString::number(i)}};
}

// The ring lives for the whole process: push it full with markers so a test sees only its own.
void refillRing()
{
    for (int i = 0; i < BreadcrumbRing::capacity; ++i)
        BreadcrumbRing::instance().push({{QStringLiteral("ts"), QStringLiteral("old")}});
}

QJsonArray all()
{
    // Both limits lie far above what 64 small entries need, so the whole ring comes back.
    return PersistentLogger::recentBreadcrumbs(1000, 1 << 30);
}

QJsonObject newest()
{
    // Entries come oldest first, so the newest is the last. last() needs a non-empty array, which
    // the refilled ring guarantees.
    return all().last().toObject();
}

TEST(BreadcrumbRing, KeepsTheNewestSixtyFour)
{
    for (int i = 0; i < 65; ++i)
        BreadcrumbRing::instance().push(numbered(i));
    const QJsonArray crumbs = all();
    ASSERT_EQ(crumbs.size(), 64);
    // Pushing 0 to 64 makes 65 entries, one more than fits, so number 0 is gone.
    EXPECT_EQ(crumbs.first().toObject(), numbered(1));
    EXPECT_EQ(crumbs.last().toObject(), numbered(64));
}

TEST(BreadcrumbRing, SelectionTakesTheNewestThatFitOldestFirst)
{
    for (int i = 0; i < 64; ++i)
        BreadcrumbRing::instance().push(numbered(i));
    const QJsonArray thirty = PersistentLogger::recentBreadcrumbs(30, 6144);
    ASSERT_EQ(thirty.size(), 30);
    // The ring holds 0 to 63; the newest thirty of them are 34 to 63.
    EXPECT_EQ(thirty.first().toObject(), numbered(34));
    EXPECT_EQ(thirty.last().toObject(), numbered(63));

    // Two bytes are enough for the brackets of an empty array and nothing else.
    EXPECT_TRUE(PersistentLogger::recentBreadcrumbs(30, 2).isEmpty());
    EXPECT_TRUE(PersistentLogger::recentBreadcrumbs(0, 6144).isEmpty());
    EXPECT_TRUE(PersistentLogger::recentBreadcrumbs(30, 0).isEmpty());

    // A breadcrumb too large for the limit is skipped; older, smaller ones still come.
    BreadcrumbRing::instance().push({{QStringLiteral("msg"), QString(500, QLatin1Char('x'))}});
    // An entry such as {"ts":"63"} takes 11 bytes, so three with commas and brackets make 37,
    // while the message of 500 characters could not fit into 100.
    const QJsonArray small = PersistentLogger::recentBreadcrumbs(3, 100);
    ASSERT_EQ(small.size(), 3);
    EXPECT_EQ(small.last().toObject(), numbered(63));
    EXPECT_LE(QJsonDocument(small).toJson(QJsonDocument::Compact).size(), 100);
}

class BreadcrumbLinesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        refillRing();
        settings.directory = dir.path();
        settings.echoToStderr = false;
    }
    QTemporaryDir dir;
    LogConfig settings;
};

TEST_F(BreadcrumbLinesTest, OnlyNotableEventsAndSeriousMessagesBecomeBreadcrumbs)
{
    LogFileWriter writer(settings);
    const QMessageLogContext context;
    writer.writeMessage(QtDebugMsg, context, QStringLiteral("d"), {}, {}, true);
    writer.writeMessage(QtInfoMsg, context, QStringLiteral("i"), {}, {}, true);
    writer.writeEvent(QStringLiteral("app_exit"), {}, {}, {});
    writer.writeEvent(QStringLiteral("decode_confirmed"), {}, {}, {});
    // The marker is still the newest entry, so none of the four records above reached the ring.
    EXPECT_EQ(newest().value(QLatin1StringView("ts")).toString(), QStringLiteral("old"));

    writer.writeEvent(QStringLiteral("scan_start"), {}, QStringLiteral("T1"), {});
    // Comparing the whole object also shows that an event without fields gets no empty "fields"
    // key.
    EXPECT_EQ(newest(), (QJsonObject{{"ts", "T1"}, {"event", "scan_start"}}));

    writer.writeMessage(QtCriticalMsg, context, QStringLiteral("bad"), QStringLiteral("T2"), {},
                        true);
    EXPECT_EQ(newest(), (QJsonObject{{"ts", "T2"}, {"level", "critical"}, {"msg", "bad"}}));
}

TEST_F(BreadcrumbLinesTest, AppStartBreadcrumbLeavesOutMachineAndLogDirectory)
{
    LogFileWriter writer(settings);
    writer.writeEvent(QStringLiteral("app_start"),
                      {{QStringLiteral("logDirectory"), QStringLiteral("/x")},
                       {QStringLiteral("machine"), QJsonObject{{"cpu", "c"}}},
                       {QStringLiteral("qtVersion"), QStringLiteral("6.4.2")}},
                      QStringLiteral("T"), {});
    EXPECT_EQ(newest(), (QJsonObject{{"ts", "T"},
                                     {"event", "app_start"},
                                     {"fields", QJsonObject{{"qtVersion", "6.4.2"}}}}));
    // The two keys are left out of the breadcrumb only; the line on disk keeps them.
    const QJsonObject line =
        logtest::readLines(dir.filePath(QStringLiteral("quorvanta.jsonl"))).first();
    EXPECT_TRUE(line.contains(QLatin1StringView("machine")));
    EXPECT_TRUE(line.contains(QLatin1StringView("logDirectory")));
}

TEST_F(BreadcrumbLinesTest, LongRecordsAreShortenedAndMarked)
{
    LogFileWriter writer(settings);
    const QMessageLogContext context;
    writer.writeMessage(QtWarningMsg, context, QString(5000, QLatin1Char('w')), {}, {}, true);
    // A message is cut to its first 240 characters without a mark. The "truncated" flag appears
    // when an event's fields are too large.
    EXPECT_EQ(newest().value(QLatin1StringView("msg")).toString(), QString(240, QLatin1Char('w')));
    EXPECT_FALSE(newest().contains(QLatin1StringView("truncated")));

    writer.writeEvent(QStringLiteral("camera_error"),
                      {{QStringLiteral("detail"), QString(2000, QLatin1Char('e'))}}, {}, {});
    // Fields that are too large are dropped as a whole, not shortened, and the flag tells the
    // reader that something was there.
    EXPECT_FALSE(newest().contains(QLatin1StringView("fields")));
    EXPECT_TRUE(newest().value(QLatin1StringView("truncated")).toBool());
}

TEST_F(BreadcrumbLinesTest, UserFoldersAreHiddenInBreadcrumbsButNotInLines)
{
    LogFileWriter writer(settings);
    writer.writeEvent(QStringLiteral("camera_error"),
                      {{QStringLiteral("path"), QStringLiteral("C:\\Users\\ivan\\cam.log")}}, {},
                      {});
    // Only the folder name after Users is replaced; the rest of the path stays readable.
    EXPECT_EQ(newest()["fields"].toObject()["path"].toString(),
              QStringLiteral("C:\\Users\\<USER>\\cam.log"));
    const QJsonObject line =
        logtest::readLines(dir.filePath(QStringLiteral("quorvanta.jsonl"))).first();
    EXPECT_EQ(line.value(QLatin1StringView("path")).toString(),
              QStringLiteral("C:\\Users\\ivan\\cam.log"));
}

TEST(LevelName, NamesEveryMessageType)
{
    EXPECT_EQ(levelName(QtDebugMsg), QStringLiteral("debug"));
    EXPECT_EQ(levelName(QtInfoMsg), QStringLiteral("info"));
    EXPECT_EQ(levelName(QtWarningMsg), QStringLiteral("warning"));
    EXPECT_EQ(levelName(QtCriticalMsg), QStringLiteral("critical"));
    EXPECT_EQ(levelName(QtFatalMsg), QStringLiteral("fatal"));
    // 17 is no QtMsgType value, so this reaches the fallback name.
    EXPECT_EQ(levelName(static_cast<QtMsgType>(17)), QStringLiteral("unknown"));
}

} // namespace
