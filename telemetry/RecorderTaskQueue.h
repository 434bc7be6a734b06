#pragma once

#include "telemetry/RecorderTypes.h"

#include <deque>

namespace telemetry {

// The dataset recorder's bounded task queue and its eviction policy, without the locking: the
// recorder holds its queue mutex around every call. Ordinary tasks are held at 16; when full, a
// new task makes room by its kind (non-clean geometry goes first, then any geometry, frames,
// contexts, exposure events; session boundaries and decode reports stay longest) or is dropped.
class RecorderTaskQueue
{
public:
    static constexpr int capacity = 16;

    // Applies the policy; the task gets the next sequence number when it is queued. Returns
    // whether it was queued.
    bool push(RecorderTask task);
    // Flush and shutdown tasks: appended whatever the length; returns the sequence given.
    quint64 pushUnbounded(RecorderTask task);

    bool empty() const { return tasks.empty(); }
    int size() const { return int(tasks.size()); }
    RecorderTask takeOldest();
    const std::deque<RecorderTask> &contents() const { return tasks; }

private:
    bool hasPendingDecode() const;
    bool makeRoomFor(const RecorderTask &task);
    bool eraseOldest(bool (*matches)(const RecorderTask &));

    std::deque<RecorderTask> tasks;
    quint64 nextSequence = 0;
};

} // namespace telemetry
