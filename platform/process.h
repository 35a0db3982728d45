#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kestrio::platform {

struct ProcessResult
{
    bool started = false;
    bool timed_out = false; // the child was killed when its time ran out
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string error; // why it could not be started or waited for
};

// Runs a program with arguments (no shell), captures its output, and kills it after `timeout`.
ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          std::chrono::milliseconds timeout);

} // namespace kestrio::platform
