/*
 * Holds recorder tasks in arrival order and decides which one gives way when the queue is full.
 * push turns away a repeated decode report, then makes room by walking the new task's list of
 * matchers, and only then numbers and appends it. Flush and shutdown tasks skip both checks, and
 * no matcher selects them, so they are never evicted.
 */
#include "telemetry/RecorderTaskQueue.h"

#include <algorithm>

namespace telemetry {

namespace {

using Match = bool (*)(const RecorderTask &);

bool isNonCleanGeometry(const RecorderTask &t)
{
    return t.kind == RecorderTask::Geometry && t.hintKind != 0;
}
bool isGeometry(const RecorderTask &t)
{
    return t.kind == RecorderTask::Geometry;
}
bool isFrame(const RecorderTask &t)
{
    return t.kind == RecorderTask::Frame;
}
bool isContext(const RecorderTask &t)
{
    return t.kind == RecorderTask::Context;
}
bool isExposureEvent(const RecorderTask &t)
{
    return t.kind == RecorderTask::ExposureEvent;
}
bool isOrdinary(const RecorderTask &t)
{
    return t.kind != RecorderTask::Flush && t.kind != RecorderTask::Shutdown;
}

// What a new task of each kind may evict, in order of preference.
std::initializer_list<Match> evictionLadder(const RecorderTask &task)
{
    // A frame replaces the oldest queued frame first, even when non-clean geometry is waiting.
    static const std::initializer_list<Match> frame = {isFrame, isNonCleanGeometry, isGeometry};
    static const std::initializer_list<Match> nonClean = {isNonCleanGeometry};
    static const std::initializer_list<Match> clean = {isNonCleanGeometry, isGeometry, isFrame};
    static const std::initializer_list<Match> minor = {isNonCleanGeometry, isGeometry, isFrame,
                                                       isContext};
    // The last matcher takes the oldest task of any kind but flush and shutdown, session
    // boundaries included.
    static const std::initializer_list<Match> major = {
        isNonCleanGeometry, isGeometry, isFrame, isContext, isExposureEvent, isOrdinary};
    static const std::initializer_list<Match> none = {};
    switch (task.kind) {
    case RecorderTask::Frame:
        return frame;
    case RecorderTask::Geometry:
        return task.hintKind != 0 ? nonClean : clean;
    case RecorderTask::Context:
    case RecorderTask::ExposureEvent:
        return minor;
    case RecorderTask::SessionStart:
    case RecorderTask::SessionStop:
    case RecorderTask::Decoded:
        return major;
    case RecorderTask::Flush:
    case RecorderTask::Shutdown:
        break;
    }
    return none;
}

} // namespace

bool RecorderTaskQueue::eraseOldest(Match matches)
{
    const auto it = std::find_if(tasks.begin(), tasks.end(), matches);
    if (it == tasks.end())
        return false;
    tasks.erase(it);
    return true;
}

bool RecorderTaskQueue::hasPendingDecode() const
{
    // Searches from the newest task back to the nearest session boundary: a report queued before a
    // SessionStop does not block one for the next session.
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        if (it->kind == RecorderTask::SessionStart || it->kind == RecorderTask::SessionStop)
            return false;
        if (it->kind == RecorderTask::Decoded)
            return true;
    }
    return false;
}

bool RecorderTaskQueue::makeRoomFor(const RecorderTask &task)
{
    // A loop, because unbounded tasks count towards the length: at 17 tasks, two must go before
    // one fits.
    while (int(tasks.size()) >= capacity) {
        bool erased = false;
        for (const Match matches : evictionLadder(task)) {
            if (eraseOldest(matches)) {
                erased = true;
                break;
            }
        }
        if (!erased)
            return false;
    }
    return true;
}

bool RecorderTaskQueue::push(RecorderTask task)
{
    if (task.kind == RecorderTask::Flush || task.kind == RecorderTask::Shutdown) {
        pushUnbounded(std::move(task));
        return true;
    }
    // Checked before making room, so a refused repeat evicts nothing.
    if (task.kind == RecorderTask::Decoded && hasPendingDecode())
        return false;
    if (!makeRoomFor(task))
        return false;
    // Refused tasks use up no number, but evicted ones leave gaps in the sequence.
    task.sequence = ++nextSequence;
    tasks.push_back(std::move(task));
    return true;
}

quint64 RecorderTaskQueue::pushUnbounded(RecorderTask task)
{
    task.sequence = ++nextSequence;
    tasks.push_back(std::move(task));
    return nextSequence;
}

RecorderTask RecorderTaskQueue::takeOldest()
{
    // The queue must not be empty here; front() has no check of its own.
    RecorderTask task = std::move(tasks.front());
    tasks.pop_front();
    return task;
}

} // namespace telemetry
