/*
 * Turns a file dialog request into a zenity or kdialog command line, runs the program and reads
 * the chosen path from its output. make_file_dialogs picks the implementation from the environment
 * it is given, and the same environment is later handed to the child. ProcessFileDialogs::show
 * builds the arguments, calls run_child and translates exit code, output and error text into a
 * result. An empty optional stands for a cancel and an Error for a dialog that failed, so callers
 * can tell the two apart.
 */
#include "common/platform/dialogs.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace norvik {

namespace {

// The streams are kept apart because the path is taken from out, while err helps to tell a cancel
// from a failure.
struct ChildOutput {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs `executable` with `argv` and `env`, no shell, and collects both output streams.
Result<ChildOutput> run_child(const std::filesystem::path& executable, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err("start {}: {}", executable.string(), std::strerror(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Saved first, because the two close calls may overwrite errno.
        int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return err("start {}: {}", executable.string(), std::strerror(e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    // The pointers borrow from argv and env, which outlive the spawn. The const_cast only
    // satisfies the signature; posix_spawn does not modify the strings.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return err("start {}: {}", executable.string(), std::strerror(rc));
    }

    ChildOutput result;
    // Both pipes are watched together. Reading one to its end first could hang: the child would
    // block on the full other pipe and never close the first.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed writer may be reported as POLLHUP without POLLIN, so that also leads to a
            // read, which then returns 0 and retires the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the slot can stay in the array and the
                // index still matches its sink.
                fds[i].fd = -1;
                --open_fds;
            } else {
                sinks[i]->append(buf, size_t(n));
            }
        }
    }
    // Finds something to close only when poll itself failed. Closing before the wait keeps a child
    // that is still writing from blocking on a full pipe.
    for (pollfd& p : fds)
        if (p.fd >= 0) ::close(p.fd);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return err("wait for {}: {}", executable.string(), std::strerror(errno));
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

// Extensions txt and range with a blank as separator give "*.txt *.range". A filter without
// extensions gives "*", which matches every name.
std::string filter_patterns(const FileFilter& f, const char* separator) {
    std::string s;
    for (const std::string& ext : f.extensions) {
        if (!s.empty()) s += separator;
        s += "*." + ext;
    }
    return s.empty() ? "*" : s;
}

// Folder /data gives "/data/" for Open and Folder, and "/data/a.txt" for Save with the proposed
// name a.txt. Without a start folder, Save yields the bare name and the other kinds yield an empty
// string.
std::string start_path(const FileDialogRequest& r) {
    std::filesystem::path p = r.start_folder.value_or(std::filesystem::path());
    if (r.kind == FileDialogKind::Save && !r.file_name.empty()) p /= r.file_name;
    else if (!p.empty() && r.kind != FileDialogKind::Save) p /= "";  // a trailing slash opens the folder itself
    return p.string();
}

// Looks for known phrases in the error output, case-sensitively. The list decides how show() reads
// exit code 1: a message that matches is reported as an error, one that does not counts as a
// cancel.
bool says_no_display(const std::string& err) {
    for (const char* s : {"cannot open display", "could not connect to display", "cannot connect to X server"})
        if (err.find(s) != std::string::npos) return true;
    return false;
}

}  // namespace

std::vector<std::string> zenity_arguments(const FileDialogRequest& r) {
    std::vector<std::string> a{"zenity", "--file-selection"};
    if (r.kind == FileDialogKind::Save) {
        a.push_back("--save");
        a.push_back("--confirm-overwrite");
    }
    if (r.kind == FileDialogKind::Folder) a.push_back("--directory");
    if (!r.title.empty()) a.push_back("--title=" + r.title);
    std::string start = start_path(r);
    if (!start.empty()) a.push_back("--filename=" + start);
    if (r.kind != FileDialogKind::Folder)
        for (const FileFilter& f : r.filters) a.push_back("--file-filter=" + f.name + " | " + filter_patterns(f, " "));
    return a;
}

std::vector<std::string> kdialog_arguments(const FileDialogRequest& r) {
    std::vector<std::string> a{"kdialog"};
    if (!r.title.empty()) {
        a.push_back("--title");
        a.push_back(r.title);
    }
    switch (r.kind) {
        case FileDialogKind::Save: a.push_back("--getsavefilename"); break;
        case FileDialogKind::Open: a.push_back("--getopenfilename"); break;
        case FileDialogKind::Folder: a.push_back("--getexistingdirectory"); break;
    }
    std::string start = start_path(r);
    // The start path is positional and the filter follows it, so it cannot be left out: without
    // "." the filter would be taken for the start path.
    a.push_back(start.empty() ? "." : start);
    if (r.kind != FileDialogKind::Folder && !r.filters.empty()) {
        // kdialog takes all filters as one argument with a line for each, such as "Range text
        // (*.txt *.range)".
        std::string filter;
        for (const FileFilter& f : r.filters) {
            if (!filter.empty()) filter += "\n";
            filter += f.name + " (" + filter_patterns(f, " ") + ")";
        }
        a.push_back(filter);
    }
    return a;
}

ProcessFileDialogs::ProcessFileDialogs(Tool tool, std::filesystem::path executable, std::vector<std::string> environment)
    : tool_(tool), executable_(std::move(executable)), environment_(std::move(environment)) {}

FileDialogResult ProcessFileDialogs::show(const FileDialogRequest& request) {
    const char* name = tool_ == Tool::Zenity ? "zenity" : "kdialog";
    auto argv = tool_ == Tool::Zenity ? zenity_arguments(request) : kdialog_arguments(request);
    auto run = run_child(executable_, argv, environment_);
    if (!run.ok()) return Error{run.error()};
    // Only line ends at the tail are removed, so a line break inside a file name survives.
    std::string out = run->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (run->exit_code == 0) {
        if (out.empty()) return std::optional<std::filesystem::path>();
        return std::optional<std::filesystem::path>(out);
    }
    // Both programs exit with 1 on cancel, but also when they cannot reach the display.
    if (run->exit_code == 1 && !says_no_display(run->err)) return std::optional<std::filesystem::path>();
    // Only the first line of the error output goes into the message; without a line break, find
    // returns npos and substr keeps the whole text.
    std::string why = run->err.substr(0, run->err.find('\n'));
    if (run->exit_code < 0) return err("file dialog: {} did not exit normally", name);
    return err("file dialog: {} failed (exit code {}){}{}", name, run->exit_code, why.empty() ? "" : ": ", why);
}

FileDialogResult FallbackFileDialogs::show(const FileDialogRequest& request) {
    if (!handler_) return err_text("no file dialog available (install zenity or kdialog)");
    return handler_(request);
}

FileDialogResult FakeFileDialogs::show(const FileDialogRequest& request) {
    requests_.push_back(request);
    if (answers_.empty()) return std::optional<std::filesystem::path>();
    FileDialogResult r = std::move(answers_.front());
    answers_.pop_front();
    return r;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

namespace {

// The "=" must follow the name directly, so PATH does not match "PATHEXT=x". The size check comes
// first and keeps that index inside the entry. The first match wins.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const std::string& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return std::nullopt;
}

}  // namespace

// Tries the folders from left to right; "/a::/b" tries /a and then /b, as empty entries are
// skipped. The default list applies only when PATH is absent, so a PATH that is set but empty
// finds nothing.
std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::vector<std::string>& environment) {
    std::string path = env_value(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            std::error_code ec;
            // The file type is checked as well because a folder can also pass the X_OK test. Using
            // ec makes a missing or unreadable entry count as no match instead of throwing.
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

std::unique_ptr<FileDialogs> make_file_dialogs(const std::vector<std::string>& environment,
                                               FallbackFileDialogs::Handler fallback) {
    // Without a display neither program can show anything; go straight to the fallback.
    bool has_display = env_value(environment, "DISPLAY").value_or("") != "" ||
                       env_value(environment, "WAYLAND_DISPLAY").value_or("") != "";
    if (has_display) {
        if (auto z = find_in_path("zenity", environment))
            return std::make_unique<ProcessFileDialogs>(ProcessFileDialogs::Tool::Zenity, *z, environment);
        if (auto k = find_in_path("kdialog", environment))
            return std::make_unique<ProcessFileDialogs>(ProcessFileDialogs::Tool::Kdialog, *k, environment);
    }
    return std::make_unique<FallbackFileDialogs>(std::move(fallback));
}

}  // namespace norvik
