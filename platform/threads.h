#pragma once

#include <functional>

namespace kestrio::platform {

// Runs `work` on a new detached thread that never keeps the process alive. Whatever the work touches
// must outlive it (shared ownership or process-lifetime objects).
void start_background(std::function<void()> work);

// Background threads started by start_background that have not finished yet.
int running_background_threads();

// Lowers the calling thread's priority below the process's other threads, for work that should take
// only what the processors leave (it cannot be raised again).
void lower_this_thread_priority();

} // namespace kestrio::platform
