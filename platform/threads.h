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

// Whether the calling thread was lowered by lower_this_thread_priority(), so the helpers it starts
// can follow it (a new thread does not keep its creator's priority on every system).
bool this_thread_is_lowered();

// From now on, every thread start_background() starts runs at a lowered priority: the window's
// thread keeps the processors it needs while downloads, hashing and installs take the rest. For the
// window's process; the command line's work runs at the priority it was started with.
void keep_background_below_the_window();

} // namespace kestrio::platform
