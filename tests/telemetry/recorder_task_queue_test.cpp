#include "telemetry/RecorderTaskQueue.h"

#include <gtest/gtest.h>

using telemetry::RecorderTask;
using telemetry::RecorderTaskQueue;

namespace {

// One letter per task: F frame, n non-clean geometry, c clean geometry, C context, E exposure
// event, S session start, T session stop, D decoded, X flush.
RecorderTask task(char code)
{
    RecorderTask t;
    switch (code) {
    case 'F':
        t.kind = RecorderTask::Frame;
        break;
    case 'n':
        t.kind = RecorderTask::Geometry;
        t.hintKind = 1;
        break;
    case 'c':
        t.kind = RecorderTask::Geometry;
        t.hintKind = 0;
        break;
    case 'C':
        t.kind = RecorderTask::Context;
        break;
    case 'E':
        t.kind = RecorderTask::ExposureEvent;
        break;
    case 'S':
        t.kind = RecorderTask::SessionStart;
        break;
    case 'T':
        t.kind = RecorderTask::SessionStop;
        break;
    case 'D':
        t.kind = RecorderTask::Decoded;
        break;
    case 'X':
        t.kind = RecorderTask::Flush;
        break;
    default:
        ADD_FAILURE() << code;
    }
    return t;
}

char code(const RecorderTask &t)
{
    switch (t.kind) {
    case RecorderTask::Frame:
        return 'F';
    case RecorderTask::Geometry:
        return t.hintKind == 0 ? 'c' : 'n';
    case RecorderTask::Context:
        return 'C';
    case RecorderTask::ExposureEvent:
        return 'E';
    case RecorderTask::SessionStart:
        return 'S';
    case RecorderTask::SessionStop:
        return 'T';
    case RecorderTask::Decoded:
        return 'D';
    case RecorderTask::Flush:
        return 'X';
    case RecorderTask::Shutdown:
        return 'Z';
    }
    return '?';
}

std::string contents(const RecorderTaskQueue &queue)
{
    std::string s;
    for (const RecorderTask &t : queue.contents())
        s += code(t);
    return s;
}

void fill(RecorderTaskQueue &queue, const std::string &codes)
{
    for (const char c : codes)
        ASSERT_TRUE(queue.push(task(c))) << codes;
}

} // namespace

TEST(RecorderTaskQueue, EvictionLadderByKind)
{
    const struct
    {
        const char *before; // 16 tasks, oldest first
        char incoming;
        const char *after; // nullptr: the new task is dropped and nothing changes
    } cases[] = {
        // A full queue of frames: a frame or a session boundary replaces the oldest frame.
        {"FFFFFFFFFFFFFFFF", 'F', "FFFFFFFFFFFFFFFF"},
        {"SFFFFFFFFFFFFFFF", 'T', "SFFFFFFFFFFFFFFT"},
        {"FFFFFFFFFFFFFFFF", 'n', nullptr},
        // Frames take non-clean geometry before clean geometry, never session boundaries.
        {"ScnSSSSSSSSSSSST", 'F', "ScSSSSSSSSSSSSTF"},
        {"SccSSSSSSSSSSSST", 'F', "ScSSSSSSSSSSSSTF"},
        {"SSSSSSSSSSSSSSTE", 'F', nullptr},
        // Clean geometry: non-clean geometry, any geometry, then frames.
        {"FcnFFFFFFFFFFFFF", 'c', "FcFFFFFFFFFFFFFc"},
        {"FcFFFFFFFFFFFFFF", 'c', "FFFFFFFFFFFFFFFc"},
        {"SFSSSSSSSSSSSSSS", 'c', "SSSSSSSSSSSSSSSc"},
        {"SCSSSSSSSSSSSSSS", 'c', nullptr},
        // Context and exposure events: geometry, frames, then the oldest context.
        {"SCECSSSSSSSSSSSS", 'E', "SECSSSSSSSSSSSSE"},
        {"SESSSSSSSSSSSSSS", 'C', nullptr},
        {"SFCSSSSSSSSSSSSS", 'C', "SCSSSSSSSSSSSSSC"},
        // Session boundaries and decode reports take anything ordinary, oldest first.
        {"SSSSSSSSSSSSSSSS", 'T', "SSSSSSSSSSSSSSST"},
        {"TSESSSSSSSSSSSSS", 'S', "TSSSSSSSSSSSSSSS"},
        {"STSTSTSTSTSTSTST", 'F', nullptr},
        {"STSTSTSTSTSTSTST", 'C', nullptr},
        {"STSTSTSTSTSTSTST", 'E', nullptr},
        {"STSTSTSTSTSTSTST", 'c', nullptr},
        {"STSTSTSTSTSTSTST", 'D', "TSTSTSTSTSTSTSTD"},
    };
    for (const auto &c : cases) {
        RecorderTaskQueue queue;
        fill(queue, c.before);
        const bool queued = queue.push(task(c.incoming));
        EXPECT_EQ(queued, c.after != nullptr) << c.before << " + " << c.incoming;
        EXPECT_EQ(contents(queue), c.after ? c.after : c.before) << c.before << " + " << c.incoming;
        EXPECT_LE(queue.size(), RecorderTaskQueue::capacity);
    }
}

TEST(RecorderTaskQueue, OneDecodeReportPerSessionIsPending)
{
    RecorderTaskQueue queue;
    fill(queue, "SFD");
    EXPECT_FALSE(queue.push(task('D')));
    fill(queue, "F");
    EXPECT_FALSE(queue.push(task('D'))) << "frames between do not separate sessions";
    fill(queue, "T");
    EXPECT_TRUE(queue.push(task('D')));
    EXPECT_EQ(contents(queue), "SFDFTD");
    queue.takeOldest();
    queue.takeOldest();
    queue.takeOldest();
    fill(queue, "S");
    EXPECT_TRUE(queue.push(task('D'))) << "the earlier report was taken out";
}

TEST(RecorderTaskQueue, FlushAndShutdownPassTheLimitAndSequencesRise)
{
    RecorderTaskQueue queue;
    fill(queue, "FFFFFFFFFFFFFFFF");
    const quint64 flush = queue.pushUnbounded(task('X'));
    EXPECT_EQ(queue.size(), 17);
    EXPECT_EQ(flush, 17u);
    ASSERT_TRUE(queue.push(task('T')));
    EXPECT_EQ(contents(queue), "FFFFFFFFFFFFFFXT") << "a full queue evicts before the flush";
    quint64 previous = 0;
    while (!queue.empty()) {
        const RecorderTask t = queue.takeOldest();
        EXPECT_GT(t.sequence, previous);
        previous = t.sequence;
    }
}
