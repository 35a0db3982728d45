#include "platform/threads.h"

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

} // namespace kestrio::platform
