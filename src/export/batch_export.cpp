/*
 * Exports a folder of spots by running one child process per spot, gated by memory.
 * start_batch_export detaches a run thread and hands back a handle; that thread lists the spots,
 * fixes the worker count and runs a pool over export_one_spot, then a second pool over the spots
 * put off for lack of memory. The workers share a BatchRunState, whose fields such as total,
 * threads_per_child and started_at must be set before the first pool starts. Results travel back
 * as events, which drain_batch_events collapses to the latest one for the starter.
 */
#include "src/export/batch_export.h"

#include "common/alloc.h"
#include "common/json.h"
#include "common/log.h"
#include "common/platform/child_process.h"
#include "common/text.h"
#include "src/export/export_entry.h"
#include "src/shell/cli.h"

#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

namespace norvik {

namespace fs = std::filesystem;

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// When the system gives no figure, 12 GiB is assumed, which batch_worker_count turns into a single
// worker.
double free_gib(const BatchExportEnv& env) {
    auto b = env.mem().available_bytes();
    return b ? double(*b) / kGiB : 12.0;
}

// Gives "?" for a name that is not valid UTF-8, so the names put into progress events are always
// valid text.
std::string display_name(const fs::path& spot) {
    const std::string name = spot.filename().string();
    return json::valid_utf8(name) ? name : "?";
}

// Resident memory of this process (the working set), in bytes; 0 when unknown.
uint64_t resident_bytes() {
    // The first two fields of statm are total and resident size, both counted in pages, hence the
    // multiplication by the page size below.
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

std::string exit_text(const std::optional<int>& code) { return code ? fmt::format("Some({})", *code) : "None"; }

// Runs the child for one admitted spot; the river-tree count or the failure's message.
Result<uint64_t> run_spot_child(BatchRunState& state, const fs::path& spot) {
    fs::path exe;
    if (state.env.executable) {
        exe = *state.env.executable;
    } else {
        // Without an override the child is this same program, so both sides agree on the option
        // names and on the REEXPORT_OK line.
        auto self = current_executable();
        if (!self.ok()) return err("current_exe: {}", self.error());
        exe = *self;
    }
    const std::vector<std::string> args{exe.string(),
                                        "--reexport-norvik",
                                        spot.string(),
                                        state.out_dir.string(),
                                        "--zstd",
                                        std::to_string(state.zstd_level),
                                        "--export-format",
                                        state.format == ExportFormat::Norvik ? "norvik" : "json"};
    // The marker keeps the child from emptying the log it shares with this process.
    auto child = run_child(exe, args,
                           {fmt::format("NORVIK_EXPORT_THREADS={}", state.threads_per_child), "NORVIK_EXPORT_CHILD=1"});
    if (!child.ok()) return err("spawn child: {}", child.error());
    // exit_code is optional, and an empty one also compares unequal to 0. A child that ended
    // without an exit code therefore counts as failed and is reported as "None".
    if (child->exit_code != 0)
        return err("child export failed (exit {}) — see the adjacent [reexport] log line for the reason",
                   exit_text(child->exit_code));
    auto trees = parse_reexport_ok(child->out);
    // Exit 0 without the line is a child that did not finish its export.
    if (!trees) return err_text("child export failed (exit Some(0)): no REEXPORT_OK line");
    return *trees;
}

// Accepts digits with an optional "+" and outer blanks: " +12 " gives 12, while "-1", "" and "12x"
// give nothing.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, so v cannot pass max or wrap. With max 4294967295 and v
        // 429496729, a next digit 5 is accepted because (max - 5) / 10 is 429496729; a 6 gives
        // 429496728 and is refused.
        if (v > (max - uint64_t(c - '0')) / 10) return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

}  // namespace

const MemoryInfo& BatchExportEnv::mem() const { return memory ? *memory : system_memory(); }

void BatchExportEnv::pause(std::chrono::milliseconds d) const {
    if (sleep) sleep(d);
    else std::this_thread::sleep_for(d);
}

void BatchRunState::progress(std::string current) {
    // A state without a sender is allowed: the export then runs the same way but reports no
    // progress.
    if (!events) return;
    BatchProgress p;
    p.current = std::move(current);
    p.done = done.load();
    p.failed = failed.load();
    p.processed = uint64_t(p.done) + p.failed;
    p.total = total;
    p.river_trees = river_trees.load();
    p.elapsed_secs = std::chrono::duration<float>(env.time() - started_at).count();
    events->send(std::move(p));
}

uint64_t ram_wait_timeout_secs() {
    const char* v = std::getenv("NORVIK_EXPORT_RAM_TIMEOUT_SECS");
    if (!v) return 600;
    // A value that is empty, not a number or too large falls back to 600. Zero is accepted and
    // means no waiting: a spot that is not admitted at once is deferred or failed.
    return parse_unsigned(v, std::numeric_limits<uint64_t>::max()).value_or(600);
}

// The header is 9 bytes: the magic, a 4-byte version and the compression flag at offset 8. A
// compressed payload is decoded from start to end just to count its bytes, so this can take a
// while on a large spot, but memory use stays at two 1 MiB buffers plus the decoder.
Result<uint64_t> probe_payload_size(const fs::path& spot) {
    const int fd = ::open(spot.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err("open {}: {}", spot.string(), std::strerror(errno));
    // Closes the descriptor on each return below, including the error returns.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return err("stat {}: {}", spot.string(), std::strerror(errno));
    uint8_t head[9];
    size_t got = 0;
    // read may deliver fewer bytes than asked for or be interrupted by a signal, so the loop goes
    // on until all 9 are there.
    while (got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err("read header: {}", std::strerror(errno));
        if (n == 0) return err_text("read header: unexpected end of file");
        got += size_t(n);
    }
    if (std::memcmp(head, "NRXV", 4) != 0) return err_text("not an NRX solution file");
    // Uncompressed payloads need no reading: the size is the file size less the header. The
    // comparison keeps the unsigned subtraction from wrapping.
    if (head[8] == 0) return info.st_size > 9 ? uint64_t(info.st_size) - 9 : 0;
    if (head[8] != 1) return err("unknown compression flag {}", head[8]);
    ZSTD_DStream* ds = ZSTD_createDStream();
    if (!ds) return err("zstd stream init: {}", "out of memory");
    struct Free {
        ZSTD_DStream* d;
        ~Free() { ZSTD_freeDStream(d); }
    } free_ds{ds};
    if (const size_t r = ZSTD_initDStream(ds); ZSTD_isError(r)) return err("zstd stream init: {}", ZSTD_getErrorName(r));
    std::vector<uint8_t> in(1 << 20), out(1 << 20);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, in.data(), in.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err("zstd count: {}", std::strerror(errno));
        if (n == 0) break;
        ZSTD_inBuffer ib{in.data(), size_t(n), 0};
        // One input block can expand to far more than the output buffer holds, so the decoder is
        // called until the block is used up. The decoded bytes are overwritten each time; only
        // their number matters.
        while (ib.pos < ib.size) {
            ZSTD_outBuffer ob{out.data(), out.size(), 0};
            const size_t r = ZSTD_decompressStream(ds, &ob, &ib);
            if (ZSTD_isError(r)) return err("zstd count: {}", ZSTD_getErrorName(r));
            total += ob.pos;
        }
    }
    // Data still held inside the decoder.
    for (;;) {
        ZSTD_inBuffer ib{nullptr, 0, 0};
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        const size_t r = ZSTD_decompressStream(ds, &ob, &ib);
        if (ZSTD_isError(r)) return err("zstd count: {}", ZSTD_getErrorName(r));
        total += ob.pos;
        if (ob.pos == 0) break;
    }
    return total;
}

// Examples: a 4 GiB payload needs 4 × 1.5 + 1.5 = 7.5 GiB in version 3 but 4 × 5 + 1.5 = 21.5 GiB
// in version 2. A 0.5 GiB payload in version 3 comes to 2.25 and is raised to 3.
double spot_memory_need_gib(const fs::path& spot, std::string* probe_error) {
    auto payload = probe_payload_size(spot);
    if (!payload.ok()) {
        if (probe_error) *probe_error = payload.error();
        return 10.0;
    }
    double factor = 5.0;
    // The probe returns only a size, so the file is opened again for the version. If this read
    // fails, the larger factor stays in force and the estimate errs on the high side.
    std::ifstream in(spot, std::ios::binary);
    uint8_t head[9];
    if (in.read(reinterpret_cast<char*>(head), 9) && std::memcmp(head, "NRXV", 4) == 0) {
        // The version is little-endian and is put together byte by byte, so the result does not
        // depend on the host's byte order.
        const uint32_t version = uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 |
                                 uint32_t(head[7]) << 24;
        if (version >= 3) factor = 1.5;
    }
    return std::max(3.0, double(*payload) / kGiB * factor + 1.5);
}

unsigned batch_worker_count(double free) {
    // 20 GiB free gives 2.5 and so 2 workers; 5 GiB still gives 1, and 100 GiB is capped at 8.
    const double w = std::floor(free * 0.125);
    return w < 1.0 ? 1u : w > 8.0 ? 8u : unsigned(w);
}

uint64_t batch_threads_per_child(unsigned processors, unsigned workers) {
    // An unknown processor count is taken as 16. With 16 processors, 3 workers get 5 threads per
    // child; 8 processors and 4 workers would give 2, which is raised to 4.
    if (processors == 0) processors = 16;
    const uint64_t per = workers == 0 ? 0 : processors / workers;
    return std::max<uint64_t>(per, 4);
}

// Other output around the line is skipped, a trailing carriage return is dropped, and a last line
// without a newline still counts. If the prefix is there but the number cannot be read, the result
// is 0 rather than nothing, so the caller still sees a success.
std::optional<uint64_t> parse_reexport_ok(std::string_view out) {
    constexpr std::string_view prefix = "REEXPORT_OK river_trees=";
    while (!out.empty()) {
        const size_t end = out.find('\n');
        std::string_view line = out.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, prefix.size()) == prefix)
            return parse_unsigned(line.substr(prefix.size()), 0xFFFFFFFFull).value_or(0);
        if (end == std::string_view::npos) break;
        out.remove_prefix(end + 1);
    }
    return std::nullopt;
}

namespace {

template <typename... Args>
void spot_failed(const BatchRunState& state, fmt::format_string<Args...> pattern, Args&&... args) {
    // Formatted once, then written to one of two places: the report output in the headless mode,
    // the log otherwise.
    const std::string text = fmt::format(pattern, std::forward<Args>(args)...);
    if (state.env.terminal)
        write_report_line(text);
    else
        write_log_line(text);
}

}  // namespace

void export_one_spot(BatchRunState& state, const fs::path& spot, bool retry) {
    // A spot passed over because of a cancel changes neither counter, so after a cancel done plus
    // failed can stay below total.
    if (state.cancel->load()) return;
    const std::string name = display_name(spot);
    // Sent before the probe, which may have to decode the whole payload, so that the starter sees
    // the new name at once.
    state.progress(name);

    std::string probe_error;
    const double need = spot_memory_need_gib(spot, &probe_error);
    if (!probe_error.empty())
        log_line("[batch-export] {}: payload size probe failed ({}); using the {:.0f} GiB fallback requirement", name,
                 probe_error, 10.0);
    const auto total_bytes = state.env.mem().total_bytes();
    const double total = total_bytes ? double(*total_bytes) / kGiB : std::numeric_limits<double>::infinity();
    // Waiting cannot help a spot that is too big for the machine, so it fails here instead of
    // being deferred. 2 GiB are kept back: with 16 GiB in total, a need above 14 is refused. An
    // unknown total counts as infinite and never refuses.
    if (need > total - 2.0) {
        ++state.failed;
        spot_failed(state,
                    "[batch-export] FAILED {}: skipped: this spot needs an estimated {:.1f} GiB of RAM to export and "
                    "the machine has {:.0f} GiB total. It cannot be exported here",
                    name, need, total);
        return;
    }
    uint64_t limit = ram_wait_timeout_secs();
    // Once a spot has waited in vain, later spots of the first pass wait at most 120 s, until some
    // spot is admitted and clears memory_short. The retry pass keeps the full limit.
    if (!retry && state.memory_short.load()) limit = std::min<uint64_t>(limit, 120);

    // Admission: free memory less what running children were admitted with.
    auto admit = [&](double& free) {
        // The check and the reservation share one lock, so two workers cannot both claim the same
        // free memory. With 20 GiB free and two spots needing 12, the first reserves 12 and the
        // second sees 8 and waits.
        std::lock_guard lk(state.reserve_mu);
        free = free_gib(state.env);
        if (need > free - state.reserved_gib) return false;
        state.reserved_gib += need;
        return true;
    };
    double free = 0.0;
    if (!admit(free)) {
        const double shown_free = std::max(0.0, free - state.reserved_gib);
        log_line("[batch-export] {}: pausing — {:.1f} GiB free RAM, this spot needs {:.1f} before loading", name,
                 shown_free, need);
        const auto wait_start = state.env.time();
        auto last_log = wait_start;
        if (state.cancel->load()) return;
        auto secs_since = [&](BatchClock::time_point t) {
            return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(state.env.time() - t).count());
        };
        bool admitted = false;
        double seen = shown_free;
        // The limit is tested only between pauses, so a wait can overrun it: with a limit of 7 s,
        // memory is checked after 5 s and again after 10 s.
        while (secs_since(wait_start) < limit) {
            state.progress(fmt::format("{} — waiting for free RAM ({:.1f} / {:.1f} GiB)", name, seen, need));
            state.env.pause(std::chrono::seconds(5));
            if (admit(free)) {
                admitted = true;
                log_line("[batch-export] {}: resuming — {:.1f} GiB free RAM after {}s wait (needed {:.1f})", name,
                         free, secs_since(wait_start), need);
                break;
            }
            seen = std::max(0.0, free - state.reserved_gib);
            if (secs_since(last_log) > 59) {
                log_line("[batch-export] {}: still waiting — {:.1f} GiB free RAM (need {:.1f})", name, seen, need);
                last_log = state.env.time();
            }
            // Nothing has been reserved at this point, so a cancelled wait can return without
            // giving memory back.
            if (state.cancel->load()) return;
        }
        if (!admitted) {
            // Minutes are whole, rounded down: 90 shows as "90 s", 150 as "2 min".
            const std::string waited = limit < 120 ? fmt::format("{} s", limit) : fmt::format("{} min", limit / 60);
            const std::string message =
                fmt::format("only {:.1f} GiB RAM free after waiting {} (this spot needs {:.1f})", seen, waited, need);
            if (retry) {
                ++state.failed;
                spot_failed(state,
                            "[batch-export] FAILED {}: {}. Free some memory and export again — resume will pick this "
                            "spot up",
                            name, message);
            } else {
                // A deferred spot counts as neither done nor failed yet; the second pass decides.
                // There retry is true, so a spot is deferred at most once and the run comes to an
                // end.
                state.memory_short.store(true);
                {
                    std::lock_guard lk(state.deferred_mu);
                    state.deferred.push_back(spot);
                }
                log_line("[batch-export] {}: deferred — {}; retrying at the end of this run", name, message);
            }
            return;
        }
    }
    state.memory_short.store(false);
    // Blocks until the child has ended. The reservation is held for that whole time and returned
    // below whether the export worked or not.
    auto trees = run_spot_child(state, spot);
    {
        std::lock_guard lk(state.reserve_mu);
        // Clamped because adding and subtracting doubles can leave a tiny negative remainder.
        state.reserved_gib = std::max(0.0, state.reserved_gib - need);
    }
    if (trees.ok()) {
        state.river_trees += *trees;
        ++state.done;
    } else {
        ++state.failed;
        spot_failed(state, "[batch-export] FAILED {}: {}", name, trees.error());
    }
    release_free_memory();
    state.progress(name);
}

namespace {

// Runs `body(spot)` for every spot on `workers` named threads taking spots in list order.
void run_pool(unsigned workers, const std::vector<fs::path>& spots, const std::function<void(const fs::path&)>& body) {
    // Shared by reference with the threads, which is sound because they are all joined before this
    // function returns.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i)
        threads.emplace_back([&, i] {
            name_current_thread(fmt::format("batch-export-{}", i).c_str());
            // fetch_add hands each index to exactly one thread. A thread that draws an index past
            // the end stops, so surplus workers end at once when there are fewer spots than
            // threads.
            for (size_t k; (k = next.fetch_add(1)) < spots.size();) body(spots[k]);
        });
    for (auto& t : threads) t.join();
}

// Each normal return sends one closing event, BatchFailed for a folder that cannot be read or
// created and BatchFinished otherwise. A cancelled run also ends with BatchFinished, carrying the
// counts reached so far.
void run_batch_export(std::shared_ptr<BatchRunState> state, fs::path in_dir, bool skip_existing,
                      Channel<std::monostate>::Receiver cancel_rx) {
    auto& events = *state->events;
    std::error_code ec;
    fs::directory_iterator it(in_dir, ec);
    if (ec) {
        events.send(BatchFailed{fmt::format("Read input folder: {}", ec.message())});
        return;
    }
    std::vector<fs::path> spots;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string ext = it->path().extension().string();
        // The extension must match exactly, lower case included, and files whose names are not
        // valid UTF-8 are left out without being counted.
        if (ext == ".nrx" && json::valid_utf8(it->path().filename().string())) spots.push_back(it->path());
    }
    // Directory order is unspecified. Sorting makes the order of work repeatable, and with it
    // which of two clashing names wins the claim below.
    std::sort(spots.begin(), spots.end());

    uint32_t skipped = 0;
    const bool companion = state->format == ExportFormat::Norvik;
    if (skip_existing) {
        std::vector<fs::path> todo;
        for (auto& s : spots) {
            if (is_already_exported(state->out_dir, s, companion)) ++skipped;
            else todo.push_back(std::move(s));
        }
        spots = std::move(todo);
        if (skipped > 0)
            log_line("[batch-export] resume: skipping {} already-exported, {} to do", skipped, spots.size());
    }
    // Skipped spots are not part of the total, but those that lose their name claim below are, and
    // they count as failed. In an uncancelled run done plus failed therefore reaches total.
    state->total = spots.size();
    if (spots.empty()) {
        events.send(BatchFinished{0, 0, 0, skipped, 0.0f});
        return;
    }
    fs::create_directories(state->out_dir, ec);
    if (ec) {
        events.send(BatchFailed{fmt::format("Create output folder: {}", ec.message())});
        return;
    }
    // Two spots whose names differ only in case would write one file: the later one fails.
    ExportNameClaims names;
    std::vector<fs::path> claimed;
    for (auto& s : spots) {
        if (auto st = names.claim(s); !st) {
            ++state->failed;
            spot_failed(*state, "[batch-export] FAILED {}: {}", display_name(s), st.error());
        } else {
            claimed.push_back(std::move(s));
        }
    }

    const double free = free_gib(state->env);
    const unsigned workers = batch_worker_count(free);
    const unsigned procs = state->env.processors ? state->env.processors() : logical_cpu_count();
    state->threads_per_child = batch_threads_per_child(procs, workers);
    log_line("[batch-export] {:.1f} GiB free RAM -> {} workers for {} spots ({} threads/child)", free, workers,
             state->total, state->threads_per_child);
    const auto commit = [&] {
        auto c = state->env.mem().process_commit_bytes();
        return c ? double(*c) / kGiB : 0.0;
    };
    const double commit_before = commit(), ws_before = double(resident_bytes()) / kGiB;
    release_free_memory();
    log_line("[batch-export] parent hygiene: commit {:.1f} -> {:.1f} GiB, ws {:.1f} -> {:.1f} GiB", commit_before,
             commit(), ws_before, double(resident_bytes()) / kGiB);

    // The cancel watcher ends with the run (joined below), so no thread of the run outlives it.
    std::atomic<bool> run_over{false};
    // Wakes every 100 ms to see whether the run is over. A closed channel ends only this watcher,
    // not the run, so letting go of the sender does not cancel anything.
    std::thread watcher([&run_over, rx = std::move(cancel_rx), flag = state->cancel]() mutable {
        std::monostate m;
        while (!run_over.load()) {
            const RecvStatus s = rx.recv_timeout(m, std::chrono::milliseconds(100));
            if (s == RecvStatus::Value) {
                flag->store(true);
                return;
            }
            if (s == RecvStatus::Closed) return;
        }
    });
    // Joins on exceptions too, since destroying a std::thread that is still joinable would
    // terminate the process. It is declared after the flag and the thread so that it is destroyed
    // before them.
    struct JoinAtEnd {
        std::atomic<bool>& over;
        std::thread& t;
        ~JoinAtEnd() {
            over.store(true);
            t.join();
        }
    } join_at_end{run_over, watcher};

    state->started_at = state->env.time();
    run_pool(workers, claimed, [&](const fs::path& s) { export_one_spot(*state, s, false); });
    std::vector<fs::path> deferred;
    {
        std::lock_guard lk(state->deferred_mu);
        deferred.swap(state->deferred);
    }
    // The first pool has been joined by now, so its reservations are back and the deferred spots
    // compete only with each other.
    if (!deferred.empty() && !state->cancel->load()) {
        log_line("[batch-export] retrying {} spot(s) deferred for memory", deferred.size());
        run_pool(workers, deferred, [&](const fs::path& s) { export_one_spot(*state, s, true); });
    }
    events.send(BatchFinished{state->river_trees.load(), state->done.load(), state->failed.load(), skipped,
                              std::chrono::duration<float>(state->env.time() - state->started_at).count()});
}

}  // namespace

// Takes effect before a worker's next spot or at its next check while waiting for memory. A child
// that is already running is not stopped; its result is still counted.
void BatchExportHandle::cancel() {
    if (cancel_flag) cancel_flag->store(true);
    if (cancel_tx) cancel_tx->send(std::monostate{});
}

BatchExportHandle start_batch_export(const fs::path& in_dir, const fs::path& out_dir, ExportFormat format,
                                     int32_t zstd_level, bool skip_existing, BatchExportEnv env) {
    auto [cancel_tx, cancel_rx] = Channel<std::monostate>::make();
    auto [event_tx, event_rx] = Channel<BatchExportEvent>::make();
    auto state = std::make_shared<BatchRunState>();
    state->events.emplace(std::move(event_tx));
    state->out_dir = out_dir;
    state->format = format;
    state->zstd_level = zstd_level;
    state->env = std::move(env);
    BatchExportHandle h;
    h.cancel_flag = state->cancel;
    h.cancel_tx.emplace(std::move(cancel_tx));
    h.events.emplace(std::move(event_rx));
    h.started = BatchClock::now();
    // The thread shares ownership of the state, so the run stays valid even if the starter drops
    // its handle. The handle's fields are filled beforehand, while nothing else uses the state.
    std::thread([state, in_dir, skip_existing, rx = std::move(cancel_rx)]() mutable {
        try {
            run_batch_export(state, in_dir, skip_existing, std::move(rx));
        } catch (const std::exception& e) {
            log_panic(e.what());  // the closed channel tells the starter
        }
        // The run's state goes before the channel closes: a starter that waits for the close
        // (the headless mode) knows that nothing of the run is left.
        auto events = std::move(state->events);
        state.reset();
        events.reset();
    }).detach();
    return h;
}

BatchExportEvent drain_batch_events(BatchExportHandle& h) {
    // A handle without a receiver just repeats its last event.
    if (!h.events) return h.latest;
    BatchExportEvent e;
    for (;;) {
        const RecvStatus s = h.events->try_recv(e);
        if (s == RecvStatus::Value) {
            h.latest = std::move(e);
            continue;
        }
        // A run that threw closes its channel without a closing event. Turning that into a failure
        // keeps pollers such as run_batch_export_mode from looping forever; a result already
        // received is left alone.
        if (s == RecvStatus::Closed && !std::holds_alternative<BatchFinished>(h.latest) &&
            !std::holds_alternative<BatchFailed>(h.latest))
            h.latest = BatchFailed{"the batch export ended without reporting a result"};
        break;
    }
    return h.latest;
}

int run_batch_export_mode(const std::vector<std::string>& args, BatchExportEnv env) {
    // Precondition: args contains --batch-export. The two folders must follow it, as args.at
    // throws std::out_of_range when one is missing.
    const size_t at = *find_option(args, "--batch-export");
    const fs::path in_dir = args.at(at + 1), out_dir = args.at(at + 2);
    int32_t level = 3;
    // A level that cannot be parsed is ignored and 3 stays in use.
    if (auto v = option_value(args, "--zstd"))
        if (auto n = parse_zstd_level(*v)) level = *n;
    env.terminal = true;
    auto handle = start_batch_export(in_dir, out_dir, ExportFormat::Norvik, level, true, std::move(env));
    // The process ends only once the run thread has let go of everything it held.
    auto wait_for_run_thread = [&] {
        BatchExportEvent ignored;
        while (handle.events && handle.events->try_recv(ignored) != RecvStatus::Closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const BatchExportEvent e = drain_batch_events(handle);
        if (const auto* f = std::get_if<BatchFailed>(&e)) {
            report_line("[batch-export] headless failed: {}", f->message);
            wait_for_run_thread();
            return 1;
        }
        if (const auto* f = std::get_if<BatchFinished>(&e)) {
            report_line("[batch-export] headless done: {} exported, {} errors, {} skipped, {:.0f}s", f->done,
                        f->failed, f->skipped, double(f->elapsed_secs));
            // Skipped spots do not affect the exit code, so a repeated run with nothing left to do
            // returns 0.
            const int code = f->failed != 0 ? 1 : 0;
            wait_for_run_thread();
            return code;
        }
    }
}

}  // namespace norvik
