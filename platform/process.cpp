#include "platform/process.h"

#include <QProcess>
#include <QStringList>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#endif

namespace kestrio::platform {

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
