#include "platform/process.h"

#include <QProcess>
#include <QStringList>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrio::platform {

#ifdef _WIN32
namespace {

// The job every child joins: the system ends its processes when this process's handle to it closes,
// which it does however this process ends. Never closed here.
HANDLE children_job()
{
    static const HANDLE job = [] {
        HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (j && !::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            ::CloseHandle(j);
            j = nullptr;
        }
        return j;
    }();
    return job;
}

} // namespace
#endif

ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          std::chrono::milliseconds timeout)
{
    ProcessResult r;
    QProcess p;
    QStringList list;
    for (const auto &a : args)
        list << QString::fromStdString(a);
#ifdef __linux__
    // A child never outlives the thread that waits for it: a program killed meanwhile leaves no
    // check running on.
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    p.start(QString::fromStdString(program), list);
    if (!p.waitForStarted(10000)) {
        r.error = p.errorString().toStdString();
        return r;
    }
    r.started = true;
#ifdef _WIN32
    // As on Linux, a child never outlives the program that waits for it.
    if (const HANDLE job = children_job()) {
        if (const HANDLE child = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(p.processId()))) {
            ::AssignProcessToJobObject(job, child);
            ::CloseHandle(child);
        }
    }
#endif
    if (!p.waitForFinished(static_cast<int>(timeout.count()))) {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
            r.timed_out = true;
        } else {
            r.error = p.errorString().toStdString();
        }
    }
    r.out = QString::fromUtf8(p.readAllStandardOutput()).toStdString();
    r.err = QString::fromUtf8(p.readAllStandardError()).toStdString();
    if (!r.timed_out && r.error.empty())
        r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

} // namespace kestrio::platform
