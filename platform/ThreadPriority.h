#pragma once

namespace platform {

// Makes the calling thread a background thread: it takes a core only when the interactive
// threads leave one, and waking it never preempts the thread that woke it. Best effort.
void makeCurrentThreadBackground();

} // namespace platform
