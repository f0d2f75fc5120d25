/*
 * Runs a solver's iterations on the GPU and brings the results back. create plans the memory,
 * uploads the tables and prebuilds the dispatch lists; take_host_buffers must follow before a
 * streamed plan can run; run_iterations then advances the solver's counter while the rows stay on
 * the card or in the host store. A resident plan records several whole iterations in one
 * submission, while a paged plan works through its pages between the top's forward and backward
 * lists. read_root_values reuses the same lists with evaluation flags, and the read_back calls
 * rebuild the solver's rows. Device faults gather in one sink, checked after results are awaited.
 */
#include "gto-engine/src/gpu/gpu_solver.h"

#include "common/result.h"
#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/gpu/kernels.h"
#include "gto-engine/src/gpu/vk.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <mutex>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace gto::gpu {

namespace {

// One dispatch: the pipeline, the slot of its parameters in the "disp" uniform buffer, and the
// workgroup counts. Bind group and iteration slot are given at record time, so one list can serve
// several iterations or either streaming slot.
struct Command {
    std::uint32_t pipeline = 0, slot = 0, x = 0, y = 0, z = 0;
};
using Commands = std::vector<Command>;

// The five unpack/pack dispatches of one page half, in the order unpack regrets, unpack
// strategy sums, pack regrets, pack strategy sums, zero strategy rows.
enum PackStep : std::size_t { kUnpackR = 0, kUnpackS = 1, kPackR = 2, kPackS = 3, kZeroS = 4 };
using HalfParams = std::array<Command, 5>;

// Upper bound in bytes for one readback piece in read_rows, which joins rows that straddle two
// pieces.
constexpr std::uint64_t kReadbackPiece = 268435456;  // 256 MiB

// Guards g_test_limits. Readers take a copy through test_limits, so create works from one
// consistent set even if a test changes the limits meanwhile.
std::mutex g_test_mu;
GpuTestLimits g_test_limits;

GpuTestLimits test_limits() {
    std::lock_guard lk(g_test_mu);
    return g_test_limits;
}

// Host copy of the paged rows of a streamed plan. A row's words start at its word_offset and its
// scale sits at its scale_index; a word holds two 16-bit halves or one f32.
struct HostStore {
    std::vector<std::uint32_t> regret_words, strategy_words;
    std::vector<float> regret_scales, strategy_scales;
};

// Shape of the rows that take_host_buffers removes from the solver. read_rows uses it to rebuild
// an equal store before writing into it.
struct HostSlot {
    std::vector<std::uint64_t> row_lengths;
    bool half = false;
};

// Packed pages that stay on the card. Several pages can share one buffer, so a page is found
// through its placement (buffer, offset, size) and bound through the group with the same index.
struct CardPages {
    std::array<std::vector<Buffer>, 3> buffers;  // regret rows, strategy rows, scales
    std::vector<BindGroup> groups;               // one per page
    std::vector<ChunkPlacement> placements;
};

// State that only a paged plan has. With card_pages set the pages live on the card; without it
// they are streamed from host_store through two slots, each with its own page buffers, bind group,
// upload and readback buffer.
struct Paging {
    Pages pages;
    std::vector<ScheduleEntry> schedule;
    std::vector<std::pair<Commands, Commands>> chunk_commands;  // per page: forward, backward
    std::vector<std::array<HalfParams, 2>> chunk_pack_params;   // per page, per player
    std::optional<CardPages> card_pages;
    // Slot 1 of a streamed plan (slot 0 uses the main bind group's page buffers).
    Buffer pack_r1, pack_s1, scales1;
    BindGroup group1;
    std::array<Buffer, 2> upload, readback;
    std::optional<HostStore> host_store;
    // Set while host_pass uses host_store, to stop a nested pass from working on the same rows.
    bool host_borrowed = false;
};

// `parallel_copy_words`: a run of 32-bit words on the pool, in pieces of 2^20 words.
void parallel_copy_words(std::uint32_t* dst, const std::uint32_t* src, std::size_t n) {
    constexpr std::size_t piece = std::size_t(1) << 20;
    if (n <= piece) {
        if (n) std::memcpy(dst, src, 4 * n);
        return;
    }
    // The piece count is rounded up: 2621440 words (2.5 × 2^20) make 3 pieces, the last of 524288
    // words. Pieces do not overlap, so the tasks need no lock.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (n + piece - 1) / piece, 1), [&](const auto& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const std::size_t from = i * piece, len = std::min(piece, n - from);
            std::memcpy(dst + from, src + from, 4 * len);
        }
    });
}

// Value j of a packed row, two to a word with the even one in the low half: for the word
// 0x40003C00, j = 0 gives 0x3C00 and j = 1 gives 0x4000.
std::uint16_t half_at(std::span<const std::uint32_t> words, std::size_t j) {
    const std::uint32_t w = words[j / 2];
    return std::uint16_t(j % 2 ? w >> 16 : w & 0xFFFFu);
}

// One packed row as f32: 16-bit halves × scale, or the f32 words themselves.
void decode_packed(std::span<const std::uint32_t> words, float scale, bool half, std::uint32_t len, float* out) {
    // The scale applies to the 16-bit form alone; f32 rows are copied as they are and ignore it.
    if (half) {
        for (std::uint32_t j = 0; j < len; ++j) out[j] = half::to_f32_scalar(half_at(words, j)) * scale;
    } else if (len) {
        std::memcpy(out, words.data(), 4 * std::size_t(len));
    }
}

// A store without nodes. Assigning it frees the solver's rows, and its node count of 0 later tells
// read_rows to allocate again.
RegretStore empty_store(bool half) {
    if (half) return RegretStore(HalfRegrets(std::span<const std::uint64_t>{}));
    return RegretStore(ConcurrentRegrets(std::span<const std::uint64_t>{}));
}

RegretStore zero_store(std::span<const std::uint64_t> lens, bool half) {
    if (half) return RegretStore(HalfRegrets(lens));
    return RegretStore(ConcurrentRegrets(lens));
}

// Tests for presence alone, so the variable switches tracing on even when set to "0".
bool trace_on() { return std::getenv("NORVIK_GPU_TRACE") != nullptr; }

}  // namespace

// Takes effect at the next create; a solver that already exists keeps its plan.
void set_limits_for_tests(const GpuTestLimits& limits) {
    std::lock_guard lk(g_test_mu);
    g_test_limits = limits;
}

// Folds the card's fresh strategy rows into the host's running sums: host = host × weight + card.
// Rows are merged in parallel, so no two items may share host words or a host scale.
void merge_strategy_rows(std::span<const MergeItem> items, bool half, float weight) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 64), [&](const auto& r) {
        // Scratch rows belong to the task and are reused from item to item, which avoids an
        // allocation per row.
        std::vector<float> h, c;
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const MergeItem& it = items[i];
            // f32 rows need no rescaling. The memcpy calls read and write the words as floats
            // without breaking the aliasing rules.
            if (!half) {
                const std::size_t n = std::min(it.host_words.size(), it.card_words.size());
                for (std::size_t j = 0; j < n; ++j) {
                    float a, b;
                    std::memcpy(&a, &it.host_words[j], 4);
                    std::memcpy(&b, &it.card_words[j], 4);
                    const float v = a * weight + b;
                    std::memcpy(&it.host_words[j], &v, 4);
                }
                continue;
            }
            // When the old sum contributes nothing, the packed card row is taken over bit for bit,
            // with no second rounding. This is also the path of the first merge, because host
            // scales start at 0.
            if (weight == 0.0f || *it.host_scale == 0.0f) {
                // std::copy below trusts the lengths, so a longer card row would write past the
                // host row.
                if (it.host_words.size() != it.card_words.size())
                    norvik::panic("merge_strategy_rows: {} host words for {} card words", it.host_words.size(),
                                  it.card_words.size());
                std::copy(it.card_words.begin(), it.card_words.end(), it.host_words.begin());
                *it.host_scale = it.card_scale;
                continue;
            }
            h.resize(it.len);
            c.resize(it.len);
            decode_packed(it.host_words, 1.0f, true, it.len, h.data());
            decode_packed(it.card_words, 1.0f, true, it.len, c.data());
            // Both rows are decoded with scale 1 and the real factors applied here. With host
            // scale 4, weight 0.5 and a stored 0.5, the old part is 0.5 × 2 = 1; a card scale of 3
            // and a stored 1.0 add 3, giving 4.
            const float w = *it.host_scale * weight;
            float m = 0.0f;
            for (std::uint32_t j = 0; j < it.len; ++j) {
                h[j] = h[j] * w + it.card_scale * c[j];
                if (std::fabs(h[j]) > m) m = std::fabs(h[j]);
            }
            // The row is normalised by its largest magnitude, so stored halves stay within -1 to
            // 1: a row of 4 and 1 becomes 1.0 and 0.25 with scale 4. A row of zeros gets inv 0
            // instead of a division by zero, and scale 0.
            const float inv = m > 0.0f ? 1.0f / m : 0.0f;
            for (std::size_t k = 0; k < it.host_words.size(); ++k) {
                const std::size_t j = 2 * k;
                // An odd length leaves the last high half unused, and it is written as 0: for len
                // 5 the third word holds value 4 and a zero.
                const std::uint32_t lo = j < it.len ? half::from_f32_scalar(h[j] * inv) : 0;
                const std::uint32_t hi = j + 1 < it.len ? half::from_f32_scalar(h[j + 1] * inv) : 0;
                it.host_words[k] = lo | hi << 16;
            }
            *it.host_scale = m;
        }
    });
}

// Everything behind a GpuSolver. Members are destroyed in reverse order, so the device has to stay
// declared before the layout, pipelines, buffers and bind groups made from it.
struct GpuSolver::State {
    GpuProbe probe;
    Device device;
    // Shared with the device's error handler, which holds its own reference and can therefore
    // still report while the device is being torn down.
    std::shared_ptr<DeviceErrorSink> sink = std::make_shared<DeviceErrorSink>();
    BindGroupLayout layout;
    std::vector<ComputePipeline> pipelines;
    std::vector<Buffer> buffers;  // by binding
    BindGroup group;
    // pass is a complete iteration in one list, for resident plans. top and bottom are its first
    // and last parts, which paged plans record around their pages.
    Commands pass, top, bottom;
    std::vector<ResidentRow> resident_rows;
    std::array<std::vector<float>, 2> hand_weights;
    double root_divisor = 0.0;
    // split is the float index where rows move from the first store buffer to the second. stride
    // is the byte distance between uniform slots, and per_submit the number of iterations in one
    // submission.
    std::uint64_t hands = 0, split = 0, regret_floats = 0, stride = 0, per_submit = 1, planned = 0,
                  chunk_count = 0, per_buffer_limit = 0;
    PlanKind kind = PlanKind::Resident;
    std::optional<HostSlot> host_slot;
    std::optional<Paging> paging;

    explicit State(Device d) : device(std::move(d)) {}

    // Appends a list of dispatches that share one bind group. The two dynamic offsets go in
    // binding order, iteration then dispatch: with a stride of 256, iteration 3 and slot 10 give
    // 768 and 2560.
    void record(CommandList& list, const Commands& cmds, const BindGroup& g, std::uint64_t iter_slot = 0) {
        for (const Command& c : cmds) {
            // A zero count means there is no work, so the dispatch is left out.
            if (c.y == 0) continue;
            const std::uint32_t offs[2] = {std::uint32_t(iter_slot * stride), std::uint32_t(c.slot * stride)};
            list.dispatch(pipelines[c.pipeline], g, offs, c.x, c.y, c.z);
        }
    }
    // The weight is the decay of the host's strategy sums, or empty when the pass adds nothing to
    // them. card_pass takes no weight because that decay happens on the card.
    GpuStatus stream_pass(std::uint32_t traverser, bool update, std::optional<float> weight);
    GpuStatus card_pass(std::uint32_t traverser, bool update);
    GpuStatus host_pass(std::uint32_t traverser, bool update, std::optional<float> weight);
    GpuStatus read_rows(Solver& solver, bool strategy);
};

// The special members are defined here, after State, because destroying or replacing the
// unique_ptr needs the complete type.
GpuSolver::GpuSolver(std::unique_ptr<State> s) : s_(std::move(s)) {}
GpuSolver::GpuSolver(GpuSolver&&) noexcept = default;
GpuSolver& GpuSolver::operator=(GpuSolver&&) noexcept = default;
GpuSolver::~GpuSolver() = default;

const GpuProbe& GpuSolver::probe() const { return s_->probe; }
std::uint64_t GpuSolver::iterations_per_submit() const { return s_->per_submit; }
std::uint64_t GpuSolver::planned_bytes() const { return s_->planned; }
std::uint64_t GpuSolver::split() const { return s_->split; }
std::uint64_t GpuSolver::chunk_count() const { return s_->chunk_count; }
PlanKind GpuSolver::plan_kind() const { return s_->kind; }
// Tells the two paged forms apart; a resident solver has no paging and returns false.
bool GpuSolver::streams_from_host() const { return s_->paging && !s_->paging->card_pages; }
std::vector<std::array<std::uint64_t, 2>> GpuSolver::page_words() const {
    std::vector<std::array<std::uint64_t, 2>> out;
    if (s_->paging)
        for (const PageRecord& r : s_->paging->pages.chunks) out.push_back({r.half[0].word_count, r.half[1].word_count});
    return out;
}

// Checks the solver, plans the memory before a device is opened, then builds all GPU objects
// inside two error scopes. An early return drops the half-built State and with it what was created
// so far.
GpuResult<GpuSolver> GpuSolver::create(const Solver& solver) {
    // The row buffers start at zero and the solver's own rows are not uploaded, so a solver with
    // progress would lose it.
    if (solver.iteration != 0) return GpuError::unsupported("solver has already iterated");
    if (solver.prune_threshold > 0.0f) return GpuError::unsupported("regret-based pruning");
    if (solver.tree.size() == 0 || solver.oop.empty() || solver.ip.empty())
        return GpuError::unsupported("empty tree or range");
    auto adapter = select_adapter(AdapterOptions::from_env());
    if (!adapter) return std::move(adapter).take_error();
    const GpuProbe probe = query_video_memory(adapter.value());
    const AdapterLimits lim = adapter->limits();
    const GpuTestLimits tl = test_limits();

    const MemoryInputs in = memory_inputs(solver, probe.dedicated_video_memory, probe.available_video_memory,
                                          lim.max_buffer_size, lim.max_storage_binding,
                                          lim.min_storage_offset_alignment);
    // plan_memory asks for layouts through this callback, with the budget and row form it wants to
    // try. A test limit can lower the budget but not raise it.
    auto plan = plan_memory(in, [&](std::uint64_t budget, RowMode mode, bool packed, std::uint64_t limit) {
        return plan_gpu_layout(solver, tl.layout_budget ? std::min(budget, *tl.layout_budget) : budget, mode, packed,
                               limit);
    });
    if (!plan) return std::move(plan).take_error();
    MemoryPlan& mp = plan.value();
    GpuLayout& l = mp.layout;
    // Makes large-buffer paths reachable with small trees. A limit of 4096 bytes puts the split at
    // float 1024, so 1500 floats become 1024 in the first buffer and 476 in the second, with
    // no_split false.
    if (tl.store_buffer_bytes) {
        mp.split = std::min<std::uint64_t>(l.regret_floats, *tl.store_buffer_bytes / 4);
        mp.no_split = l.regret_floats <= *tl.store_buffer_bytes / 4;
        mp.per_buffer_limit = std::min(mp.per_buffer_limit, *tl.store_buffer_bytes);
    }

    auto dev = Device::create(adapter.value());
    if (!dev) return std::move(dev).take_error();
    auto st = std::make_unique<State>(std::move(dev).value());
    st->probe = probe;
    Device& d = st->device;
    d.set_error_handler([sink = st->sink](const DeviceError& e) { on_device_error(*sink, e); });
    // Scopes nest, so they are popped in reverse at the end: out-of-memory first, then validation.
    d.push_error_scope(ErrorFilter::Validation);
    d.push_error_scope(ErrorFilter::OutOfMemory);

    st->kind = mp.kind;
    st->hands = l.hands;
    st->split = mp.split;
    st->regret_floats = l.regret_floats;
    st->planned = mp.planned_bytes;
    st->per_buffer_limit = mp.per_buffer_limit;
    // Segment 0 is the top of the tree; each later segment is one chunk.
    st->chunk_count = l.segments.empty() ? 0 : l.segments.size() - 1;
    st->root_divisor = l.root_divisor;
    st->stride = uniform_slot_stride(32, lim.min_uniform_offset_alignment);
    const bool paged = l.pages.has_value();
    const bool on_card = mp.kind == PlanKind::PackedOnCard;
    const bool streamed = paged && !on_card;
    const std::uint64_t R = l.regret_floats, H = l.hands;
    const std::uint64_t cw = paged ? l.pages->chunk_words : 1, cs = paged ? l.pages->chunk_scales : 1;
    auto& b = st->buffers;
    b.resize(14);
    // Rounds up to whole 32-bit words and to at least 4 bytes, as Vulkan does not allow a buffer
    // of size 0: 0 gives 4 and 6 gives 8. Bindings that a plan does not use thus still have a
    // buffer.
    auto storage = [&](const char* label, std::uint64_t bytes) {
        return d.create_buffer(label, std::max<std::uint64_t>((bytes + 3) / 4 * 4, 4), kUsageS);
    };
    auto put = [&](std::uint32_t binding, std::span<const std::byte> bytes) {
        if (!bytes.empty()) d.queue_write(b[binding], 0, bytes);
    };
    b[kBindItab] = storage("itab", 4 * l.itab.size());
    put(kBindItab, std::as_bytes(std::span(l.itab)));
    b[kBindFtab] = storage("ftab", 4 * l.ftab.size());
    put(kBindFtab, std::as_bytes(std::span(l.ftab)));
    // A fresh solver's rows are all zero, as the buffers start.
    b[kBindRegrets0] = storage("regrets0", 4 * mp.split);
    // When the split equals R this asks for 0 bytes and gets the 4-byte minimum.
    b[kBindRegrets1] = storage("regrets1", 4 * (R - mp.split));
    b[kBindSsum0] = storage("ssum0", 4 * mp.split);
    b[kBindSsum1] = storage("ssum1", 4 * (R - mp.split));
    if (paged) st->paging.emplace();
    b[kBindPackR] = storage("pack-r", streamed ? 4 * cw : 4);
    if (paged) st->paging->pack_r1 = storage("pack-r", streamed ? 4 * cw : 4);
    b[kBindPackS] = storage("pack-s", streamed ? 4 * cw : 4);
    if (paged) st->paging->pack_s1 = storage("pack-s", streamed ? 4 * cw : 4);
    // Two runs of cs floats: the regret scales, then the strategy scales.
    b[kBindScales] = storage("scales", streamed ? 8 * cs : 4);
    if (paged) st->paging->scales1 = storage("scales", streamed ? 8 * cs : 4);
    if (on_card) {
        CardPages cp;
        static const char* labels[3] = {"card-r", "card-s", "card-sc"};
        for (std::size_t k = 0; k < 3; ++k)
            for (std::uint64_t fill : mp.card_fills[k]) cp.buffers[k].push_back(storage(labels[k], fill));
        cp.placements = mp.placements;
        st->paging->card_pages = std::move(cp);
    }
    if (paged)
        for (std::size_t k = 0; k < 2; ++k) {
            // Two word sections of cw and two scale sections of cs, at 4 bytes each: 2 × 4 × cw +
            // 2 × 4 × cs. host_pass relies on this size for its fixed upload layout.
            const std::uint64_t bytes = streamed ? 8 * (cw + cs) : 4;
            st->paging->upload[k] = d.create_buffer("stream-upload", bytes, kUsageMW);
        }
    if (paged)
        for (std::size_t k = 0; k < 2; ++k) {
            const std::uint64_t bytes = streamed ? 8 * (cw + cs) : 4;
            st->paging->readback[k] = d.create_buffer("stream-readback", bytes, kUsageMR);
        }
    b[kBindReach] = storage("reach", 8 * H * l.work_rows);
    b[kBindCfv] = storage("cfv", 4 * H * l.work_rows);
    b[kBindPref] = storage("pref", 4 * l.pref_rows * l.pref_stride);
    // The first reach row, H floats for each player. With H = 5 and 3 hands for oop, entries 0 to
    // 2 hold weights, 3 and 4 stay 0, and ip starts at entry 5.
    std::vector<float> root(2 * H, 0.0f);
    for (std::size_t h = 0; h < solver.oop.size(); ++h) root[h] = solver.oop[h].weight;
    for (std::size_t h = 0; h < solver.ip.size(); ++h) root[H + h] = solver.ip[h].weight;
    put(kBindReach, std::as_bytes(std::span(root)));

    const std::uint64_t n = std::max<std::uint64_t>(l.node_count, 1);
    // Smaller trees get more iterations per submission: 50000 nodes give 4, 1000 nodes give 200
    // capped to 32, and more than 200000 give 1. A paged plan has to stay at 1, because
    // run_iterations makes one stream_pass per batch with the last iteration's parameters.
    if (paged)
        st->per_submit = 1;
    else
        st->per_submit = l.node_count <= 200000 ? std::max<std::uint64_t>(std::min<std::uint64_t>(200000 / n, 32), 1) : 1;
    b[kBindIter] = d.create_buffer("iter", st->per_submit * st->stride, kUsageU);

    // Lists: the top forward, per chunk its forward and backward, the top backward.
    std::vector<DispParams> slots;
    // Workgroups needed for H hands at 64 a group, rounded up: 1326 hands take 21.
    const std::uint32_t X = std::uint32_t((H + 63) / 64);
    const std::uint32_t BX = std::max<std::uint32_t>((l.max_buckets + 63) / 64, 1);
    // Adds one dispatch and its parameter slot; an empty range gets neither. Poff spreads its
    // items over x in groups of 64, while the other kernels use x for the width of a row and y and
    // z for the list of items.
    auto cmd = [&](Commands& out, Kernel k, Range r, std::uint32_t x) {
        if (r.cnt == 0) return;
        slots.push_back({r.off, r.cnt, 0, 0});
        const std::uint32_t s = std::uint32_t(slots.size() - 1);
        if (k == Kernel::Poff)
            out.push_back({std::uint32_t(k), s, (r.cnt + 63) / 64, 1, 1});
        else
            out.push_back({std::uint32_t(k), s, x, list_y(r.cnt), list_z(r.cnt)});
    };
    // Forward half of a segment: the ranges in the layout's order, then the terminal kernels with
    // Term last.
    auto forward = [&](const Segment& s) {
        Commands out;
        for (Range r : s.forward) cmd(out, Kernel::Fwd, r, X);
        cmd(out, Kernel::Pblk, s.terminals, 1);
        cmd(out, Kernel::Pcard, s.terminals, 1);
        cmd(out, Kernel::Poff, s.terminals, 1);
        cmd(out, Kernel::Term, s.terminals, X);
        return out;
    };
    // Backward half: the ranges in the layout's order, then the bucket update after all of them.
    auto backward = [&](const Segment& s) {
        Commands out;
        for (Range r : s.backward) cmd(out, Kernel::Bwd, r, X);
        cmd(out, Kernel::Bupd, s.buckets, BX);
        return out;
    };
    // The full pass is built as top forward, each chunk forward then backward, top backward.
    // Chunks have to sit between the two halves of the top, which feeds them and then takes their
    // results.
    st->top = forward(l.segments[0]);
    st->pass = st->top;
    std::vector<std::pair<Commands, Commands>> chunks;
    for (std::size_t c = 1; c < l.segments.size(); ++c) {
        // The two calls may run in either order, which changes slot numbers but not the result,
        // because a command carries its own slot.
        chunks.emplace_back(forward(l.segments[c]), backward(l.segments[c]));
        st->pass.insert(st->pass.end(), chunks.back().first.begin(), chunks.back().first.end());
        st->pass.insert(st->pass.end(), chunks.back().second.begin(), chunks.back().second.end());
    }
    st->bottom = backward(l.segments[0]);
    st->pass.insert(st->pass.end(), st->bottom.begin(), st->bottom.end());
    if (paged) {
        Paging& pg = *st->paging;
        pg.chunk_commands = std::move(chunks);
        // Unpack and zero dispatches cover a row in groups of 64 values, so the longest row sets
        // their width; pack dispatches use a width of 1.
        const std::uint32_t UX = std::max<std::uint32_t>((l.pages->max_row_len + 63) / 64, 1);
        for (const PageRecord& rec : l.pages->chunks) {
            std::array<HalfParams, 2> pp;
            for (std::size_t p = 0; p < 2; ++p) {
                const Range r = rec.half[p].nodes;
                // Mode passed to the kernel for each PackStep: 0 for regrets, 1 for strategy sums,
                // 2 for zeroing. Zeroing is a mode of the Unpack kernel, so kZeroS selects that
                // pipeline too.
                const std::uint32_t a[5] = {0, 1, 0, 1, 2};
                for (std::size_t e = 0; e < 5; ++e) {
                    slots.push_back({r.off, r.cnt, a[e], 0});
                    const bool packs = e == kPackR || e == kPackS;
                    const std::uint32_t k = std::uint32_t(packs ? Kernel::Pack : Kernel::Unpack);
                    pp[p][e] = {k, std::uint32_t(slots.size() - 1), packs ? 1u : UX, list_y(r.cnt), list_z(r.cnt)};
                }
            }
            pg.chunk_pack_params.push_back(pp);
        }
    }
    // No slot is added after this point, so the table can be laid out. Each 16-byte record starts
    // at its slot number times the stride, which is the offset that record computes.
    std::vector<std::byte> disp(std::max<std::size_t>(slots.size(), 1) * st->stride);
    for (std::size_t i = 0; i < slots.size(); ++i) std::memcpy(disp.data() + i * st->stride, &slots[i], 16);
    b[kBindDisp] = d.create_buffer("disp", disp.size(), kUsageU);
    d.queue_write(b[kBindDisp], 0, disp);

    st->layout = create_cfr_layout(d);
    // The split is built into the pipelines as specialization words, so it has to be the one used
    // to size the store buffers above.
    const std::vector<std::uint32_t> words = specialization_words(l.constants, mp.split, mp.no_split);
    const std::vector<Kernel> all = {Kernel::Fwd, Kernel::Pblk, Kernel::Pcard, Kernel::Poff, Kernel::Term,
                                     Kernel::Bwd, Kernel::Unpack, Kernel::Pack, Kernel::Bupd};
    st->pipelines = create_cfr_pipelines(d, st->layout, words, all);
    // Makes a bind group that differs from the others only in its three page bindings. The iter
    // and disp entries are windows of 32 and 16 bytes, moved by the dynamic offsets at each
    // dispatch.
    auto group_with = [&](const Buffer& r, std::uint64_t ro, std::uint64_t rs, const Buffer& s, std::uint64_t so,
                          std::uint64_t ss, const Buffer& sc, std::uint64_t sco, std::uint64_t scs) {
        std::vector<BindEntry> e;
        e.push_back({kBindIter, &b[kBindIter], 0, 32});
        e.push_back({kBindDisp, &b[kBindDisp], 0, 16});
        for (std::uint32_t k = 2; k < 11; ++k) e.push_back({k, &b[k], 0, 0});
        e.push_back({kBindPackR, &r, ro, rs});
        e.push_back({kBindPackS, &s, so, ss});
        e.push_back({kBindScales, &sc, sco, scs});
        return d.create_bind_group(st->layout, e);
    };
    if (on_card) {
        CardPages& cp = *st->paging->card_pages;
        for (const ChunkPlacement& p : cp.placements)
            cp.groups.push_back(group_with(cp.buffers[0][p.regrets.buffer], p.regrets.offset, p.regrets.size,
                                           cp.buffers[1][p.strategy.buffer], p.strategy.offset, p.strategy.size,
                                           cp.buffers[2][p.scales.buffer], p.scales.offset, p.scales.size));
    }
    st->group = group_with(b[kBindPackR], 0, 0, b[kBindPackS], 0, 0, b[kBindScales], 0, 0);
    if (paged) {
        Paging& pg = *st->paging;
        pg.group1 = group_with(pg.pack_r1, 0, 0, pg.pack_s1, 0, 0, pg.scales1, 0, 0);
        // Moved this late because the code above still reads l.pages for sizes, node ranges and
        // row lengths.
        pg.pages = std::move(*l.pages);
        pg.schedule = std::move(l.schedule);
    }
    st->resident_rows = std::move(l.resident_rows);

    // An empty submission and a wait bring the work queued so far to its end before the scopes are
    // popped.
    d.submit(d.begin_commands());
    d.wait_idle();
    // Reports the planned total against the usable memory, since the scope does not tell which
    // allocation failed.
    if (auto oom = d.pop_error_scope()) return GpuError::out_of_memory(mp.planned_bytes, mp.usable);
    if (auto val = d.pop_error_scope()) return GpuError::other(device_error_text(*val));
    // Kept here so that read_root_values can weigh the hands without the solver.
    for (const auto& h : solver.oop) st->hand_weights[0].push_back(h.weight);
    for (const auto& h : solver.ip) st->hand_weights[1].push_back(h.weight);
    // Catches faults that were reported outside both scopes.
    if (auto c = check_device_error(*st->sink); !c) return std::move(c).take_error();
    return GpuSolver(std::move(st));
}

// Hands the rows over to the GPU side and frees the solver's memory for them. Call it once, before
// the first iteration, because it also sets the streamed host rows to zero.
void GpuSolver::take_host_buffers(Solver& solver) {
    State& st = *s_;
    const bool half = solver.strategy_sum.kind() == StoreKind::F16;
    st.host_slot = HostSlot{compute_row_lengths(solver), half};
    solver.regrets = empty_store(half);
    // A resident plan returns here and leaves the solver's strategy sums allocated; just its
    // regrets are freed.
    if (!st.paging) return;
    solver.strategy_sum = empty_store(half);
    if (st.paging->card_pages) return;
    const Pages& p = st.paging->pages;
    // Zero words and zero scales match a fresh solver, so the first pass needs no special case.
    HostStore h;
    h.regret_words.assign(p.host_words, 0);
    h.strategy_words.assign(p.host_words, 0);
    h.regret_scales.assign(p.host_scales, 0.0f);
    h.strategy_scales.assign(p.host_scales, 0.0f);
    st.paging->host_store = std::move(h);
}

// Advances the solver by count iterations in batches: 70 iterations at 32 a batch run as 32, 32
// and 6. The counter and discounts move while a batch is prepared, so after an error the counter
// already includes the failed batch.
GpuStatus GpuSolver::run_iterations(Solver& solver, std::uint64_t count) {
    State& st = *s_;
    Device& d = st.device;
    while (count > 0) {
        const std::uint64_t k = std::min(count, st.per_submit);
        std::vector<std::byte> iter(k * st.stride);
        IterParams last;
        // Each iteration gets its own parameter slot, because one submission can hold several
        // iterations with different players and discounts.
        for (std::uint64_t i = 0; i < k; ++i) {
            // The processor's step: discounts from the counter, then the traversal.
            update_discounts(solver);
            const std::uint32_t flags = (solver.dcfr_plus ? kFlagDcfrPlus : 0) | (solver.warmup ? kFlagWarmup : 0);
            last = IterParams{solver.traverser, flags, solver.pos_discount, solver.neg_discount, solver.strategy_weight};
            std::memcpy(iter.data() + i * st.stride, &last, sizeof last);
            solver.iteration += 1;
        }
        // Reusing the same buffer is possible because the previous batch was waited for before the
        // loop came round.
        d.queue_write(st.buffers[kBindIter], 0, iter);
        if (st.paging) {
            // During warm-up no strategy is accumulated, which the passes see as an empty weight.
            const std::optional<float> weight =
                (last.flags & kFlagWarmup) ? std::nullopt : std::optional<float>(last.strat_f);
            if (auto r = st.stream_pass(last.trav, true, weight); !r) return r;
        } else {
            CommandList list = d.begin_commands();
            for (std::uint64_t i = 0; i < k; ++i) st.record(list, st.pass, st.group, i);
            d.submit(std::move(list));
            d.wait_idle();
            if (auto c = check_device_error(*st.sink); !c) return c;
        }
        count -= k;
    }
    return {};
}

// Sends a paged pass to the card or host variant. A resident solver has no pages, so reaching this
// without paging is a programming error and panics.
GpuStatus GpuSolver::State::stream_pass(std::uint32_t traverser, bool update, std::optional<float> weight) {
    if (!paging) norvik::panic("stream_pass on a resident solver");
    return paging->card_pages ? card_pass(traverser, update) : host_pass(traverser, update, weight);
}

// One full pass with the pages on the card, recorded as a single submission. The top goes forward
// first and backward last, with the scheduled chunk steps between.
GpuStatus GpuSolver::State::card_pass(std::uint32_t traverser, bool update) {
    Paging& pg = *paging;
    CardPages& cp = *pg.card_pages;
    Device& d = device;
    // Strategy sums of the traverser in an update pass (decayed and accumulated on the card),
    // of both players when values are read.
    std::vector<std::uint32_t> players = update ? std::vector<std::uint32_t>{traverser} : std::vector<std::uint32_t>{0, 1};
    CommandList list = d.begin_commands();
    record(list, top, group);
    // An entry with part 1 runs a chunk's forward half, part 2 its backward half, and other values
    // both, so the halves of a chunk can be apart in the schedule. Segments count chunks from 1
    // and pages from 0.
    for (const ScheduleEntry& e : pg.schedule) {
        const std::size_t p = std::size_t(e.segment - 1);
        const auto& pack = pg.chunk_pack_params[p];
        Commands step;
        // Both players' regrets are unpacked whoever traverses. A part 2 entry does not unpack
        // again, so it relies on the rows its forward half left in place.
        if (e.part != 2) {
            step.push_back(pack[0][kUnpackR]);
            step.push_back(pack[1][kUnpackR]);
            for (std::uint32_t q : players) step.push_back(pack[q][kUnpackS]);
            step.insert(step.end(), pg.chunk_commands[p].first.begin(), pg.chunk_commands[p].first.end());
        }
        if (e.part != 1) {
            step.insert(step.end(), pg.chunk_commands[p].second.begin(), pg.chunk_commands[p].second.end());
            // Only the traverser's rows are packed again, and an evaluation pass packs nothing, so
            // it leaves the stored rows as they were.
            if (update) {
                step.push_back(pack[traverser][kPackR]);
                step.push_back(pack[traverser][kPackS]);
            }
        }
        record(list, step, cp.groups[p]);
    }
    record(list, bottom, group);
    d.submit(std::move(list));
    d.wait_idle();
    return check_device_error(*sink);
}

// One full pass with pages streamed from host_store. Pages alternate between two slots, so the
// host can fill one while the GPU works on the other; a slot's results are copied home before the
// slot is filled again.
GpuStatus GpuSolver::State::host_pass(std::uint32_t traverser, bool update, std::optional<float> weight) {
    Paging& pg = *paging;
    Device& d = device;
    if (!pg.host_store) return GpuError::other("take_host_buffers was not called");
    if (pg.host_borrowed) norvik::panic("the GPU host store is already borrowed");
    pg.host_borrowed = true;
    // Clears the borrowed flag on every way out, including the early error returns.
    struct Release {
        bool& b;
        ~Release() { b = false; }
    } release{pg.host_borrowed};
    HostStore& hs = *pg.host_store;
    const Pages& P = pg.pages;
    const bool trace = trace_on();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    double fill_s = 0.0, back_s = 0.0;
    {
        CommandList list = d.begin_commands();
        record(list, top, group);
        // Submitted without a wait, so the GPU can start on the top while the host fills the first
        // page.
        d.submit(std::move(list));
    }
    // An update uploads no strategy rows: the card produces just this iteration's addition, and
    // the host merges it. An evaluation needs the sums of both players.
    const std::vector<std::uint32_t> players = update ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{0, 1};
    const bool accumulate = update && weight.has_value();
    const Buffer* pack_r[2] = {&buffers[kBindPackR], &pg.pack_r1};
    const Buffer* pack_s[2] = {&buffers[kBindPackS], &pg.pack_s1};
    const Buffer* scales[2] = {&buffers[kBindScales], &pg.scales1};
    const BindGroup* groups[2] = {&group, &pg.group1};
    const std::uint64_t CW = P.chunk_words, CS = P.chunk_scales;
    struct Pending {
        std::size_t page = 0;
        std::uint64_t n = 0, m = 0;
    };
    // Results still to be copied home, at most one page per slot.
    std::array<std::optional<Pending>, 2> pending;

    // Brings one slot's results into host_store. The readback holds n regret words, n strategy
    // words, m regret scales and m strategy scales: for n = 1000 and m = 10 these start at bytes
    // 0, 4000, 8000 and 8040, 8080 in all.
    auto copy_back = [&](std::size_t s) -> GpuStatus {
        const Pending pd = *pending[s];
        pending[s].reset();
        const PageHalf& t = P.chunks[pd.page].half[traverser];
        auto mapped = d.map_read(pg.readback[s], 0, 8 * pd.n + 8 * pd.m);
        // The sink is asked before the mapping, so a device fault is reported with its own text
        // rather than as a failed map.
        if (auto c = check_device_error(*sink); !c) return c;
        if (!mapped) return GpuError::other("stream buffer map failed");
        const auto t0 = Clock::now();
        const std::byte* bytes = mapped.value().data();
        const auto* words = reinterpret_cast<const std::uint32_t*>(bytes);
        // Regrets replace the host rows, as the card has already updated them; strategy rows are
        // additions and go through the merge.
        parallel_copy_words(hs.regret_words.data() + t.word_start, words, pd.n);
        std::memcpy(hs.regret_scales.data() + t.scale_start, bytes + 8 * pd.n, 4 * pd.m);
        if (accumulate) {
            const auto* card_s = words + pd.n;
            const auto* card_sc = reinterpret_cast<const float*>(bytes + 8 * pd.n + 4 * pd.m);
            std::vector<MergeItem> items;
            items.reserve(pd.m);
            for (std::uint64_t i = 0; i < pd.m; ++i) {
                // Rows have one scale each and are stored in scale order, so scale_start + i finds
                // row i. Its word_offset counts from the start of the host store, so word_start is
                // subtracted to find it in the readback.
                const StreamRow& row = P.stream_rows[t.scale_start + i];
                // Two halves fit in a word, rounded up: 5 values take 3 words when packed and 5 as
                // f32.
                const std::uint64_t w = P.packed_f16 ? (row.len + 1) / 2 : row.len;
                items.push_back({std::span(hs.strategy_words.data() + row.word_offset, w),
                                 &hs.strategy_scales[row.scale_index],
                                 std::span(card_s + (row.word_offset - t.word_start), w), card_sc[i], row.len});
            }
            merge_strategy_rows(items, P.packed_f16, *weight);
        }
        back_s += std::chrono::duration<double>(Clock::now() - t0).count();
        return {};
    };

    for (std::size_t c = 0; c < P.chunks.size(); ++c) {
        // Page 2 reuses slot 0 and so waits for page 0, while page 1 can still be in flight in
        // slot 1.
        const std::size_t s = c % 2;
        if (pending[s])
            if (auto r = copy_back(s); !r) return r;
        const PageRecord& page = P.chunks[c];
        const PageHalf& o = page.half[0];
        const PageHalf& i = page.half[1];
        const auto t0 = Clock::now();
        // Both players' rows travel as one run, which needs player 1's half to follow player 0's
        // directly: starts 100 and 140 with counts 40 and 60 give 100 words.
        const std::uint64_t rw = i.word_start + i.word_count - o.word_start;
        const std::uint64_t rs = i.scale_start + i.scale_count - o.scale_start;
        // Sections start at fixed places whatever the page's size: regret words at 0, strategy
        // words at word CW, regret scales at byte 8 × CW, strategy scales CS floats later. The
        // copy commands below use the same offsets.
        std::vector<std::byte> up(8 * (CW + CS));
        auto* up_words = reinterpret_cast<std::uint32_t*>(up.data());
        auto* up_scales = reinterpret_cast<float*>(up.data() + 8 * CW);
        parallel_copy_words(up_words, hs.regret_words.data() + o.word_start, rw);
        std::memcpy(up_scales, hs.regret_scales.data() + o.scale_start, 4 * rs);
        for (std::uint32_t q : players) {
            const PageHalf& h = page.half[q];
            parallel_copy_words(up_words + CW + h.page_word_offset, hs.strategy_words.data() + h.word_start,
                                h.word_count);
            std::memcpy(up_scales + CS + h.page_scale_offset, hs.strategy_scales.data() + h.scale_start,
                        4 * h.scale_count);
        }
        if (auto r = d.map_write(pg.upload[s], 0, up); !r) return GpuError::other("stream buffer map failed");
        fill_s += std::chrono::duration<double>(Clock::now() - t0).count();

        CommandList list = d.begin_commands();
        // Vulkan does not allow a copy of 0 bytes, so empty runs are skipped.
        if (rw) list.copy_buffer(pg.upload[s], 0, *pack_r[s], 0, 4 * rw);
        if (rs) list.copy_buffer(pg.upload[s], 8 * CW, *scales[s], 0, 4 * rs);
        for (std::uint32_t q : players) {
            const PageHalf& h = page.half[q];
            if (h.word_count == 0) continue;
            list.copy_buffer(pg.upload[s], 4 * (CW + h.page_word_offset), *pack_s[s], 4 * h.page_word_offset,
                             4 * h.word_count);
            list.copy_buffer(pg.upload[s], 8 * CW + 4 * (CS + h.page_scale_offset), *scales[s],
                             4 * (CS + h.page_scale_offset), 4 * h.scale_count);
        }
        const auto& pack = pg.chunk_pack_params[c];
        Commands unpack = {pack[0][kUnpackR], pack[1][kUnpackR]};
        for (std::uint32_t q : players) unpack.push_back(pack[q][kUnpackS]);
        // Zeroed before the traversal, so that what is packed afterwards is this iteration's
        // addition alone. Without it, rows left by an earlier page in this slot would be counted
        // into the sums.
        if (accumulate) unpack.push_back(pack[traverser][kZeroS]);
        record(list, unpack, *groups[s]);
        // A streamed page runs both halves at once, in page order, without consulting the
        // schedule.
        record(list, pg.chunk_commands[c].first, *groups[s]);
        record(list, pg.chunk_commands[c].second, *groups[s]);
        Commands packs;
        if (update) packs.push_back(pack[traverser][kPackR]);
        if (accumulate) packs.push_back(pack[traverser][kPackS]);
        record(list, packs, *groups[s]);
        const PageHalf& t = page.half[traverser];
        const bool back = update && t.word_count > 0;
        const std::uint64_t n = t.word_count, m = t.scale_count;
        // Gathers the traverser's rows into the order that copy_back reads. The other player's
        // rows did not change, so they are not brought back.
        if (back) {
            list.copy_buffer(*pack_r[s], 4 * t.page_word_offset, pg.readback[s], 0, 4 * n);
            list.copy_buffer(*pack_s[s], 4 * t.page_word_offset, pg.readback[s], 4 * n, 4 * n);
            if (m) {
                list.copy_buffer(*scales[s], 4 * t.page_scale_offset, pg.readback[s], 8 * n, 4 * m);
                list.copy_buffer(*scales[s], 4 * (CS + t.page_scale_offset), pg.readback[s], 8 * n + 4 * m, 4 * m);
            }
        }
        d.submit(std::move(list));
        if (back) pending[s] = Pending{c, n, m};
    }
    // The last page of each slot has had no successor to trigger its copy, so both slots are
    // emptied here.
    for (std::size_t s = 0; s < 2; ++s)
        if (pending[s])
            if (auto r = copy_back(s); !r) return r;
    {
        // The top's backward half comes after the chunks, as it needs their results.
        CommandList list = d.begin_commands();
        record(list, bottom, group);
        d.submit(std::move(list));
        d.wait_idle();
    }
    if (trace) {
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        std::fputs(fmt::format("[gpu-stream] {} chunks: fill {:.2f} s, copy back {:.2f} s, total {:.2f} s\n",
                               P.chunks.size(), fill_s, back_s, total)
                       .c_str(),
                   stderr);
    }
    return check_device_error(*sink);
}

// Expected value of the root for one player, from a pass that keeps no updates. It overwrites
// iteration slot 0, which run_iterations fills again before its own work.
GpuResult<float> GpuSolver::read_root_values(std::uint32_t player, std::uint32_t flags) {
    State& st = *s_;
    Device& d = st.device;
    const IterParams p{player, flags, 0.0f, 0.0f, 0.0f};
    d.queue_write(st.buffers[kBindIter], 0, std::as_bytes(std::span(&p, 1)));
    Buffer root = d.create_buffer("root", std::max<std::uint64_t>(4 * st.hands, 4), kUsageMR);
    if (st.paging) {
        // With update false the page rows are unpacked for reading but not packed again.
        if (auto r = st.stream_pass(player, false, std::nullopt); !r) return std::move(r).take_error();
    }
    CommandList list = d.begin_commands();
    if (!st.paging) st.record(list, st.pass, st.group, 0);
    // The root's values are the first row of the buffer, one float per hand.
    list.copy_buffer(st.buffers[kBindCfv], 0, root, 0, 4 * st.hands);
    d.submit(std::move(list));
    auto mapped = d.map_read(root, 0, 4 * st.hands);
    if (auto c = check_device_error(*st.sink); !c) return std::move(c).take_error();
    if (!mapped) return GpuError::other("root value readback failed");
    std::vector<float> v(st.hands);
    std::memcpy(v.data(), mapped.value().data(), 4 * st.hands);
    // Per deal, as the processor divides: over the compatible-pair weight.
    if (!(st.root_divisor > 0.0)) return 0.0f;
    // The weighted sum is divided by the root divisor: values 2 and -1 with weights 1 and 0.5 sum
    // to 1.5, and a divisor of 0.5 gives 3. Summing in double limits rounding over many hands.
    const std::vector<float>& w = st.hand_weights[player & 1];
    double sum = 0.0;
    for (std::size_t h = 0; h < std::min(w.size(), v.size()); ++h) sum += double(v[h]) * double(w[h]);
    return float(sum / st.root_divisor);
}

// Four root passes: the best-response value of each player, then the value of each player's own
// strategy. slots and args are paired by index, so they must be changed together.
GpuResult<CheckValues> GpuSolver::exploitability_values() {
    CheckValues out;
    float* slots[4] = {&out.br_oop, &out.br_ip, &out.value_oop, &out.value_ip};
    const std::uint32_t args[4][2] = {{0, kFlagEval | kFlagBest}, {1, kFlagEval | kFlagBest}, {0, kFlagEval}, {1, kFlagEval}};
    for (int i = 0; i < 4; ++i) {
        auto r = read_root_values(args[i][0], args[i][1]);
        if (!r) return std::move(r).take_error();
        *slots[i] = r.value();
    }
    return out;
}

// Frees the regret half of the host store. Call it after the last pass, because host_pass uploads
// regrets even when it only evaluates; strategy rows can still be read back.
void GpuSolver::release_host_regrets() {
    State& st = *s_;
    if (!st.paging || !st.paging->host_store) return;
    HostStore& h = *st.paging->host_store;
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
    std::vector<std::uint32_t>().swap(h.regret_words);
    std::vector<float>().swap(h.regret_scales);
}

GpuStatus GpuSolver::read_back_strategy(Solver& solver) { return s_->read_rows(solver, true); }
GpuStatus GpuSolver::read_back_regrets(Solver& solver) { return s_->read_rows(solver, false); }

// Writes strategy sums or regrets into the solver as f32 rows. Packed pages come first, from the
// card or the host store; the f32 rows follow, which are the top of a paged plan or all rows of a
// resident one.
GpuStatus GpuSolver::State::read_rows(Solver& solver, bool strategy) {
    Device& d = device;
    RegretStore& store = strategy ? solver.strategy_sum : solver.regrets;
    // take_host_buffers may have emptied this store, so it is allocated again in the noted shape.
    if (store.node_count() == 0 && host_slot) store = zero_store(host_slot->row_lengths, host_slot->half);
    std::vector<float> row;
    if (paging && paging->card_pages) {
        const Pages& P = paging->pages;
        CardPages& cp = *paging->card_pages;
        // Runs through stream_rows once over all pages, which works because rows are ordered by
        // scale_index.
        std::size_t cursor = 0;
        for (std::size_t i = 0; i < P.chunks.size(); ++i) {
            const PageHalf& first = P.chunks[i].half[0];
            const std::uint64_t W = first.word_count + P.chunks[i].half[1].word_count;
            const std::uint64_t S = first.scale_count + P.chunks[i].half[1].scale_count;
            if (S == 0) continue;
            const ChunkPlacement& pl = cp.placements[i];
            const CardSection& words = strategy ? pl.strategy : pl.regrets;
            // Words first, then scales from byte 4 × W, so one map serves the whole page.
            Buffer back = d.create_buffer("card-readback", std::max<std::uint64_t>(4 * (W + S), 4), kUsageMR);
            CommandList list = d.begin_commands();
            if (W > 0) list.copy_buffer(cp.buffers[strategy ? 1 : 0][words.buffer], words.offset, back, 0, 4 * W);
            // Strategy scales follow the regret scales at a fixed distance of chunk_scales floats,
            // whatever the page's own row count.
            list.copy_buffer(cp.buffers[2][pl.scales.buffer], pl.scales.offset + (strategy ? 4 * P.chunk_scales : 0),
                             back, 4 * W, 4 * S);
            d.submit(std::move(list));
            auto mapped = d.map_read(back, 0, 4 * (W + S));
            if (auto c = check_device_error(*sink); !c) return c;
            if (!mapped) return GpuError::other("strategy readback failed");
            const auto* w = reinterpret_cast<const std::uint32_t*>(mapped.value().data());
            const auto* sc = reinterpret_cast<const float*>(mapped.value().data() + 4 * W);
            for (; cursor < P.stream_rows.size() && P.stream_rows[cursor].scale_index < first.scale_start + S; ++cursor) {
                const StreamRow& r = P.stream_rows[cursor];
                const std::uint64_t nw = P.packed_f16 ? (r.len + 1) / 2 : r.len;
                row.resize(r.len);
                // Offsets in a stream row count over all pages, so the page's first word and first
                // scale are subtracted.
                decode_packed(std::span(w + (r.word_offset - first.word_start), nw),
                              sc[r.scale_index - first.scale_start], P.packed_f16, r.len, row.data());
                write_node(store, r.node, row);
            }
        }
    } else if (paging) {
        if (!paging->host_store) return GpuError::other("take_host_buffers was not called");
        const Pages& P = paging->pages;
        const HostStore& hs = *paging->host_store;
        const std::vector<std::uint32_t>& words = strategy ? hs.strategy_words : hs.regret_words;
        const std::vector<float>& scales = strategy ? hs.strategy_scales : hs.regret_scales;
        // release_host_regrets leaves the word vector empty, and reading rows from it would run
        // past its end.
        if (words.size() != P.host_words) return GpuError::other("the host regret rows were released");
        for (const StreamRow& r : P.stream_rows) {
            const std::uint64_t nw = P.packed_f16 ? (r.len + 1) / 2 : r.len;
            row.resize(r.len);
            decode_packed(std::span(words.data() + r.word_offset, nw), scales[r.scale_index], P.packed_f16, r.len,
                          row.data());
            write_node(store, r.node, row);
        }
    }
    // The rows held as f32 on the card: read in pieces that never cross the store split, each
    // row written as soon as it is complete.
    const std::uint64_t T = paging ? paging->pages.top_floats : regret_floats;
    // Rounded down to whole floats and at least one: a limit of 1003 bytes gives pieces of 1000.
    const std::uint64_t piece_cap = std::min<std::uint64_t>(kReadbackPiece, std::max<std::uint64_t>(per_buffer_limit / 4 * 4, 4));
    Buffer back = d.create_buffer("readback", std::min(std::max<std::uint64_t>(4 * T, 4), piece_cap), kUsageMR);
    const Buffer& first = buffers[strategy ? kBindSsum0 : kBindRegrets0];
    const Buffer& second = buffers[strategy ? kBindSsum1 : kBindRegrets1];
    // Floats read but not yet written out, kept so that a row cut by a piece boundary can be
    // completed.
    std::vector<float> acc;
    std::uint64_t base = 0;  // float index of acc[0]
    std::size_t next = 0;
    const std::uint64_t S4 = 4 * split;
    for (std::uint64_t v = 0; v < 4 * T;) {
        // A piece stops at the split, because the next float is in the other buffer. With the
        // split at float 1000, T = 1500 and a cap of 2400 bytes, pieces cover bytes 0 to 2400,
        // 2400 to 4000 and 4000 to 6000.
        const std::uint64_t end = (v < S4 && S4 <= 4 * T) ? S4 : 4 * T;
        const std::uint64_t len = std::min(end - v, piece_cap);
        CommandList list = d.begin_commands();
        if (v < S4)
            list.copy_buffer(first, v, back, 0, len);
        else
            list.copy_buffer(second, v - S4, back, 0, len);
        d.submit(std::move(list));
        auto mapped = d.map_read(back, 0, len);
        if (auto c = check_device_error(*sink); !c) return c;
        if (!mapped) return GpuError::other("strategy readback failed");
        const std::size_t had = acc.size();
        acc.resize(had + len / 4);
        std::memcpy(acc.data() + had, mapped.value().data(), len);
        // A row is ready once its end, counted from base, lies within acc. Rows are taken in order
        // of float_start.
        while (next < resident_rows.size() && resident_rows[next].float_start - base + resident_rows[next].len <= acc.size()) {
            const ResidentRow& r = resident_rows[next++];
            write_node(store, r.node, std::span<const float>(acc.data() + (r.float_start - base), r.len));
        }
        // Keeps the unfinished tail alone: with base 0, 600 floats read and the next row at 500
        // with length 200, the last 100 floats stay and base becomes 500. Memory use thus stays
        // near one piece plus one row.
        const std::uint64_t keep = next < resident_rows.size() ? resident_rows[next].float_start : base + acc.size();
        acc.erase(acc.begin(), acc.begin() + std::ptrdiff_t(std::min<std::uint64_t>(keep - base, acc.size())));
        base = keep;
        v += len;
    }
    // Rows of no values (single-action decisions) past the last piece are complete too.
    while (next < resident_rows.size() && resident_rows[next].len == 0 && resident_rows[next].float_start >= base &&
           resident_rows[next].float_start - base <= acc.size())
        write_node(store, resident_rows[next++].node, std::span<const float>());
    // Rows left over mean that the row table reaches past the floats on the card.
    if (next < resident_rows.size()) return GpuError::other("strategy readback incomplete");
    return {};
}

}  // namespace gto::gpu
