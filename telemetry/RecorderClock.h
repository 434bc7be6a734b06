#pragma once

#include <QtGlobal>

namespace telemetry {

// Milliseconds of one process-wide monotonic timer that starts at its first read; every task
// time and time limit of the dataset recorder uses it. Any thread.
qint64 recorderClockMs();

// Tests only: replaces the clock for the whole process (nullptr restores the real one). Set it
// before a recorder is created and keep the function callable from any thread.
using RecorderClockFunction = qint64 (*)();
void setRecorderClockForTests(RecorderClockFunction clock);

} // namespace telemetry
