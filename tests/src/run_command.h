// Runs a shell command line from a test and collects its standard output and exit code:
// the tests that drive the real executables share this one reader.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace norvik::testing {

struct CommandRun {
    int code = -1;  // the exit code, or -1 when the command did not exit normally
    std::string out;
};

inline CommandRun run_command(const std::string& command) {
    CommandRun r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace norvik::testing
