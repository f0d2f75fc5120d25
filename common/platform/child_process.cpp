/*
 * Runs a program to its end and returns its standard output and exit code. run_child first merges
 * the environment, then builds the pointer arrays, spawns, drains the pipe and reaps the child.
 * The parent must close its write end before it reads, or the end of the output would never be
 * seen.
 */
#include "common/platform/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace norvik {

Result<ChildOutcome> run_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                               const std::vector<std::string>& set_env) {
    // Inherited entries whose name also appears in set_env are left out before set_env is
    // appended, so no name is there twice through the merge. With PATH=/bin inherited and
    // PATH=/opt in set_env, the child gets only PATH=/opt.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& s : set_env)
            if (std::string_view(s).substr(0, s.find('=')) == name) replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), set_env.begin(), set_env.end());
    // These arrays point into args and env, so neither vector may change until the spawn has
    // returned.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return err_text(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 does not inherit the close-on-exec flag, so it survives the exec
    // while both original pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawn returns the error number itself, so rc is used for the message and not errno.
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return err_text(std::strerror(rc));
    }
    ChildOutcome outcome;
    char buf[4096];
    // Zero bytes means that the last write end is closed. An interrupted read is repeated; another
    // read error ends the loop and keeps the output gathered so far.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n > 0) outcome.out.append(buf, size_t(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    return outcome;
}

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err_text(ec.message());
    return p;
}

}  // namespace norvik
