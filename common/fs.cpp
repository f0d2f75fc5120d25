/*
 * Replaces files in one step and reads whole files into strings. write_file_atomic hands its bytes
 * to write_file_atomic_stream, which owns the descriptor and the temporary from open through sync,
 * close and rename. Failures up to the rename remove the temporary; after it the new file is in
 * place.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace norvik {

namespace {

// Each write samples this once at its start, so a change does not affect a write already running.
std::atomic<long long> g_fail_after{-1};

std::string errno_text(int e) { return std::strerror(e); }

// The temporary sits in the target's own folder because rename cannot cross file systems. Process
// id, counter and random number keep concurrent writers apart.
std::filesystem::path temp_sibling(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto name = fmt::format(".{}.tmp-{}-{}-{:08x}", path.filename().string(), ::getpid(),
                            counter.fetch_add(1), rd());
    return path.parent_path() / name;
}

}  // namespace

void set_atomic_write_fail_after_for_tests(long long bytes) { g_fail_after.store(bytes); }

Status write_file_atomic_stream(const std::filesystem::path& path,
                                const std::function<Status(const ByteSink&)>& produce) {
    auto tmp = temp_sibling(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return err("write {}: {}", path.string(), errno_text(errno));

    long long budget = g_fail_after.load();
    int write_errno = 0;
    // Loops because write may accept fewer bytes than asked. The first error sticks: later calls
    // return false without touching the file.
    ByteSink sink = [&](const void* data, size_t len) -> bool {
        if (write_errno) return false;
        const char* p = static_cast<const char*>(data);
        while (len > 0) {
            size_t chunk = len;
            if (budget >= 0) {
                // With a budget of 10, a 16-byte call writes 10 bytes, then fails as a full disk
                // would.
                if (budget == 0) { write_errno = ENOSPC; return false; }
                chunk = std::min<size_t>(chunk, size_t(budget));
            }
            ssize_t n = ::write(fd, p, chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                write_errno = errno;
                return false;
            }
            if (budget >= 0) budget -= n;
            p += n;
            len -= size_t(n);
        }
        return true;
    };

    auto fail = [&](std::string why) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err("write {}: {}", path.string(), why);
    };

    Status st;
    try {
        st = produce(sink);
    } catch (...) {
        // A producer that throws (out of memory mid-encode) leaves no temporary behind.
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Tested before the producer's status, since errno names the real cause where the producer may
    // just say "short write". It also catches a producer that ignored the sink's false.
    if (write_errno) return fail(errno_text(write_errno));
    if (!st.ok()) return fail(st.error());
    if (::fsync(fd) != 0) return fail(errno_text(errno));
    // Handled without the fail helper, which would close the descriptor a second time. errno is
    // saved before unlink can change it.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err("write {}: {}", path.string(), errno_text(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err("write {}: {}", path.string(), errno_text(e));
    }
    // Make the rename itself durable.
    auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // Best effort: the target is already replaced, so a failure here is not reported.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_atomic_stream(path, [&](const ByteSink& sink) -> Status {
        if (!sink(bytes.data(), bytes.size())) return err_text("short write");
        return {};
    });
}

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("open {}: {}", path.string(), errno_text(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return err("read {}: {}", path.string(), errno_text(errno));
    return ss.str();
}

}  // namespace norvik
