#pragma once

#include <csignal>

// Termination requests while a piece of work must not be cut short.
namespace platform {

// Holds back SIGTERM, SIGINT and SIGQUIT from construction to destruction: a request that
// arrives meanwhile stays pending and takes effect once the outermost deferral ends. A kill
// that cannot be held back (SIGKILL, power loss) is the caller's to recover from. Meant for a
// single-threaded program; it affects the calling thread only.
class TerminationDeferral
{
public:
    TerminationDeferral();
    ~TerminationDeferral();
    TerminationDeferral(const TerminationDeferral &) = delete;
    TerminationDeferral &operator=(const TerminationDeferral &) = delete;

    // Whether a termination request is waiting for the end of the deferral.
    static bool requestPending();
    // Whether this deferral is the one whose end lets a pending request through.
    bool outermost() const { return outermost_; }

private:
    sigset_t previous_{};
    bool outermost_ = false;
    bool active_ = false;
};

} // namespace platform
