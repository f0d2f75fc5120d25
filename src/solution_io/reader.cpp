/*
 * Loads a native solution file into a LoadedSolution that has passed the structure check.
 * load_solution_file reads the fixed header and picks a route by version. Version 3 goes to
 * decode_v3_payload_form, which reopens the file and pulls records through an InputStream, either
 * FdStream or ZstdStream. The other route collects the payload in memory, unpacks it with
 * zstd_decompress_all if the flag says so, and decodes it in one go. Both routes end in
 * validate_loaded_solution. One budget value is passed down to limit decompression and decoded
 * records, and failures travel back as messages in a Result.
 */
#include "src/solution_io/reader.h"

#include "src/solution_io/header.h"
#include "src/solution_io/layout_v2.h"
#include "src/solution_io/validate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <cstring>

namespace norvik {

namespace {

std::string sys_error(int e) { return std::strerror(e); }

// Owns a file descriptor.
struct Fd {
    // -1 means there is nothing to close: the open failed, or load_solution_file already closed
    // the descriptor itself.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time, perhaps after its number had been
    // given to another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// read(2) with EINTR retried; nothing on failure (errno kept).
std::optional<size_t> read_fd(int fd, uint8_t* dst, size_t cap) {
    for (;;) {
        ssize_t n = ::read(fd, dst, cap);
        // 0 is the end of the file. A count below cap is normal, so a caller that needs more bytes
        // has to call again.
        if (n >= 0) return size_t(n);
        if (errno != EINTR) return std::nullopt;
    }
}

// Passes the file's bytes through unchanged. It only borrows the descriptor, so the Fd that owns
// it must outlive the stream.
class FdStream final : public InputStream {
public:
    explicit FdStream(int fd) : fd_(fd) {}
    std::optional<size_t> read_some(uint8_t* dst, size_t cap, std::string& why) override {
        auto n = read_fd(fd_, dst, cap);
        if (!n) why = sys_error(errno);
        return n;
    }

private:
    int fd_;
};

// A streaming decompressor over the file; ends cleanly only at the end of a frame.
class ZstdStream final : public InputStream {
public:
    // Borrows the descriptor but owns the zstd context, which is null if its allocation failed.
    // init_error must therefore be called, and come back empty, before the first read_some.
    ZstdStream(int fd, uint64_t budget)
        : fd_(fd), ds_(ZSTD_createDStream()), inbuf_(ZSTD_DStreamInSize()), left_(budget) {}
    ~ZstdStream() override { ZSTD_freeDStream(ds_); }
    ZstdStream(const ZstdStream&) = delete;
    ZstdStream& operator=(const ZstdStream&) = delete;

    // Empty when ready, else zstd's reason.
    std::string init_error() const {
        if (!ds_) return "cannot allocate a decompression context";
        size_t r = ZSTD_initDStream(ds_);
        return ZSTD_isError(r) ? ZSTD_getErrorName(r) : "";
    }

    std::optional<size_t> read_some(uint8_t* dst, size_t cap, std::string& why) override {
        for (;;) {
            if (in_.pos == in_.size && !file_eof_) {
                auto n = read_fd(fd_, inbuf_.data(), inbuf_.size());
                if (!n) {
                    why = sys_error(errno);
                    return std::nullopt;
                }
                // A read of 0 bytes marks the end of the file. Later rounds then hand zstd an
                // empty input, which still lets it flush output it holds back.
                file_eof_ = *n == 0;
                in_ = ZSTD_inBuffer{inbuf_.data(), *n, 0};
            }
            // Never more than the budget, whatever the stream's frames claim.
            if (left_ == 0) {
                why = "zstd: the data expands past the memory budget";
                return std::nullopt;
            }
            // The output room is the smaller of cap and the remaining budget: with cap 4096 and
            // 300 bytes left, zstd may write only 300.
            ZSTD_outBuffer out{dst, size_t(std::min<uint64_t>(cap, left_)), 0};
            size_t before = in_.pos;
            size_t ret = ZSTD_decompressStream(ds_, &out, &in_);
            if (ZSTD_isError(ret)) {
                why = fmt::format("zstd: {}", ZSTD_getErrorName(ret));
                return std::nullopt;
            }
            // zstd returns 0 once a frame is complete and flushed. A call that moved no bytes must
            // not change the flag: after a finished frame it returns a nonzero size hint, and a
            // clean end would look like a cut-off one.
            if (in_.pos != before || out.pos > 0) frame_done_ = ret == 0;
            left_ -= out.pos;
            if (out.pos > 0) return out.pos;
            // Reached only when the call gave no output. With the input used up and the file
            // ended, nothing more can come, so the last frame state decides between a clean end
            // and a truncated file.
            if (in_.pos == in_.size && file_eof_) {
                if (frame_done_) return size_t(0);
                why = "zstd: the compressed data ends inside a frame";
                return std::nullopt;
            }
        }
    }

private:
    int fd_;
    ZSTD_DStream* ds_;
    std::vector<uint8_t> inbuf_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool file_eof_ = false;
    bool frame_done_ = true;  // no frame started yet
    uint64_t left_;
};

constexpr size_t kPlainBuffer = 8192;
constexpr size_t kZstdBuffer = size_t(1) << 20;

}  // namespace

uint64_t solution_read_budget(const MemoryInfo& memory) {
    const auto free = memory.available_bytes();
    // With no figure from the system the result is 0.85 × 12 GiB, about 10.2 GiB.
    const double bytes = free ? double(*free) : 12.0 * 1073741824.0;
    return uint64_t(bytes * 0.85);
}

Result<std::vector<uint8_t>> zstd_decompress_all(std::span<const uint8_t> data, uint64_t budget) {
    std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), &ZSTD_freeDStream);
    if (!ds) return err_text("cannot allocate a decompression context");
    size_t r = ZSTD_initDStream(ds.get());
    if (ZSTD_isError(r)) return err_text(ZSTD_getErrorName(r));
    std::vector<uint8_t> out;
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // Starts true so that empty input gives an empty result instead of a truncation error.
    bool frame_done = true;
    const size_t chunk = ZSTD_DStreamOutSize();
    for (;;) {
        size_t old = out.size();
        if (old >= budget) return err("the data expands past the memory budget of {} bytes", budget);
        out.resize(old + chunk);
        ZSTD_outBuffer ob{out.data() + old, chunk, 0};
        size_t before = in.pos;
        size_t ret = ZSTD_decompressStream(ds.get(), &ob, &in);
        // Trims the buffer to the bytes really written, so that the next round appends without a
        // gap and the returned size is exact.
        out.resize(old + ob.pos);
        if (ZSTD_isError(ret)) return err_text(ZSTD_getErrorName(ret));
        if (in.pos != before || ob.pos > 0) frame_done = ret == 0;
        // A chunk that is not full shows that zstd had nothing left to flush. If it is full, more
        // output may be waiting even with all input taken, so another round runs. Input left after
        // a finished frame also keeps the loop going, which decodes joined frames.
        if (in.pos == in.size && ob.pos < chunk) {
            if (!frame_done) return err_text("the compressed data ends inside a frame");
            return out;
        }
    }
}

Result<LoadedSolution> decode_v3_payload_form(const std::filesystem::path& path, uint8_t flag, MetaForm form,
                                              uint64_t* progress, uint64_t budget) {
    if (progress) *progress = 0;
    // Each call opens the file anew, so a second attempt with the other form starts at the same
    // place however far the first one read.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return err("open {}: {}", path.string(), sys_error(errno));
    if (::lseek(f.fd, off_t(NRX_HEADER_LEN), SEEK_SET) < 0) return err("seek past header: {}", sys_error(errno));

    FdStream plain(f.fd);
    std::optional<ZstdStream> zstd;
    InputStream* in = &plain;
    size_t buffer = kPlainBuffer;
    if (flag == NRX_FLAG_ZSTD) {
        // Built inside the optional declared above, because `in` points to it and must stay valid
        // until the probe after decoding.
        zstd.emplace(f.fd, budget);
        if (auto why = zstd->init_error(); !why.empty()) return err("zstd stream init: {}", why);
        in = &*zstd;
        buffer = kZstdBuffer;
    } else if (flag != NRX_FLAG_PLAIN) {
        return err("unknown compression flag {}", flag);
    }

    StreamReader reader(*in, buffer);
    reader.set_budget(budget);
    SolutionMeta meta;
    SerializableSolverV3 solver;
    bool decoded = decode_v3_records(reader, form, meta, solver);
    // Stored before the result is tested, since load_solution_file compares the counts of failed
    // attempts.
    if (progress) *progress = reader.consumed();
    if (!decoded) return err("decode: {}", reader.error_text());
    std::string why;
    // Decoding stops after the last field, so leftover bytes show up only here. Records that
    // decoded but do not end with the payload were read with the wrong layout.
    switch (reader.probe_one_more(why)) {
        case StreamReader::Probe::Error: return err("post-decode read probe: {}", why);
        case StreamReader::Probe::Byte: return err_text("payload has trailing bytes (layout mismatch)");
        case StreamReader::Probe::Eof: break;
    }
    return loaded_from_v3(std::move(meta), std::move(solver));
}

namespace {

// The companion export (.norvik) shares the magic and has version 2, but its bytes 8..15
// are an index offset and a zstd frame starts at byte 16 and at that offset: read as a
// solution, byte 8 would pass for a compression flag and the rest decode as garbage.
bool is_companion_export(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 20) return false;
    uint8_t head[20];
    // pread leaves the file position alone, so the version-2 read in load_solution_file still
    // continues right after the header.
    if (::pread(fd, head, sizeof head, 0) != ssize_t(sizeof head)) return false;
    static constexpr uint8_t kZstd[4] = {0x28, 0xB5, 0x2F, 0xFD};
    if (std::memcmp(head + 16, kZstd, 4) != 0) return false;
    uint64_t index = 0;
    // Little-endian: bytes 00 01 followed by six zeros give 256.
    for (int i = 0; i < 8; ++i) index |= uint64_t(head[8 + i]) << (8 * i);
    if (index < 16 || index + 4 > uint64_t(info.st_size)) return false;
    uint8_t at_index[4];
    return ::pread(fd, at_index, 4, off_t(index)) == 4 && std::memcmp(at_index, kZstd, 4) == 0;
}

}  // namespace

Result<LoadedSolution> load_solution_file(const std::filesystem::path& path, uint32_t* version_out, uint64_t budget) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return err("open {}: {}", path.string(), sys_error(errno));
    std::array<uint8_t, NRX_HEADER_LEN> head{};
    size_t got = 0;
    // read may return fewer bytes than asked for, so the loop goes on until the header is full; a
    // file that ends earlier is refused.
    while (got < head.size()) {
        auto n = read_fd(f.fd, head.data() + got, head.size() - got);
        if (!n) return err("read header: {}", sys_error(errno));
        if (*n == 0) return err_text("read header: unexpected end of file");
        got += *n;
    }
    auto header = check_nrx_header(head);
    if (!header) return Error{header.error()};
    // Set before the payload is touched, so the caller learns the version even when decoding fails
    // later.
    if (version_out) *version_out = header->version;
    if (header->version == 2 && is_companion_export(f.fd))
        return err_text("this is a .norvik companion export, not a solution file: open the .nrx solution it was "
                        "exported from");

    LoadedSolution loaded;
    if (header->version == 3) {
        ::close(f.fd);
        // Keeps the destructor from closing the number again, when it may already belong to
        // another open file.
        f.fd = -1;
        // A count stays 0 if its attempt fails before decoding starts. With 500 against 40 the
        // first error is reported; equal counts report the second.
        uint64_t first_progress = 0, second_progress = 0;
        auto first = decode_v3_payload_form(path, header->flag, MetaForm::Current, &first_progress, budget);
        if (first) {
            loaded = std::move(first).value();
        } else {
            auto second = decode_v3_payload_form(path, header->flag, MetaForm::Older099, &second_progress, budget);
            if (!second) {
                // Both layouts failed. The one that decoded further is the file's layout, so
                // its error names the real damage (the other fails on misread bytes early on).
                const auto& why = first_progress > second_progress ? first.error() : second.error();
                return err_text(payload_decode_v3_message(why));
            }
            loaded = std::move(second).value();
        }
    } else {
        std::vector<uint8_t> raw;
        struct stat info {};
        // Sized to take the payload in one read: a 1009-byte file with a 9-byte header gives a
        // step of 1001. The loop still runs until a read returns 0, since a read may come back
        // short. Without a usable size the step is 64 KiB.
        size_t step = ::fstat(f.fd, &info) == 0 && info.st_size > off_t(NRX_HEADER_LEN)
                          ? size_t(info.st_size) - NRX_HEADER_LEN + 1
                          : size_t(1) << 16;
        for (;;) {
            size_t old = raw.size();
            raw.resize(old + step);
            auto n = read_fd(f.fd, raw.data() + old, raw.size() - old);
            if (!n) return err("read payload: {}", sys_error(errno));
            raw.resize(old + *n);
            if (*n == 0) break;
        }
        std::vector<uint8_t> payload;
        if (header->flag == NRX_FLAG_PLAIN) {
            payload = std::move(raw);
        } else if (header->flag == NRX_FLAG_ZSTD) {
            auto d = zstd_decompress_all(raw, budget);
            if (!d) return err("zstd decode: {}", d.error());
            payload = std::move(d).value();
        } else {
            return err("unknown compression flag {}", header->flag);
        }
        // The whole payload is already held: the decoded records get what is left of the budget.
        auto decoded = decode_v2_payload(payload, budget > payload.size() ? budget - payload.size() : 0);
        if (!decoded) return err_text(payload_decode_v2_message(decoded.error()));
        auto [meta, solver] = std::move(decoded).value();
        loaded = loaded_from_v2(std::move(meta), std::move(solver));
    }
    if (auto st = validate_loaded_solution(loaded, header->version); !st) {
        return err("damaged solution file: {}", st.error());
    }
    return loaded;
}

}  // namespace norvik
