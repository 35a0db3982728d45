#pragma once

#include <chrono>

#include <filesystem>
#include <string>

// Opens a plug-in's binary in this process as a host does, for the load check's own child process
// only: the window and the command line never run vendor code themselves.
namespace kestrio::platform {

class PluginModule
{
public:
    // Loads the binary with every library it needs resolved now; `error()` says why not.
    explicit PluginModule(const std::filesystem::path &binary);
    ~PluginModule();
    PluginModule(const PluginModule &) = delete;
    PluginModule &operator=(const PluginModule &) = delete;

    bool loaded() const { return _handle != nullptr; }
    // "libfoo.so.3 not found", or the system's own words.
    const std::string &error() const { return _error; }
    // An exported function, or null.
    void *symbol(const char *name) const;

private:
    void *_handle = nullptr;
    std::string _error;
};

// The path of the running program.
std::filesystem::path self_executable();

// Caps this process's memory (address space where the system has no better bound), so that a
// binary that allocates without end fails on its own instead of taking the machine's memory.
void limit_own_memory(unsigned long long bytes);
// Ends this process once it has used `limit` of processor time, whoever still waits for it: a
// binary that spins is stopped even when the program that started the check is gone.
void limit_own_cpu_time(std::chrono::seconds limit);

} // namespace kestrio::platform
