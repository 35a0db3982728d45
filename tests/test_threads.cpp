#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <utility>

#include "platform/threads.h"

namespace {

int own_nice()
{
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// The nice value a background job sees.
int background_nice()
{
    std::promise<int> seen;
    kestrio::platform::start_background([&seen] { seen.set_value(own_nice()); });
    return seen.get_future().get();
}

} // namespace

// Downloads and installs start on background threads; in the window's process they must run below
// the window's thread, or on a busy machine the window waits for the processors behind them.
TEST(BackgroundThreads, RunBelowTheWindowOnceTheWindowAsks)
{
    const int window = own_nice();
    if (window >= 19)
        GTEST_SKIP() << "started at the lowest priority already: nothing can run below it";
    EXPECT_EQ(background_nice(), window) << "the command line's work keeps its priority";
    EXPECT_FALSE(kestrio::platform::this_thread_is_lowered());

    kestrio::platform::keep_background_below_the_window();
    EXPECT_GT(background_nice(), window);
    EXPECT_EQ(own_nice(), window) << "the window's own thread is not lowered";

    // A helper started by a lowered job knows to follow it, and lands where the job is, not lower.
    std::promise<std::pair<int, int>> seen;
    kestrio::platform::start_background([&seen] {
        const int job = own_nice();
        int helper = 0;
        std::thread([&helper] {
            kestrio::platform::lower_this_thread_priority();
            helper = own_nice();
        }).join();
        EXPECT_TRUE(kestrio::platform::this_thread_is_lowered());
        seen.set_value({job, helper});
    });
    const auto [job, helper] = seen.get_future().get();
    EXPECT_EQ(helper, job);
}
