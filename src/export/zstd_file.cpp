/*
 * Compresses text into a file: zstd output gathers in a small buffer, which is written to the
 * descriptor when full. A frame needs the calls in the order open, start_frame, write, end_frame,
 * flush, then a closing call. Ending a frame can leave its last bytes in the buffer and the
 * closing calls do not write them, so the flush must not be left out.
 */
#include "src/export/zstd_file.h"

#include <zstd.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace norvik {

namespace {

Error sys_error() { return err_text(std::strerror(errno)); }

// Compression contexts are costly to set up (megabytes, zeroed) and an export opens one
// file per river document: each thread keeps its released contexts for the next file.
struct ContextPool {
    // Owned by the pool while listed here; being per thread, the list needs no lock.
    std::vector<ZSTD_CCtx*> free;
    ~ContextPool() {
        for (auto* c : free) ZSTD_freeCCtx(c);
    }
};
thread_local ContextPool t_pool;

}  // namespace

ZstdFrameFile::~ZstdFrameFile() { close(); }

Status ZstdFrameFile::open(const std::filesystem::path& path, Mode mode) {
    // Lets one object serve several files; bytes still buffered for the previous file are dropped.
    close();
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) return sys_error();
    return {};
}

Status ZstdFrameFile::start_frame(int level) {
    if (!cctx_ && !t_pool.free.empty()) {
        cctx_ = t_pool.free.back();
        t_pool.free.pop_back();
    }
    if (!cctx_) cctx_ = ZSTD_createCCtx();
    if (!cctx_) return err_text("out of memory");
    // A pooled context may carry an older level or a frame abandoned after an error; the reset
    // clears both.
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
    if (size_t r = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level); ZSTD_isError(r))
        return err_text(ZSTD_getErrorName(r));
    return {};
}

Status ZstdFrameFile::drain_buffer() {
    size_t done = 0;
    while (done < used_) {
        // A write may accept only part of the data, so the loop continues from the first unwritten
        // byte.
        ssize_t n = ::write(fd_, buf_ + done, used_ - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_error();
        }
        done += size_t(n);
    }
    used_ = 0;
    return {};
}

Status ZstdFrameFile::write(std::string_view text) {
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    while (in.pos < in.size) {
        // Output starts behind the bytes already waiting, so short texts share one write.
        ZSTD_outBuffer out{buf_, sizeof buf_, used_};
        size_t r = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_continue);
        if (ZSTD_isError(r)) return err_text(ZSTD_getErrorName(r));
        used_ = out.pos;
        // Emptying a full buffer here guarantees the next pass has room; without room the loop
        // could not advance.
        if (used_ == sizeof buf_)
            if (auto st = drain_buffer(); !st) return st;
    }
    return {};
}

Status ZstdFrameFile::end_frame() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
        ZSTD_outBuffer out{buf_, sizeof buf_, used_};
        size_t left = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_end);
        if (ZSTD_isError(left)) return err_text(ZSTD_getErrorName(left));
        used_ = out.pos;
        // Zero means the frame is complete; any other value means zstd still holds bytes that need
        // buffer space.
        if (left == 0) return {};
        if (auto st = drain_buffer(); !st) return st;
    }
}

Status ZstdFrameFile::flush() { return drain_buffer(); }

Status ZstdFrameFile::sync_and_close() {
    if (::fsync(fd_) != 0) {
        // Taken before close(), which may change errno.
        Error e = sys_error();
        close();
        return e;
    }
    return close_checked();
}

Status ZstdFrameFile::close_checked() {
    if (::close(fd_) != 0) {
        // Cleared on failure too, so the destructor does not close the same number again.
        fd_ = -1;
        return sys_error();
    }
    fd_ = -1;
    return {};
}

void ZstdFrameFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    used_ = 0;
    // The context goes to the pool of the thread that closes the file.
    if (cctx_) t_pool.free.push_back(cctx_);
    cctx_ = nullptr;
}

}  // namespace norvik
