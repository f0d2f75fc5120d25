/*
 * Appends time-stamped lines to a single file through a raw descriptor, and logs an uncaught
 * exception before the process ends. open_log_file_at publishes one LogSlot through an atomic
 * pointer; writers load that pointer, return when it is null, and otherwise hold the slot's mutex
 * for the whole line. A published slot is not freed, so a writer on another thread needs no
 * lifetime check. The launch line and the terminate hook come after publication, because both
 * depend on write_log_line finding the slot.
 */
#include "common/log.h"

#include "common/platform/paths.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

namespace norvik {

namespace {

struct LogSlot {
    std::mutex mu;
    // Stays negative when the file could not be opened. The slot is published even so: later open
    // calls return at once and writers drop their text.
    int fd = -1;
};
std::atomic<LogSlot*> g_slot{nullptr};
std::terminate_handler g_previous = nullptr;

std::string timestamp_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string backtrace_text() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    // The names come back as one malloc block, so a single free releases them all. When that
    // allocation fails the frames are still numbered, with "?" as the name.
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += fmt::format("{:>4}: {}", i, names ? names[i] : "?");
        if (i + 1 < n) out += '\n';
    }
    std::free(names);
    return out;
}

[[noreturn]] void terminate_hook() {
    std::string message = "panicked at std::terminate";
    if (auto ep = std::current_exception()) {
        try {
            // Rethrowing is the way to reach the exception's type and its what() text; both
            // handlers keep it from leaving the hook.
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            message += fmt::format(":\n{}", e.what());
        } catch (...) {
            message += ":\nunknown exception";
        }
    }
    log_panic(message);
    if (g_previous) g_previous();
    // Reached when there is no previous handler or when it returns, since a terminate handler must
    // not return.
    std::abort();
}

}  // namespace

std::optional<std::filesystem::path> log_file_path() { return user_data_dir("norvik.log"); }

void open_log_file_at(const std::filesystem::path& path) {
    if (g_slot.load()) return;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // For a file that does not exist yet this sets ec, which skips the emptying below.
    auto size = std::filesystem::file_size(path, ec);
    // A child export shares its parent's log: only the parent may empty it, or the parent's
    // lines about earlier children would go.
    if (!ec && size >= 1048577 && !std::getenv("NORVIK_EXPORT_CHILD")) std::filesystem::resize_file(path, 0, ec);
    auto* slot = new LogSlot;
    // O_APPEND puts each write at the current end of the file, which matters when a parent and a
    // child export write to the same log.
    slot->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (slot->fd < 0)
        std::fprintf(stderr, "[main] cannot open the log %s: %s; messages go to this terminal only\n", path.c_str(),
                     std::strerror(errno));
    LogSlot* expected = nullptr;
    // Two threads can both pass the null check at the top. The one that loses the exchange closes
    // its own descriptor and leaves the launch line to the winner.
    if (!g_slot.compare_exchange_strong(expected, slot)) {
        if (slot->fd >= 0) ::close(slot->fd);
        delete slot;
        return;
    }
    write_log_line("──────── norvik launched ────────");
    install_panic_hook();
}

void open_log_file() {
    if (g_slot.load()) return;
    auto path = log_file_path();
    if (!path) {
        std::fprintf(stderr, "[main] no log: no user data folder (APPDATA, XDG_CONFIG_HOME and HOME are unset)\n");
        return;
    }
    open_log_file_at(*path);
}

void write_log_line(std::string_view text) {
    std::string entry = fmt::format("[{}] {}\n", timestamp_now(), text);
    LogSlot* slot = g_slot.load();
    if (!slot) return;
    std::lock_guard lk(slot->mu);
    if (slot->fd < 0) return;
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
        // A write may take only part of the entry: if 60 of 100 bytes go out, the next round
        // starts at byte 60 with 40 left. An interrupted call is repeated; another error drops the
        // rest of the entry.
        ssize_t n = ::write(slot->fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= size_t(n);
    }
}

void write_report_line(std::string_view text) {
    write_log_line(text);
    std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
    std::fflush(stderr);
}

void install_panic_hook() {
    static std::once_flag once;
    // A second set_terminate would return terminate_hook itself as the previous handler, and the
    // hook would then call itself without end.
    std::call_once(once, [] { g_previous = std::set_terminate(terminate_hook); });
}

void log_panic(std::string_view description) {
    write_log_line(fmt::format("PANIC: {}\nbacktrace:\n{}", description, backtrace_text()));
}

}  // namespace norvik
