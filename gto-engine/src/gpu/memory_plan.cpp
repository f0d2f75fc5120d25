/*
 * Turns a solve's size and the adapter's figures into a memory plan, or an error, before any
 * buffer is allocated. The inputs are reduced to usable bytes and a per-buffer limit, from which
 * plan_memory picks a kind of plan, asks the planner callback for a layout within a byte budget,
 * places packed chunks into card buffers and checks the outcome. The planner can run several times
 * for one plan, because packed layouts are tried at shrinking budgets before a fallback is used.
 * Budgets and limits are in bytes, while regret_floats and split count 4-byte values.
 */
#include "gto-engine/src/gpu/memory_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace gto::gpu {

namespace {

// Stops at zero, since an unsigned shortfall would otherwise wrap round to an enormous amount of
// memory.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
double gb(std::uint64_t x) { return double(x) / 1e9; }

constexpr std::uint64_t kMinReserve = 805'306'368;  // 768 MiB
constexpr std::uint64_t kNoFigures = 4'294'967'296;  // 4 GiB

struct Footprint {
    std::uint64_t pages, work, rows, terms, index;
    std::uint64_t total() const { return pages + work + rows + terms + index; }
};

// Bytes the packed layout needs on the card, grouped for the trace line. It dereferences l.pages,
// so the caller must have checked that the layout has pages. The 12 bytes per hand and work row
// are the same 8 and 4 byte terms that planned_bytes adds up later.
Footprint card_footprint(const GpuLayout& l) {
    const Pages& p = *l.pages;
    return {(4 * p.chunk_scales + 768) * p.chunks.size() + 8 * (p.host_words + p.host_scales),
            8 * (p.top_floats + p.chunk_floats), 12 * l.hands * l.work_rows, 4 * l.pref_rows * l.pref_stride,
            4 * (l.itab.size() + l.ftab.size())};
}

std::size_t river_splits(const GpuLayout& l) {
    return std::size_t(std::count_if(l.schedule.begin(), l.schedule.end(), [](const ScheduleEntry& e) { return e.part == 1; }));
}

GpuError too_big(std::uint64_t size, std::uint64_t limit) {
    return GpuError::unsupported(
        fmt::format("a {:.1f} GB buffer exceeds this adapter's {:.1f} GB per-buffer limit", gb(size), gb(limit)));
}

}  // namespace

MemoryFigures memory_figures(const MemoryInputs& in) {
    MemoryFigures f;
    // The reserve is 15% of dedicated memory but at least 768 MiB: 8 GB gives 1.2 GB, while 4 GB
    // would give 0.6 GB and is raised to the minimum.
    f.reserve = in.dedicated ? std::max(*in.dedicated * 15 / 100, kMinReserve) : kMinReserve;
    // Without an available figure the 4 GiB default is used as it is, with no reserve taken off.
    f.usable = in.available ? sat_sub(*in.available, f.reserve) : kNoFigures;
    f.per_buffer_limit = std::min(in.max_buffer_size, in.max_storage_binding);
    return f;
}

GpuResult<MemoryPlan> plan_memory(const MemoryInputs& in, const LayoutPlanner& planner) {
    const MemoryFigures fig = memory_figures(in);
    const std::uint64_t usable = fig.usable, pbl = fig.per_buffer_limit;
    const std::uint64_t N = in.node_count, F = in.row_floats;
    const bool forced = in.stream_env && *in.stream_env == "1";
    // The 8 bytes per value cover two f32 stores. Demanding 256 MiB beyond the fixed need also
    // guarantees that the resident budget subtraction below cannot wrap.
    bool resident_ok = !forced && 64 * N + 8 * F + 268'435'456 < usable && 4 * F <= 2 * pbl;
    if (in.stream_env && (*in.stream_env == "card" || *in.stream_env == "split")) resident_ok = false;
    // Two packed stores take 2 bytes per value each in half mode and 4 otherwise, hence 4 or 8.
    const std::uint64_t packed_need = 72 * N + F * (in.half ? 4 : 8);
    const RowMode packed_mode = in.half ? RowMode::PackedF16 : RowMode::PackedF32;

    MemoryPlan plan;
    plan.usable = usable;
    plan.per_buffer_limit = pbl;
    std::optional<GpuLayout> chosen;
    // Requiring 1 GiB beyond the packed need keeps the subtraction for the budget positive and
    // leaves the planner a workable amount.
    if (!forced && !resident_ok && packed_need + 1'073'741'824 < usable) {
        const std::uint64_t B = std::min<std::uint64_t>(usable - packed_need, 8'589'934'592);
        // A smaller budget can yield a layout with a smaller footprint. With 10 GB usable and 6 GB
        // needed, the tries are 4, 3, 2 and about 1.33 GB, and the first layout whose whole
        // footprint fits wins.
        for (std::uint64_t budget : {B, 3 * B / 4, B / 2, B / 3}) {
            GpuResult<GpuLayout> l = planner(budget, packed_mode, true, pbl);
            // A planner error or an unpaged layout only rules out this budget; errors are passed
            // to the caller in the branches below, where no alternative is left.
            if (!l || !l->pages) continue;
            const Footprint k = card_footprint(l.value());
            const std::string line = fmt::format(
                "[gpu-plan] packed-on-card: pages {:.2f} GB, f32 work state {:.2f} GB, rows {:.2f} GB, terms {:.2f} "
                "GB, index {:.2f} GB, need {:.2f} of {:.2f} GB, chunks {} ({} split by river card)\n",
                gb(k.pages), gb(k.work), gb(k.rows), gb(k.terms), gb(k.index), gb(k.total()), gb(usable),
                l->pages->chunks.size(), river_splits(l.value()));
            if (in.trace) {
                std::fputs(line.c_str(), stderr);
                plan.trace_lines.push_back(line);
            }
            if (k.total() <= usable) {
                chosen = std::move(l).value();
                break;
            }
        }
    }
    if (chosen) {
        plan.kind = PlanKind::PackedOnCard;
    } else if (resident_ok) {
        const std::uint64_t budget =
            std::min({usable - (64 * N + 8 * F), (pbl / 5) * 7, std::uint64_t(4'294'967'296)});
        GpuResult<GpuLayout> l = planner(budget, RowMode::Resident, false, pbl);
        if (!l) return std::move(l).take_error();
        chosen = std::move(l).value();
        plan.kind = PlanKind::Resident;
    } else {
        // The saturating subtraction matters here because this branch is also reached when the
        // nodes alone exceed usable memory; the planner then gets a budget of zero.
        const std::uint64_t budget = std::min<std::uint64_t>(sat_sub(usable, 64 * N), 8'589'934'592);
        GpuResult<GpuLayout> l = planner(budget, packed_mode, false, pbl);
        if (!l) return std::move(l).take_error();
        chosen = std::move(l).value();
        // The planner may find that nothing needs paging, in which case the plan is resident even
        // though streaming was asked for.
        plan.kind = chosen->pages ? PlanKind::Streamed : PlanKind::Resident;
    }
    plan.layout = std::move(*chosen);
    const GpuLayout& L = plan.layout;
    const std::uint64_t R = L.regret_floats, H = L.hands, W = L.work_rows;
    // The first buffer takes as many floats as the limit allows and the second takes the rest.
    // With a 4000-byte limit and 1500 floats the split is 1000 and 500; with 2500 floats the
    // second part would be 6000 bytes and is refused by the size check at the end.
    plan.split = std::min(R, pbl / 4);
    plan.no_split = R <= pbl / 4;

    // Placement of packed-on-card chunks, each kind filling its buffers in order.
    std::uint64_t card_bytes = 0;
    if (plan.kind == PlanKind::PackedOnCard) {
        const std::uint64_t A = in.min_storage_alignment < 5 ? 4 : in.min_storage_alignment;
        // Rounds up to a multiple of A without needing a power of two: with A = 256, 1000 becomes
        // 1024.
        auto up = [A](std::uint64_t x) { return (x + A - 1) / A * A; };
        const Pages& P = *L.pages;
        for (const PageRecord& c : P.chunks) {
            const std::uint64_t words = c.half[0].word_count + c.half[1].word_count;
            const std::uint64_t scales = c.half[0].scale_count + c.half[1].scale_count;
            // Counting at least one word and one scale keeps every section non-empty, even for a
            // chunk whose halves hold nothing.
            const std::uint64_t size[3] = {up(4 * std::max<std::uint64_t>(words, 1)),
                                           up(4 * std::max<std::uint64_t>(words, 1)),
                                           up(4 * (std::max<std::uint64_t>(scales, 1) + P.chunk_scales))};
            CardSection sec[3];
            for (std::size_t kind = 0; kind < 3; ++kind) {
                std::vector<std::uint64_t>& fills = plan.card_fills[kind];
                // Only the last buffer of a kind is considered, so chunks stay in order. With a
                // limit of 1000 and sections of 400, two share buffer 0 at offsets 0 and 400 and
                // the third opens buffer 1. A section larger than the limit still gets its own
                // buffer here and is refused by the final check.
                if (!fills.empty() && fills.back() + size[kind] <= pbl) {
                    sec[kind] = {std::uint32_t(fills.size() - 1), fills.back(), size[kind]};
                    fills.back() += size[kind];
                } else {
                    fills.push_back(size[kind]);
                    sec[kind] = {std::uint32_t(fills.size() - 1), 0, size[kind]};
                }
            }
            plan.placements.push_back({sec[0], sec[1], sec[2]});
        }
        for (const auto& fills : plan.card_fills)
            for (std::uint64_t f : fills) card_bytes += f;
    }

    // Final checks.
    const bool streamed = plan.kind == PlanKind::Streamed;
    // Staging is sized by the chunk capacity when streaming and is a token 12 bytes otherwise; a
    // paged layout doubles it.
    std::uint64_t stage = streamed ? 8 * (L.pages->chunk_words + L.pages->chunk_scales) : 12;
    if (L.pages) stage *= 2;
    const std::uint64_t pref = 4 * L.pref_rows * L.pref_stride;
    plan.planned_bytes =
        4 * H * W + 8 * H * W + pref + card_bytes + stage + 8 * R + 4 * (L.itab.size() + L.ftab.size());
    if (plan.planned_bytes > usable) return GpuError::out_of_memory(plan.planned_bytes, usable);
    std::vector<std::uint64_t> sizes = {4 * plan.split, 4 * (R - plan.split), 8 * H * W, 4 * H * W, pref,
                                        4 * L.itab.size()};
    // Every other buffer the solver makes or binds is held to the limit too: one that is
    // larger would be undefined behaviour on the card, not a clean refusal.
    sizes.push_back(4 * L.ftab.size());
    for (const auto& fills : plan.card_fills) sizes.insert(sizes.end(), fills.begin(), fills.end());
    if (streamed) {
        sizes.push_back(4 * L.pages->chunk_words);
        sizes.push_back(8 * L.pages->chunk_scales);
        sizes.push_back(8 * (L.pages->chunk_words + L.pages->chunk_scales));
    }
    for (std::uint64_t s : sizes)
        if (s > pbl) return too_big(s, pbl);
    return plan;
}

std::vector<std::uint64_t> compute_row_lengths(const Solver& s) {
    std::vector<std::uint64_t> out(s.tree.size(), 0);
    // Decision nodes with a fixed strategy keep length 0 along with the other node kinds. A node
    // with 3 children and a width of 100 gets 300.
    for (std::size_t i = 0; i < s.tree.size(); ++i)
        if (s.tree.nodes[i].kind == NodeKind::Decision && !tree_view::fixed_strategy(s.tree.nodes[i]))
            out[i] = std::uint64_t(s.tree.nodes[i].child_count) * decision_row_width(s, i);
    return out;
}

MemoryInputs memory_inputs(const Solver& s, std::optional<std::uint64_t> dedicated,
                           std::optional<std::uint64_t> available, std::uint64_t max_buffer_size,
                           std::uint64_t max_storage_binding, std::uint32_t min_storage_alignment) {
    MemoryInputs in;
    in.dedicated = dedicated;
    in.available = available;
    in.max_buffer_size = max_buffer_size;
    in.max_storage_binding = max_storage_binding;
    in.min_storage_alignment = min_storage_alignment;
    in.node_count = s.tree.size();
    for (std::uint64_t n : compute_row_lengths(s)) in.row_floats += n;
    in.half = s.strategy_sum.kind() == StoreKind::F16;
    if (const char* v = std::getenv("NORVIK_GPU_STREAM")) in.stream_env = std::string(v);
    in.trace = std::getenv("NORVIK_GPU_TRACE") != nullptr;
    return in;
}

}  // namespace gto::gpu
