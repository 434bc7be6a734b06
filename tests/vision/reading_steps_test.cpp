/*
 * Checks the step names in both directions and the on/off switch of the steps. The loops run up to
 * ReadingStep::Count, so a newly added step is covered at once and fails until it has a unique
 * name and starts switched on.
 */
#include "vision/ReadingSteps.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// Every step has its own name, which the benchmark's --without takes back to that step.
TEST(ReadingSteps, NamesAreDistinctAndLeadBackToTheirStep)
{
    std::set<std::string> names;
    for (unsigned i = 0; i < static_cast<unsigned>(ReadingStep::Count); ++i) {
        const auto step = static_cast<ReadingStep>(i);
        const char *name = readingStepName(step);
        ASSERT_NE(name, nullptr) << i;
        EXPECT_TRUE(names.insert(name).second) << name;
        ReadingStep parsed = ReadingStep::Count;
        ASSERT_TRUE(readingStepFromName(name, parsed)) << name;
        EXPECT_EQ(parsed, step) << name;
    }
    EXPECT_EQ(readingStepName(ReadingStep::Count), nullptr);
    ReadingStep parsed = ReadingStep::Count;
    EXPECT_FALSE(readingStepFromName("nothing", parsed));
}

TEST(ReadingSteps, AllRunUntilOneIsSwitchedOffAndOnAgain)
{
    for (unsigned i = 0; i < static_cast<unsigned>(ReadingStep::Count); ++i)
        EXPECT_TRUE(readingStepOn(static_cast<ReadingStep>(i))) << i;
    setReadingStepOn(ReadingStep::HalfScale, false);
    EXPECT_FALSE(readingStepOn(ReadingStep::HalfScale));
    EXPECT_TRUE(readingStepOn(ReadingStep::Flattened));
    // The switch is not tied to an object, so it would stay off for tests that run later in the
    // same process.
    setReadingStepOn(ReadingStep::HalfScale, true);
    EXPECT_TRUE(readingStepOn(ReadingStep::HalfScale));
}
