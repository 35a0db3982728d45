// The Windows program as it is built here: the command line (no window), and the load check's
// child, which is the same program started on one plug-in binary.
#include "cli/command_line.h"
#include "module/host/vst_manager_load_check.h"

int main(int argc, char *argv[])
{
    if (const auto probe = kestrio::load_check::probe_argument(argc, argv))
        return kestrio::load_check::probe_main(*probe);
    return kestrio::cli::run_program(argc, argv);
}
