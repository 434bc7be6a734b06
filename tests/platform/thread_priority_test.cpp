/*
 * Runs makeCurrentThreadBackground on a worker thread and checks that scheduling policy and nice
 * value change there and that the caller's policy does not.
 */
#include "platform/ThreadPriority.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

TEST(ThreadPriority, BackgroundAppliesToTheCallingThreadOnly)
{
    int policy = -1;
    int nice = -100;
    std::thread worker([&] {
        platform::makeCurrentThreadBackground();
        policy = sched_getscheduler(0);
        // Linux keeps the nice value per thread, hence the thread id.
        nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
    });
    worker.join();
    EXPECT_EQ(policy, SCHED_BATCH);
    EXPECT_EQ(nice, 5);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "the caller's thread is untouched";
}
