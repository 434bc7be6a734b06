#include "platform/ThreadPriority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

void makeCurrentThreadBackground()
{
    // SCHED_BATCH: no wake-up preemption of the waker; nice 5 (of this thread only) yields the
    // core to the GUI thread when both want it.
    sched_param parameters{};
    parameters.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
    setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 5);
}

} // namespace platform
