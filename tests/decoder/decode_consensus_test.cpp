/*
 * Checks when repeated readings of one code add up to a text that DecodeConsensus returns, and
 * when it answers with an empty one. Full readings go in through confirmReading and partial ones
 * through votePartialReading, with two session numbers and a batch number; a batch has one voice
 * however often it reports. Both calls work on the same stored readings, so an earlier call
 * changes what a later one returns, and clear() separates scenarios inside a test. Time comes from
 * a clock set by hand, which makes ageing exact to the millisecond.
 */
#include "decoder/DecodeConsensus.h"

#include "common/UinSymbol.h"

#include <gtest/gtest.h>

namespace {
const QString kUin = QStringLiteral("6431234567890123");

struct ConsensusFixture : ::testing::Test
{
    // The clock lambda reads this on each call, so a test moves time by assigning to it. It is
    // declared before consensus so that it is initialised before consensus is constructed.
    qint64 now = 0;
    DecodeConsensus consensus{[this] { return now; }};
};
} // namespace

TEST_F(ConsensusFixture, FullReadingsConfirmAtOnceAndAreNotStored)
{
    EXPECT_EQ(consensus.confirmReading(kUin, 1, 1, 10), kUin);
    // Not stored: two partial readings of other batches cannot reach three with it.
    EXPECT_TRUE(consensus.votePartialReading(kUin, 1, 1, 11).isEmpty());
    EXPECT_TRUE(consensus.votePartialReading(kUin, 1, 1, 12).isEmpty());
    // Batches 11, 12 and 13 make three. Had batch 10 been stored, the vote would have closed at
    // batch 12 already.
    EXPECT_EQ(consensus.votePartialReading(kUin, 1, 1, 13), kUin);

    EXPECT_TRUE(consensus.confirmReading(kUin, 1, 2, 20).isEmpty()); // stale session
    EXPECT_TRUE(consensus.confirmReading(QStringLiteral("64312345678901a3"), 1, 1, 21).isEmpty());
    EXPECT_TRUE(consensus.confirmReading(QString(), 1, 1, 22).isEmpty());
}

TEST_F(ConsensusFixture, ShortFullReadingsNeedTwoBatches)
{
    const QString twelve = QStringLiteral("123456789012");
    EXPECT_TRUE(consensus.confirmReading(twelve, 1, 1, 5).isEmpty());
    EXPECT_TRUE(consensus.confirmReading(twelve, 1, 1, 5).isEmpty()); // same batch
    EXPECT_EQ(consensus.confirmReading(twelve, 1, 1, 6), twelve);

    // A full reading replaces the partial reading of its batch.
    consensus.clear();
    EXPECT_TRUE(consensus.votePartialReading(twelve, 1, 1, 7).isEmpty());
    EXPECT_TRUE(consensus.confirmReading(twelve, 1, 1, 7).isEmpty());
    // Batch 7 still counts once here. If its partial and full readings were both kept, this would
    // be the third vote and would confirm too early.
    EXPECT_TRUE(consensus.votePartialReading(twelve, 1, 1, 8).isEmpty());
    // The vote counts full readings too: full 7 + partial 8 + partial 9.
    EXPECT_EQ(consensus.votePartialReading(twelve, 1, 1, 9), twelve);
}

TEST_F(ConsensusFixture, PositionalVoteNeedsThreeBatchesWithinTheWindow)
{
    EXPECT_TRUE(consensus.votePartialReading(kUin, 3, 3, 1).isEmpty());
    EXPECT_TRUE(consensus.votePartialReading(kUin, 3, 3, 1).isEmpty()); // same batch: dropped
    now = 1000;
    EXPECT_TRUE(consensus.votePartialReading(kUin, 3, 3, 2).isEmpty());
    now = 1500; // the first reading is exactly 1500 ms old and still counts
    EXPECT_EQ(consensus.votePartialReading(kUin, 3, 3, 3), kUin);

    consensus.clear();
    now = 10000;
    consensus.votePartialReading(kUin, 3, 3, 4);
    now = 10500;
    consensus.votePartialReading(kUin, 3, 3, 5);
    now = 11501; // the first one is now 1501 ms old
    EXPECT_TRUE(consensus.votePartialReading(kUin, 3, 3, 6).isEmpty());

    consensus.clear();
    // Without the clear, batches 5 and 6 would still be in the window (1001 ms and 0 ms old) and
    // batch 7 would complete the three.
    EXPECT_TRUE(consensus.votePartialReading(kUin, 3, 3, 7).isEmpty());
}

TEST_F(ConsensusFixture, PositionalVoteMajorityAndLengthRules)
{
    struct Case
    {
        QStringList readings;
        QString expected;
    };
    const QString a = QStringLiteral("1111222233334444");
    const QString b = QStringLiteral("1111222233334445");
    const Case cases[] = {
        {{a, a, a}, a},
        {{a, a, b, a}, a},                  // 3 of 4 = 0.75
        {{a, a, b, a, b}, QString()},       // 3 of 5 < 0.75
        {{a, a, b, a, b, a, a}, QString()}, // 5 of 7 < 0.75
        {{a, a, a, b, b, a, a, a}, a},      // 6 of 8 = 0.75
        {{a, a, a, QStringLiteral("123456789012345"), QStringLiteral("123456789012345"),
          QStringLiteral("123456789012345")},
         a}, // equal counts: 16 wins
        {{QStringLiteral("12345678901234"), QStringLiteral("12345678901234"),
          QStringLiteral("12345678901234"), QStringLiteral("123456789012345"),
          QStringLiteral("123456789012345"), QStringLiteral("123456789012345")},
         QStringLiteral("123456789012345")}, // otherwise the longer wins
    };
    for (const Case &c : cases) {
        consensus.clear();
        QString last;
        // Each reading gets its own batch, from 101 on, because a repeated batch would be dropped.
        // Only the last result is compared, as an earlier vote may confirm: a, a, b, a, b stands
        // at 0.75 after four readings and drops to 0.6 with the fifth.
        quint64 batch = 100;
        for (const QString &r : c.readings)
            last = consensus.votePartialReading(r, 1, 1, ++batch);
        EXPECT_EQ(last, c.expected) << c.readings.join(',').toStdString();
    }
}

TEST_F(ConsensusFixture, AssembledTextStandsOnlyOnAReadingOrASampledGrid)
{
    // Each of the first four digit pairs is garbled in one reading, so those digits end with 3 of
    // 4 = 0.75, just enough. After three readings the first six digits have only 2 of 3, so the
    // text cannot form earlier.
    const QString truth = QStringLiteral("6613385563456002");
    // Each reading garbles another pair: the vote assembles a text that none of them gave.
    const QStringList readings = {
        QStringLiteral("7713385563456002"), QStringLiteral("6677385563456002"),
        QStringLiteral("6613775563456002"), QStringLiteral("6613387763456002")};
    const std::optional<ModuleGrid> grids[] = {std::nullopt, testkit::encodeSymbol(truth, 16, 16)};
    for (const std::optional<ModuleGrid> &grid : grids) {
        consensus.clear();
        DecodeConsensus::VoteResult last;
        quint64 batch = 0;
        for (const QString &text : readings)
            last =
                consensus.votePartialReading({text, CorrectionUse{2, 0, 12}, grid}, 1, 1, ++batch);
        if (grid) {
            EXPECT_EQ(last.text, truth);
            EXPECT_EQ(last.correction, (CorrectionUse{0, 0, 12})); // measured, not read
            EXPECT_FALSE(last.unsupported);
        } else {
            // The votes are the same as with the grid, so the majority is there but the text is
            // withheld. The flag reports that, where an empty text alone would look like a missing
            // majority.
            EXPECT_TRUE(last.text.isEmpty());
            EXPECT_TRUE(last.unsupported);
        }
    }
}
