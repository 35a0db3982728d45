#include "platform/plugin_module.h"

#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/resource.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "platform/files.h"

#if defined(__SANITIZE_ADDRESS__)
#define KESTRIO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIO_ADDRESS_SANITIZER 1
#endif
#endif

namespace kestrio::platform {

#ifndef _WIN32
namespace {

// dlopen says "libfoo.so.3: cannot open shared object file: No such file or directory" for a
// missing dependency (and for the binary itself, with its full path).
std::string plain_load_error(std::string text, const std::string &binary)
{
    const std::string_view missing = ": cannot open shared object file";
    if (const auto at = text.find(missing); at != std::string::npos) {
        std::string name = text.substr(0, at);
        if (const auto slash = name.find_last_of('/'); slash != std::string::npos)
            name = name.substr(slash + 1);
        return name + " not found";
    }
    // The binary's own path leads the system's words: the user knows which binary it is.
    if (text.rfind(binary + ": ", 0) == 0)
        text = text.substr(binary.size() + 2);
    return text;
}

} // namespace
#endif

PluginModule::PluginModule(const std::filesystem::path &binary)
{
#ifdef _WIN32
    // The binary's own folder is searched for the libraries it brings, as hosts load them.
    _handle = ::LoadLibraryExW(binary.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!_handle) {
        const DWORD code = ::GetLastError();
        _error = code == ERROR_MOD_NOT_FOUND ? "a library it needs was not found"
                                             : "the system could not load it (error " + std::to_string(code) + ")";
    }
#else
    _handle = ::dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!_handle) {
        const char *e = ::dlerror();
        _error = plain_load_error(e ? e : "the system could not load it", binary.string());
    }
#endif
}

PluginModule::~PluginModule()
{
    // Left loaded: some binaries cannot be unloaded safely, and the process ends right after.
}

void *PluginModule::symbol(const char *name) const
{
    if (!_handle)
        return nullptr;
#ifdef _WIN32
    return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(_handle), name));
#else
    return ::dlsym(_handle, name);
#endif
}

std::filesystem::path self_executable()
{
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n < buf.size() ? n : 0);
    return std::filesystem::path(buf);
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0)
        return {};
    return std::filesystem::path(buf.c_str());
#else
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

void limit_own_memory(unsigned long long bytes)
{
#if defined(KESTRIO_ADDRESS_SANITIZER)
    // The address sanitizer reserves far more address space than it uses.
    (void)bytes;
#elif defined(_WIN32)
    // A job of its own (nested in any job it runs in) caps the committed memory.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(bytes);
    if (::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
        ::AssignProcessToJobObject(job, ::GetCurrentProcess());
#else
    rlimit limit{};
    limit.rlim_cur = bytes;
    limit.rlim_max = bytes;
    ::setrlimit(RLIMIT_AS, &limit);
#endif
}

void limit_own_cpu_time(std::chrono::seconds limit)
{
#ifndef _WIN32
    // The soft limit's signal may be caught by a binary; the hard limit's cannot.
    rlimit cpu{};
    cpu.rlim_cur = static_cast<rlim_t>(limit.count());
    cpu.rlim_max = static_cast<rlim_t>(limit.count() + 5);
    ::setrlimit(RLIMIT_CPU, &cpu);
#else
    // A job of its own whose processes may use this much processor time; the system ends the
    // process when it passes it, whatever the binary does.
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return;
    JOBOBJECT_BASIC_LIMIT_INFORMATION cpu{};
    cpu.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_TIME;
    cpu.PerProcessUserTimeLimit.QuadPart = static_cast<LONGLONG>(limit.count()) * 10'000'000; // 100 ns units
    if (!::SetInformationJobObject(job, JobObjectBasicLimitInformation, &cpu, sizeof cpu)
        || !::AssignProcessToJobObject(job, ::GetCurrentProcess()))
        ::CloseHandle(job);
#endif
}

} // namespace kestrio::platform
