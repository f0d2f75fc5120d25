// Runs a shell command line from a test and collects its standard output and exit code:
// the tests that drive the real executables share this one reader.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

struct AppRun {
    int code = -1;
    std::string out;  // standard output
    std::string err;  // standard error
    std::string log;  // the norvik.log the run wrote under `appdata`
};

// Runs `binary args` (args are shell words, quoted by the caller) with APPDATA=`appdata`,
// after removing the log an earlier run left there.
inline AppRun run_in_appdata(const char* binary, const std::filesystem::path& appdata, const std::string& args) {
    const std::filesystem::path log = appdata / "norvik" / "norvik.log";
    std::error_code ec;
    std::filesystem::remove(log, ec);
    // Beside the run, not under `appdata`, which the run may be about to create.
    static int runs = 0;
    const std::filesystem::path err =
        std::filesystem::temp_directory_path() / ("norvik-stderr-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(++runs) + ".txt");
    const CommandRun run =
        run_command("APPDATA='" + appdata.string() + "' '" + binary + "' " + args + " 2>'" + err.string() + "'");
    AppRun r{run.code, run.out, {}, {}};
    if (std::ifstream f{err, std::ios::binary}) r.err.assign(std::istreambuf_iterator<char>(f), {});
    std::filesystem::remove(err, ec);
    if (std::ifstream f{log, std::ios::binary}) r.log.assign(std::istreambuf_iterator<char>(f), {});
    return r;
}

}  // namespace norvik::testing
