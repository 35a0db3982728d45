#include "platform/threads.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <pthread.h>
#include <sys/qos.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>

namespace kestrio::platform {

namespace {
std::atomic<int> g_running{0};
}

void start_background(std::function<void()> work)
{
    ++g_running;
    std::thread([work = std::move(work)]() {
        work();
        --g_running;
    }).detach();
}

int running_background_threads() { return g_running.load(); }

void lower_this_thread_priority()
{
#ifdef _WIN32
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__APPLE__)
    // The system's own class for work the user waits on but does not watch.
    ::pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#else
    // On Linux a thread has a nice value of its own: well below the window and the transfers, yet not
    // starved by other programs' ordinary work.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
}

} // namespace kestrio::platform
