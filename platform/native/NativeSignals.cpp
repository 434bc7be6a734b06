/*
 * Blocks three termination signals for the lifetime of an object by changing the calling thread's
 * signal mask, and asks the system whether one of them is waiting.
 */
#include "platform/native/NativeSignals.h"

#include <csignal>
#include <pthread.h>

namespace platform {

namespace {

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    return set;
}

} // namespace

TerminationDeferral::TerminationDeferral()
{
    const sigset_t set = terminationSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, &previous_) != 0)
        return;
    active_ = true;
    // The mask from before the call shows nesting: if SIGTERM was already blocked, restoring
    // previous_ keeps it blocked, so this deferral is not the outermost.
    outermost_ = !sigismember(&previous_, SIGTERM);
}

TerminationDeferral::~TerminationDeferral()
{
    // A pending request is delivered here, once the outermost deferral ends.
    if (active_)
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool TerminationDeferral::requestPending()
{
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0)
        return false;
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ||
           sigismember(&pending, SIGQUIT) == 1;
}

} // namespace platform
