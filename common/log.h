// The one log file, norvik.log in the user data folder. Every module writes through
// write_log_line; the headless modes also put their usage lines and errors on the terminal. Opened once at start-up and kept
// open, unbuffered, behind one lock, so whole lines from many threads never interleave.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace norvik {

// The log's path (user data folder / norvik.log), or nothing. Creates nothing.
std::optional<std::filesystem::path> log_file_path();

// Opens the log for appending (emptied first when 1,048,577 bytes or larger), writes the
// launch line and installs the panic hook. Once per process; later calls do nothing. A log
// that cannot be opened is said once on the standard error stream; logging then does less.
void open_log_file();
// Same, at an explicit path (tests, and callers that resolved the path themselves).
void open_log_file_at(const std::filesystem::path& path);

// Appends "[%Y-%m-%d %H:%M:%S] text\n". Safe from any thread, before the log is open (no-op).
void write_log_line(std::string_view text);

template <typename... Args>
void log_line(fmt::format_string<Args...> pattern, Args&&... args) {
    write_log_line(fmt::format(pattern, std::forward<Args>(args)...));
}

// A line the user who typed a headless command must see (a usage line, an error, a run's
// outcome): into the log, and onto the standard error stream.
void write_report_line(std::string_view text);

template <typename... Args>
void report_line(fmt::format_string<Args...> pattern, Args&&... args) {
    write_report_line(fmt::format(pattern, std::forward<Args>(args)...));
}

// Installs a terminate handler that logs "PANIC: {}\nbacktrace:\n{}" and then calls the
// previous handler. Installed by open_log_file.
void install_panic_hook();
// Logs a caught panic (a thread body that keeps the process alive calls this).
void log_panic(std::string_view description);

}  // namespace norvik
