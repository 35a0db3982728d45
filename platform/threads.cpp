#include "platform/threads.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <pthread.h>
#include <sys/qos.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

#include <atomic>
#include <thread>

namespace kestrio::platform {

namespace {
std::atomic<int> g_running{0};
std::atomic<bool> g_below{false};
thread_local bool t_lowered = false;
} // namespace

void start_background(std::function<void()> work)
{
    ++g_running;
    std::thread([work = std::move(work), lower = g_below.load()]() {
        if (lower)
            lower_this_thread_priority();
        work();
        --g_running;
    }).detach();
}

int running_background_threads() { return g_running.load(); }

bool this_thread_is_lowered() { return t_lowered; }

void keep_background_below_the_window() { g_below = true; }

void lower_this_thread_priority()
{
    if (t_lowered)
        return;
    t_lowered = true;
#ifdef _WIN32
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__APPLE__)
    // The system's own class for work the user waits on but does not watch.
    ::pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#else
    // On Linux a thread has a nice value of its own: ten steps below the main thread's (the window's),
    // well behind it, yet not starved by other programs' ordinary work. A thread started by a lowered
    // one is there already.
    errno = 0;
    const int main_thread = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(19, main_thread + 10));
#endif
}

} // namespace kestrio::platform
