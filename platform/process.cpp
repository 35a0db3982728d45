#include "platform/process.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QStringList>

#include <algorithm>
#include <mutex>

#ifndef _WIN32
#include <csignal>
#include <unistd.h>
#endif
#ifdef __linux__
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

namespace {

// Reads what the child has written so far, keeping at most MAX_KEPT_OUTPUT bytes: called as soon as
// QProcess has read a block, so its own buffer never holds more than that block.
void drain(QProcess &p, QProcess::ProcessChannel channel, std::string &kept)
{
    const QProcess::ProcessChannel before = p.readChannel();
    p.setReadChannel(channel);
    char block[16384];
    for (qint64 n; (n = p.read(block, sizeof block)) > 0;) {
        const std::size_t room = MAX_KEPT_OUTPUT - std::min(kept.size(), MAX_KEPT_OUTPUT);
        kept.append(block, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    p.setReadChannel(before);
}

// Waits for the child to end, killing it when its time runs out.
void wait_or_kill(QProcess &p, std::chrono::milliseconds timeout, ProcessResult &r)
{
    if (p.waitForFinished(static_cast<int>(timeout.count())))
        return;
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
        r.timed_out = true;
    } else {
        r.error = p.errorString().toStdString();
    }
}

QStringList to_list(const std::vector<std::string> &args)
{
    QStringList list;
    for (const auto &a : args)
        list << QString::fromStdString(a);
    return list;
}

} // namespace

ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          std::chrono::milliseconds timeout)
{
    ProcessResult r;
    QProcess p;
    QObject::connect(&p, &QProcess::readyReadStandardOutput, [&] { drain(p, QProcess::StandardOutput, r.out); });
    QObject::connect(&p, &QProcess::readyReadStandardError, [&] { drain(p, QProcess::StandardError, r.err); });
#ifdef __linux__
    // A child never outlives the thread that waits for it: a program killed meanwhile leaves no
    // check running on.
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    p.start(QString::fromStdString(program), to_list(args));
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
    wait_or_kill(p, timeout, r);
    drain(p, QProcess::StandardOutput, r.out);
    drain(p, QProcess::StandardError, r.err);
    if (!r.timed_out && r.error.empty())
        r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

PrivateFolder::PrivateFolder()
{
    QTemporaryDir made(QDir::tempPath() + QStringLiteral("/kestrio-run-XXXXXX"));
    if (!made.isValid())
        return;
    made.setAutoRemove(false);
    _path = std::filesystem::path(made.path().toStdWString());
    std::error_code ec;
    std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
}

PrivateFolder::~PrivateFolder()
{
    if (_path.empty())
        return;
    // What the child left there may be read-only: made writable so that it all goes.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(_path, ec); !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    {
        std::error_code each;
        if (it->is_directory(each) && !it->is_symlink(each))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, each);
    }
    std::filesystem::remove_all(_path, ec);
}

const char *contained_text(Contained how)
{
    switch (how) {
    case Contained::Sandbox: return "in a sandbox";
    case Contained::ProcessGroup: return "in its own process group";
    case Contained::Job: return "in a job of its own";
    }
    return "";
}

namespace {

#ifdef __linux__
QString bwrap_program() { return QStandardPaths::findExecutable(QStringLiteral("bwrap")); }

// Its own namespaces (no network, its own processes: when the child ends, every process it started
// ends with it), the system and the user's files read-only, a throwaway /tmp, and its own folder
// as the only place it may write.
QStringList sandbox_arguments(const Containment &c)
{
    QStringList a{"--unshare-all", "--die-with-parent", "--new-session", "--ro-bind", "/", "/", "--dev", "/dev",
                  "--proc", "/proc", "--tmpfs", "/tmp"};
    for (const auto &p : c.readable)
        a << "--ro-bind-try" << QString::fromStdString(p.string()) << QString::fromStdString(p.string());
    if (!c.own_folder.empty())
        a << "--bind" << QString::fromStdString(c.own_folder.string()) << QString::fromStdString(c.own_folder.string())
          << "--chdir" << QString::fromStdString(c.own_folder.string());
    return a;
}
#endif

} // namespace

bool sandbox_available()
{
#ifdef __linux__
    static const bool available = [] {
        if (bwrap_program().isEmpty())
            return false;
        // Where the system refuses namespaces (some containers, a hardened kernel) the tool is
        // there but cannot sandbox: asked once, with a program that does nothing.
        QStringList args = sandbox_arguments({});
        args << "--" << "true";
        const auto tried = run_process(bwrap_program().toStdString(), [&] {
            std::vector<std::string> v;
            for (const auto &a : args)
                v.push_back(a.toStdString());
            return v;
        }(), std::chrono::seconds(10));
        return tried.started && tried.exit_code == 0;
    }();
    return available;
#else
    return false;
#endif
}

ProcessResult run_contained(const std::string &program, const std::vector<std::string> &args,
                            std::chrono::milliseconds timeout, const Containment &containment, Contained *how)
{
    ProcessResult r;
    QString exe = QString::fromStdString(program);
    QStringList list = to_list(args);
#if defined(_WIN32)
    const Contained used = Contained::Job;
#elif defined(__linux__)
    const Contained used = containment.sandbox && sandbox_available() ? Contained::Sandbox : Contained::ProcessGroup;
    if (used == Contained::Sandbox) {
        list = sandbox_arguments(containment) << "--" << exe << list;
        exe = bwrap_program();
    }
#else
    const Contained used = Contained::ProcessGroup;
#endif
    if (how)
        *how = used;
    QProcess p;
    // Its words are never read: whatever it prints goes nowhere, however much.
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    if (!containment.own_folder.empty()) {
        // A throwaway home and temporary folder for what it writes while it runs.
        std::error_code ec;
        std::filesystem::create_directories(containment.own_folder / "home", ec);
        std::filesystem::create_directories(containment.own_folder / "tmp", ec);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString own = QString::fromStdWString(containment.own_folder.wstring());
        env.insert("HOME", own + "/home");
        env.insert("TMPDIR", own + "/tmp");
        // The user's own folders are reached through these: gone, so that they fall under the home above.
        for (const char *v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                              "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(v));
#ifdef _WIN32
        env.insert("USERPROFILE", own + "\\home");
        env.insert("TEMP", own + "\\tmp");
        env.insert("TMP", own + "\\tmp");
#endif
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(own);
    }
#ifndef _WIN32
    const bool own_group = used == Contained::ProcessGroup;
    p.setChildProcessModifier([own_group] {
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // Everything it starts stays in this group, ended as a whole when the run ends.
        if (own_group)
            ::setpgid(0, 0);
    });
#endif
    p.start(exe, list);
    if (!p.waitForStarted(10000)) {
        r.error = p.errorString().toStdString();
        return r;
    }
    r.started = true;
    const auto pid = p.processId();
#ifdef _WIN32
    // A job of its own, ended with every process in it when the run ends; its handle closes with
    // this program too, which ends them as well.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        if (const HANDLE child = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
            ::AssignProcessToJobObject(job, child);
            ::CloseHandle(child);
        }
    }
#endif
    // The child waits for this before it runs anything not ours: it is contained by now.
    if (!containment.go.empty()) {
        p.write(containment.go.data(), static_cast<qint64>(containment.go.size()));
        p.waitForBytesWritten(5000);
    }
    p.closeWriteChannel();
    wait_or_kill(p, timeout, r);
    // Nothing it started outlives it.
#ifdef _WIN32
    if (job) {
        ::TerminateJobObject(job, 1);
        ::CloseHandle(job);
    }
#else
    if (used == Contained::ProcessGroup && pid > 0)
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
#endif
    if (!r.timed_out && r.error.empty())
        r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

} // namespace kestrio::platform
