#include "app/ScanSessionId.h"
#include "logging/Redaction.h"

#include <gtest/gtest.h>

#include <QStringList>

// A session id whose first or last group is all digits is masked in the log, which loses the
// tie between a scan's start and its end; such ids are drawn again.
TEST(ScanSessionId, DrawsAgainWhileTheLogWouldMaskPartOfIt)
{
    const QStringList draws = {QStringLiteral("69625775-f1b0-4a3c-9d2e-5b7c1e8a0f44"),
                               QStringLiteral("0f1e2d3c-b4a5-4c6d-8e7f-123456789012"),
                               QStringLiteral("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d")};
    ASSERT_NE(logging::redactText(draws[0]), draws[0]);
    ASSERT_NE(logging::redactText(draws[1]), draws[1]);
    int next = 0;
    const QString id = newScanSessionId([&] { return QUuid::fromString(draws[next++]); });
    EXPECT_EQ(id, draws[2]);
    EXPECT_EQ(logging::redactText(id), id);
    EXPECT_EQ(next, 3);
}
