/*
 * Builds an export in a hidden temporary file beside the target and renames it into place once it
 * has been flushed to disk. write_companion_file clears leftovers, opens the temporary file and
 * hands it to write_into, which runs the tree walk through a CompanionWriter, appends the manifest
 * and index frames and then fills in the header. PartialFile owns the descriptor, compressor and
 * temporary name, so early returns clean up through its destructor. is_complete_companion_file is
 * the reading side and decompresses nothing.
 */
#include "src/export/companion_export.h"

#include <zstd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace norvik {

namespace fs = std::filesystem;

namespace {

std::string sys_error(int e) { return std::strerror(e); }

// Temporary files of exports of this name whose process is gone (killed mid-export).
void remove_stale_partials(const fs::path& target) {
    // For the target "a.norvik" the prefix is ".a.norvik.partial-", so in
    // ".a.norvik.partial-4211-0" strtol starts at 4211 and stops at the next dash.
    const std::string prefix = fmt::format(".{}.partial-", target.filename().string());
    std::error_code ec;
    fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 only asks whether the process exists. ESRCH means it is gone; EPERM means it
        // runs under another user, so its file stays. The pid > 0 test matters because kill takes
        // 0 and negative numbers as process groups.
        if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) fs::remove(it->path(), ec);
    }
}

// Staying in the target's folder keeps the later rename within one file system, where it replaces
// the target atomically. The counter separates exports of the same target running at once in this
// process.
fs::path partial_path(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() /
           fmt::format(".{}.partial-{}-{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
}

// pwrite may write less than asked, so the loop advances until len is 0. It leaves the
// descriptor's file position alone, and on failure errno is still set for the caller's message.
bool pwrite_all(int fd, const void* data, size_t len, off_t at) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, p, len, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n, len -= size_t(n), at += n;
    }
    return true;
}

// The temporary file and compressor of one export; removes the file unless it was kept.
struct PartialFile {
    fs::path path;
    int fd = -1;
    ZSTD_CCtx* cctx = nullptr;
    bool keep = false;
    ~PartialFile() {
        if (cctx) ZSTD_freeCCtx(cctx);
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

Result<ExportStats> write_into(PartialFile& file, const fs::path& target, int32_t level, const ExportSource& source,
                               const TreeConfig& config, const std::array<gto::Card, 3>& flop,
                               const ExportMetadata& meta, const RiverJobRunner& runner) {
    const uint8_t zeros[kCompanionHeaderLen] = {};
    if (!pwrite_all(file.fd, zeros, sizeof zeros, 0)) return err("write header placeholder: {}", sys_error(errno));
    // pwrite did not move the file position and the writer appends with plain write, so the
    // position has to be put just past the header here.
    if (::lseek(file.fd, off_t(kCompanionHeaderLen), SEEK_SET) < 0) return err("seek header: {}", sys_error(errno));

    const int32_t clamped = clamp_companion_level(level);
    file.cctx = ZSTD_createCCtx();
    if (!file.cctx) return err("init zstd compressor (level {}): {}", clamped, "out of memory");
    if (const size_t r = ZSTD_CCtx_setParameter(file.cctx, ZSTD_c_compressionLevel, clamped); ZSTD_isError(r))
        return err("init zstd compressor (level {}): {}", clamped, ZSTD_getErrorName(r));

    CompanionWriter writer(file.fd, file.cctx);
    std::vector<ExportNode> manifest;
    ExportStats stats;
    try {
        walk_export_tree(source, initial_line_state(config), flop, writer, manifest, stats, runner);
    } catch (const std::exception&) {
        return err("norvik walk: {}", "panic during .norvik tree walk (file may be partial)");
    }
    if (writer.first_error()) return err("norvik walk: {}", *writer.first_error());
    // Sends out the sections of a last group that never filled up; the index lists only sections
    // already flushed.
    writer.flush_group();
    stats.manifest_nodes = manifest.size();
    writer.write_manifest_section(meta, manifest);
    manifest.clear();
    // Read before the index frame is appended, so it is that frame's start.
    const uint64_t index_offset = writer.next_offset();
    writer.write_index_section(meta);
    if (writer.first_error()) return err("norvik write: {}", *writer.first_error());

    // Version and offset first, then the magic: a header with the magic is a whole file.
    uint8_t version[4], offset[8];
    for (int i = 0; i < 4; ++i) version[i] = uint8_t(kCompanionVersion >> (8 * i));
    // Little-endian: an offset of 0x1234 is stored as 34 12 and six zero bytes.
    for (int i = 0; i < 8; ++i) offset[i] = uint8_t(index_offset >> (8 * i));
    if (!pwrite_all(file.fd, version, 4, 4)) return err("write version: {}", sys_error(errno));
    if (!pwrite_all(file.fd, offset, 8, 8)) return err("write index_offset: {}", sys_error(errno));
    // Everything but the magic must reach the disk before the magic is written; otherwise a crash
    // could leave a valid magic in front of missing data.
    if (::fdatasync(file.fd) != 0) return err("sync: {}", sys_error(errno));
    if (!pwrite_all(file.fd, kCompanionMagic.data(), 4, 0)) return err("write magic: {}", sys_error(errno));
    if (::fsync(file.fd) != 0) return err("sync: {}", sys_error(errno));
    const int fd = file.fd;
    // Cleared before close so that the destructor does not close the same number again, even when
    // close reports an error.
    file.fd = -1;
    if (::close(fd) != 0) return err("sync: {}", sys_error(errno));
    if (::rename(file.path.c_str(), target.c_str()) != 0)
        return err("replace {}: {}", target.string(), sys_error(errno));
    file.keep = true;
    // Make the rename durable too; a failure here loses nothing already in place.
    if (int dfd = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    stats.path = target;
    return stats;
}

}  // namespace

int32_t clamp_companion_level(int32_t level) { return level < 2 ? 1 : level > 22 ? 22 : level; }

Result<ExportStats> write_companion_file(const fs::path& path, int32_t level, const ExportSource& source,
                                         const TreeConfig& config, const std::array<gto::Card, 3>& flop,
                                         const ExportMetadata& meta, const RiverJobRunner& runner) {
    remove_stale_partials(path);
    PartialFile file;
    const fs::path tmp = partial_path(path);
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file.fd < 0) return err("create {}: {}", path.string(), sys_error(errno));
    // Set only after open has succeeded, so a failed open leaves the destructor nothing to unlink.
    file.path = tmp;
    try {
        return write_into(file, path, level, source, config, flop, meta, runner);
    } catch (const std::exception& e) {
        // A fault outside the walk (encoding, allocation): nothing is kept.
        return err("norvik write: {}", e.what());
    }
}

bool is_complete_companion_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    uint8_t head[kCompanionHeaderLen];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    if (!std::equal(kCompanionMagic.begin(), kCompanionMagic.end(), head)) return false;
    uint32_t version = 0;
    uint64_t index = 0;
    for (int i = 0; i < 4; ++i) version |= uint32_t(head[4 + i]) << (8 * i);
    for (int i = 0; i < 8; ++i) index |= uint64_t(head[8 + i]) << (8 * i);
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec || version != kCompanionVersion || index < kCompanionHeaderLen || index >= size) return false;
    std::string tail(size_t(size - index), '\0');
    in.seekg(std::streamoff(index));
    if (!in.read(tail.data(), std::streamsize(tail.size()))) return false;
    // For a damaged frame the result is an error code, a huge size_t that does not equal the
    // tail's size. Extra bytes after the frame fail the same comparison.
    return ZSTD_findFrameCompressedSize(tail.data(), tail.size()) == tail.size();
}

}  // namespace norvik
