/*
 * Streams an encoded payload through a chain of stages: PayloadWriter feeds Compressor, which
 * feeds FileBuffer, which feeds the sink of the atomic file writer. write_nrx_file builds the
 * chain and drains it from the top down, because each stage can still hold bytes that the next has
 * not seen. The stages report plain success or failure, so the cause is worked out afterwards from
 * the zstd error text and a few captured locals. write_solution_records and write_solution_file
 * differ in the encode callback they supply, and the second first quantises the strategy rows in
 * parallel.
 */
#include "src/solution_io/writer.h"

#include "common/fs.h"
#include "common/log.h"
#include "gto-engine/src/cfr/solver.h"
#include "src/solution_io/engine_tree.h"
#include "src/solution_io/header.h"
#include "src/solution_io/layout_v3.h"
#include "src/solution_io/strategy_rows.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <zstd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

namespace norvik {

namespace {

// Sizes both the file buffer below the compressor and the payload writer's buffer above it.
constexpr size_t kBufferBytes = size_t(1) << 20;
// Space for the output of one compress call. Output that does not fit is fetched by further turns
// of the loop in Compressor::run.
constexpr size_t kCompressorOut = 32768;
constexpr int kZstdLevel = 3;

// 0 means no override, in which case write_nrx_file asks the system for the processor count.
std::atomic<unsigned> g_reported_override{0};

// The buffered file writer under the compressor: collects compressed bytes (after the
// header) and hands them to the atomic file sink 1 MiB at a time.
class FileBuffer {
public:
    // The full capacity is reserved once and append stops at that size, so the vector does not
    // reallocate while the file is written. The sink is kept by reference and must outlive this
    // object.
    explicit FileBuffer(const ByteSink& sink) : sink_(sink) { buf_.reserve(kBufferBytes); }
    // Flushes when the buffer is full and more bytes arrive, not at the moment it fills. With
    // 1,048,000 bytes held, 1,000 more are split: 576 fill the buffer, it is flushed, and 424
    // start the next one. The tail stays here until the caller flushes.
    bool append(const uint8_t* p, size_t n) {
        while (n > 0) {
            if (buf_.size() == kBufferBytes && !flush()) return false;
            size_t take = std::min(n, kBufferBytes - buf_.size());
            buf_.insert(buf_.end(), p, p + take);
            p += take;
            n -= take;
        }
        return true;
    }
    bool flush() {
        if (buf_.empty()) return true;
        bool ok = sink_(buf_.data(), buf_.size());
        buf_.clear();
        if (!ok) sink_failed = true;
        return ok;
    }
    bool sink_failed = false;

private:
    const ByteSink& sink_;
    std::vector<uint8_t> buf_;
};

// The compressor as a byte sink for the payload writer.
class Compressor final : public ByteOut {
public:
    // The context is borrowed. write_nrx_file owns it in a unique_ptr declared earlier, so it is
    // freed after this object is gone.
    Compressor(ZSTD_CCtx* cctx, FileBuffer& file) : cctx_(cctx), file_(file), out_(kCompressorOut) {}

    bool write(const uint8_t* data, size_t len) override { return run(data, len, ZSTD_e_continue); }
    bool finish() { return run(nullptr, 0, ZSTD_e_end); }

    uint64_t compressed = 0;
    std::string zstd_error;  // set when zstd itself failed (else the file sink did)

private:
    // Returns false for two different causes: zstd failed, which sets zstd_error, or the file
    // buffer refused bytes, which leaves it empty. Callers tell them apart by that string.
    bool run(const uint8_t* data, size_t len, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data, len, 0};
        for (;;) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
            if (ZSTD_isError(left)) {
                zstd_error = ZSTD_getErrorName(left);
                return false;
            }
            if (out.pos > 0) {
                if (!file_.append(out_.data(), out.pos)) return false;
                compressed += out.pos;
            }
            // While continuing, the call is done once the input is consumed, even if zstd still
            // holds data internally. At the end the return value is the amount left to flush, so
            // the loop runs until it is 0 and the frame is complete.
            bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (done) return true;
        }
    }
    ZSTD_CCtx* cctx_;
    FileBuffer& file_;
    std::vector<uint8_t> out_;
};

// fs.h reports "write {path}: {reason}"; the reason alone goes into our own messages.
std::string reason_of(const std::string& fs_error, const std::filesystem::path& path) {
    // The prefix is matched at the very start only: "write a.nrx: disk full" becomes "disk full",
    // and text of another shape is returned unchanged.
    std::string prefix = "write " + path.string() + ": ";
    return fs_error.rfind(prefix, 0) == 0 ? fs_error.substr(prefix.size()) : fs_error;
}

}  // namespace

unsigned zstd_worker_count(unsigned reported) {
    // The system may report 0 when it cannot tell the count. So 0 gives 4, 8 gives 8 and 32 gives
    // 16.
    if (reported == 0) return 4;
    return reported > 16 ? 16 : reported;
}

void set_reported_processors_for_tests(unsigned count) { g_reported_override.store(count); }

Result<NrxWriteStats> write_nrx_file(const std::filesystem::path& path,
                                     const std::function<void(PayloadWriter&)>& encode) {
    auto parent = path.parent_path();
    // A bare file name has an empty parent path, and there is no folder to create for it.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return err("create dir {}: {}", parent.string(), ec.message());
    }

    NrxWriteStats stats;
    unsigned reported = g_reported_override.load();
    if (reported == 0) reported = std::thread::hardware_concurrency();
    stats.zstd_threads = zstd_worker_count(reported);

    // Stays false if the file writer fails before calling the producer, which is how a file that
    // could not be created is recognised below.
    bool produce_started = false;
    std::optional<std::string> own_error;  // our message, when a step failed
    bool sink_failure = false;             // the step failed because the file sink did
    std::string sink_step;                 // which message a sink failure becomes

    Status st = write_file_atomic_stream(path, [&](const ByteSink& sink) -> Status {
        produce_started = true;
        // Keeps a copy of the message besides returning it, so that the code after the write can
        // tell its own errors from those of the file layer.
        auto fail = [&](std::string msg) -> Status {
            own_error = msg;
            return err_text(std::move(msg));
        };
        FileBuffer file(sink);
        auto head = encode_nrx_header(NRX_VERSION, NRX_FLAG_ZSTD);
        // The header goes straight to the file buffer, uncompressed and outside the compressed
        // count. It is far smaller than the empty buffer, so this call cannot reach the sink.
        file.append(head.data(), head.size());

        std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
        if (!cctx) return fail("zstd init: cannot allocate a compression context");
        size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
        if (ZSTD_isError(r)) return fail(fmt::format("zstd init: {}", ZSTD_getErrorName(r)));
        // zstd rejects a non-zero worker count when the library was built without multithreading,
        // so this setting can fail even though the level was accepted.
        r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, int(stats.zstd_threads));
        if (ZSTD_isError(r)) return fail(fmt::format("zstd threads: {}", ZSTD_getErrorName(r)));

        Compressor comp(cctx.get(), file);
        PayloadWriter w(&comp, kBufferBytes);
        // The callback returns nothing; a write that failed inside it is remembered by the writer
        // and asked for through failed().
        encode(w);
        stats.payload_bytes = w.bytes_written();
        if (w.failed()) {
            // Failed while the buffer spilled during encoding.
            if (!comp.zstd_error.empty()) return fail(payload_encode_message(comp.zstd_error));
            sink_failure = true;
            sink_step = "encode";
            return fail(fmt::format("write failed after {} payload bytes", w.bytes_delivered()));
        }
        if (!w.flush()) {
            if (!comp.zstd_error.empty()) return fail(fmt::format("write payload: {}", comp.zstd_error));
            sink_failure = true;
            sink_step = "write";
            return fail("write payload");
        }
        if (!comp.finish()) {
            if (!comp.zstd_error.empty()) return fail(fmt::format("zstd finish: {}", comp.zstd_error));
            sink_failure = true;
            sink_step = "write";
            return fail("write payload");
        }
        // Finishing the frame pushed its last bytes into the file buffer, so this flush must come
        // last or the tail of the file would be lost.
        if (!file.flush()) {
            sink_failure = true;
            sink_step = "write";
            return fail("write payload");
        }
        stats.compressed_bytes = comp.compressed;
        return {};
    });
    if (st.ok()) return stats;

    // The file layer's text repeats the path and the word write; the messages below carry their
    // own lead, so the bare reason is used.
    std::string reason = reason_of(st.error(), path);
    if (!produce_started) return err("create file {}: {}", path.string(), reason);
    if (sink_failure) {
        if (sink_step == "encode") {
            return err_text(payload_encode_message(fmt::format("{}: {}", *own_error, reason)));
        }
        return err("write payload: {}", reason);
    }
    // Here our own step failed without the sink being at fault, so its message already names the
    // step and needs no further lead.
    if (own_error && reason == *own_error) return err_text(*own_error);
    // Every byte was produced, but flushing, closing or renaming the file failed.
    return err("write payload: {}", reason);
}

Result<NrxWriteStats> write_solution_records(const std::filesystem::path& path, const SolutionMeta& meta,
                                             const SerializableSolverV3& solver) {
    return write_nrx_file(path, [&](PayloadWriter& w) { encode_v3_payload(w, meta, solver); });
}

namespace {

// A megabyte count as the shortest decimal that reads back exactly, without exponent.
std::string mb_text(uint64_t bytes) {
    // The default format switches to an exponent for small values: 50 bytes are 0.00005 MB and
    // print as 5e-05. The loop then adds decimals until the text reads back as the same number,
    // here "0.00005".
    double v = double(bytes) / 1'000'000.0;
    std::string t = fmt::format("{}", v);
    if (t.find('e') == std::string::npos) return t;
    for (int prec = 1; prec <= 30; ++prec) {
        std::string f = fmt::format("{:.{}f}", v, prec);
        if (std::stod(f) == v) return f;
    }
    return t;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::string save_log_line(const std::filesystem::path& path, float quantize_secs, float encode_secs,
                          const NrxWriteStats& stats) {
    return fmt::format("[save] {}: quantize {:.1f}s, encode+compress+write {:.1f}s ({} MB -> {} MB, {} zstd threads)",
                       path.string(), quantize_secs, encode_secs, mb_text(stats.payload_bytes),
                       mb_text(stats.compressed_bytes), stats.zstd_threads);
}

Status write_solution_file(const gto::Solver& solver, const SolutionMeta& meta, const std::filesystem::path& path) {
    auto t0 = std::chrono::steady_clock::now();
    const size_t n = solver.strategy_sum.node_count();
    // Sized before the loop starts, so the outer vector does not move while the workers fill their
    // slots.
    std::vector<std::vector<uint8_t>> rows(n);
    // Each index writes only its own slot, so the result is the same for any split.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) rows[i] = encode_solution_node(solver, i);
    });
    if (rows.size() != n) panic("write_solution_file: {} rows for {} nodes", rows.size(), n);
    const float quantize = float(seconds_since(t0));

    auto t1 = std::chrono::steady_clock::now();
    // The order of these calls is the layout of the payload, so a reader has to take the fields in
    // the same order.
    auto stats = write_nrx_file(path, [&](PayloadWriter& w) {
        encode_meta(w, meta, MetaForm::Current);
        encode_engine_tree(w, solver.tree);
        w.write_byte_list(solver.board);
        encode_combos(w, solver.oop);
        encode_combos(w, solver.ip);
        encode_byte_rows(w, rows);
        w.write_varint(solver.iteration);
    });
    if (!stats) return Error{stats.error()};
    // Reached on success only; a failed save returns its message without a log line. The second
    // time covers encoding, compression and the file's final replacement.
    write_log_line(save_log_line(path, quantize, float(seconds_since(t1)), *stats));
    return {};
}

}  // namespace norvik
