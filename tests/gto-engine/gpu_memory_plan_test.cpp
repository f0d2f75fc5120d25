// The GPU memory plan: figures, the choice of plan with fake limits and fake layouts, the
// placement of packed chunks and the final checks; then the real flattening once.
#include "solver_fixtures.h"

#include "gto-engine/src/gpu/memory_plan.h"

#include <gtest/gtest.h>

using namespace gto::gpu;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

// A layout of the given size; with pages when the mode packs rows. `k_extra` adds host
// words per call so a test can steer each candidate's footprint.
struct FakePlanner {
    std::uint64_t hands = 10, work_rows = 10, regret_floats = 1000;
    std::vector<std::uint64_t> host_words = {};  // per packed-on-card call; 0 when short
    std::vector<std::uint64_t> chunk_words = {100, 100};
    std::vector<std::tuple<std::uint64_t, RowMode, bool>> calls;

    LayoutPlanner fn() {
        // The planner holds a pointer to this object, so the object must outlive it. In return,
        // changes to the fields between two calls take effect, and the recorded calls can be read
        // afterwards. The fourth argument, the limit, is ignored.
        return [this](std::uint64_t budget, RowMode mode, bool card, std::uint64_t) -> GpuResult<GpuLayout> {
            GpuLayout l;
            l.hands = hands;
            l.work_rows = work_rows;
            l.regret_floats = regret_floats;
            l.pref_rows = 1;
            l.pref_stride = 86;
            l.itab.assign(100, 0);
            l.ftab.assign(40, 0.0f);
            if (mode != RowMode::Resident) {
                Pages p;
                for (std::uint64_t w : chunk_words) {
                    PageRecord r;
                    // The second half takes the remainder, so an odd count loses nothing: 1 word
                    // becomes 0 and 1. The scale counts 3 and 2 add up to the 5 reported as
                    // chunk_scales.
                    r.half[0].word_count = w / 2;
                    r.half[1].word_count = w - w / 2;
                    r.half[0].scale_count = 3;
                    r.half[1].scale_count = 2;
                    p.chunks.push_back(r);
                }
                p.chunk_words = 100;
                p.chunk_scales = 5;
                // This counts the earlier calls made for the card, which is the index of the
                // present one, because the call is recorded only at the end. Recording it sooner
                // would skip the first entry of host_words. Calls beyond that list, and calls not
                // made for the card, report 200 words.
                const std::size_t n_card = std::size_t(std::count_if(calls.begin(), calls.end(),
                                                                     [](const auto& c) { return std::get<2>(c); }));
                p.host_words = card && n_card < host_words.size() ? host_words[n_card] : 200;
                p.host_scales = 10;
                l.pages = p;
            }
            calls.emplace_back(budget, mode, card);
            return l;
        };
    }
};

MemoryInputs inputs(std::uint64_t usable_bytes) {
    MemoryInputs in;
    // With these figures the reserve is 768 MiB and usable the given amount.
    in.dedicated = 1'000'000'000;
    in.available = usable_bytes + 805'306'368;
    in.max_buffer_size = 2 * GiB;
    in.max_storage_binding = 2 * GiB;
    in.min_storage_alignment = 256;
    in.node_count = 1000;
    in.row_floats = 1000;
    return in;
}

}  // namespace

TEST(GpuMemoryPlan, Figures) {
    // The reserve fits 15 percent of dedicated memory with a floor of 768 MiB: 8'000'000'000 gives
    // 1'200'000'000, while 4'000'000'000 would give 600'000'000 and is raised. Usable memory is
    // available less reserve, and stops at 0 instead of wrapping when the reserve is larger. With
    // no figures known, 4 GiB is assumed usable.
    struct Case {
        std::optional<std::uint64_t> dedicated, available;
        std::uint64_t reserve, usable;
    } cases[] = {
        {std::nullopt, std::nullopt, 805'306'368, 4'294'967'296},
        {8'000'000'000, 5'000'000'000, 1'200'000'000, 3'800'000'000},
        {4'000'000'000, 3'000'000'000, 805'306'368, 3'000'000'000 - 805'306'368},
        {4'000'000'000, 500'000'000, 805'306'368, 0},
    };
    for (const Case& c : cases) {
        MemoryInputs in;
        in.dedicated = c.dedicated;
        in.available = c.available;
        in.max_buffer_size = 3;
        in.max_storage_binding = 2;
        const MemoryFigures f = memory_figures(in);
        EXPECT_EQ(f.reserve, c.reserve);
        EXPECT_EQ(f.usable, c.usable);
        // The smaller of the two device limits counts, here 2 out of 3 and 2.
        EXPECT_EQ(f.per_buffer_limit, 2u);
    }
}

TEST(GpuMemoryPlan, ChoiceTable) {
    // The sum is 268'507'456 bytes. Exactly that much usable memory is still too little for the
    // resident plan; one byte more is enough.
    const std::uint64_t need = 64 * 1000 + 8 * 1000 + 268'435'456;  // resident threshold, exclusive
    // The limit rows compare 4 bytes a float with two buffers: 1000 floats need 4000 bytes, just
    // twice 2000, and stay resident, while 1001 need 4004 and go to the packed plan. Where
    // host_words are given, each entry answers one attempt, and after four that do not fit the
    // plan falls back to streaming.
    struct Case {
        const char* name;
        std::uint64_t usable;
        std::optional<std::string> env;
        std::uint64_t row_floats;
        std::uint64_t limit;
        std::vector<std::uint64_t> host_words;  // packed-on-card candidates' host words
        PlanKind kind;
        std::size_t card_calls;
    } cases[] = {
        {"fits resident", 4 * GiB, std::nullopt, 1000, 2 * GiB, {}, PlanKind::Resident, 0},
        {"forced stream", 4 * GiB, "1", 1000, 2 * GiB, {}, PlanKind::Streamed, 0},
        {"card asked", 4 * GiB, "card", 1000, 2 * GiB, {}, PlanKind::PackedOnCard, 1},
        {"split asked", 4 * GiB, "split", 1000, 2 * GiB, {}, PlanKind::PackedOnCard, 1},
        {"padded card has no effect", 4 * GiB, "card ", 1000, 2 * GiB, {}, PlanKind::Resident, 0},
        {"upper case has no effect", 4 * GiB, "CARD", 1000, 2 * GiB, {}, PlanKind::Resident, 0},
        {"resident threshold is strict", need, std::nullopt, 1000, 2 * GiB, {}, PlanKind::Streamed, 0},
        {"one byte above the threshold", need + 1, std::nullopt, 1000, 2 * GiB, {}, PlanKind::Resident, 0},
        {"4F equal to twice the limit", 4 * GiB, std::nullopt, 1000, 2000, {}, PlanKind::Resident, 0},
        {"4F above twice the limit", 4 * GiB, std::nullopt, 1001, 2000, {}, PlanKind::PackedOnCard, 1},
        {"too big for the card: the third budget fits", 2 * GiB, "card", 1000, 2 * GiB,
         {3 * GiB, 2 * GiB, 1000}, PlanKind::PackedOnCard, 3},
        {"no budget fits: streamed", 2 * GiB, "card", 1000, 2 * GiB, {GiB, GiB, GiB, GiB}, PlanKind::Streamed, 4},
        {"packed need too large to search", GiB, "card", 1000, 2 * GiB, {}, PlanKind::Streamed, 0},
    };
    for (const Case& c : cases) {
        MemoryInputs in = inputs(c.usable);
        in.stream_env = c.env;
        in.row_floats = c.row_floats;
        in.max_buffer_size = in.max_storage_binding = c.limit;
        FakePlanner fake;
        fake.host_words = c.host_words;
        // The layout reports fewer floats than row_floats, so the cases with a limit of 2000 bytes
        // are settled by the choice of plan and do not fail a later buffer check.
        fake.regret_floats = 100;
        auto r = plan_memory(in, fake.fn());
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(int(r->kind), int(c.kind)) << c.name;
        std::size_t card = 0;
        // The flag adds 1 for each layout requested for the card, so this is the number of budgets
        // tried.
        for (const auto& call : fake.calls) card += std::get<2>(call);
        EXPECT_EQ(card, c.card_calls) << c.name;
    }
}

TEST(GpuMemoryPlan, CandidateWhoseFootprintEqualsUsableIsTaken) {
    MemoryInputs in = inputs(2 * GiB);
    in.stream_env = "card";
    FakePlanner probe;
    probe.host_words = {0};
    auto first = plan_memory(in, probe.fn());
    ASSERT_TRUE(first.ok());
    // Footprint of that candidate with no host words, and host words that fill it exactly.
    const GpuLayout& l = first->layout;
    // The terms add up to 3760 bytes for a layout without host words. Each host word costs 8 bytes
    // more, so (usable - 3760) / 8 words fill the memory to the last byte. If the size of a fake
    // table changes, this sum must change too.
    const std::uint64_t k0 = (4 * 5 + 768) * 2 + 8 * (0 + 10) + 8 * (0 + 0) + 12 * 10 * 10 + 4 * 86 + 4 * (100 + 40);
    ASSERT_EQ(l.pages->host_words, 0u);
    const std::uint64_t usable = 2 * GiB;
    FakePlanner exact;
    exact.host_words = {(usable - k0) / 8};
    // The division has to be exact; otherwise the footprint would fall short of usable and
    // equality would not be tested.
    ASSERT_EQ((usable - k0) % 8, 0u);
    auto taken = plan_memory(in, exact.fn());
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(int(taken->kind), int(PlanKind::PackedOnCard));
    FakePlanner over;
    // One more word puts the first attempt 8 bytes over. The second entry is 0, so the next
    // attempt fits and the plan is still packed on the card.
    over.host_words = {(usable - k0) / 8 + 1, 0};
    auto second = plan_memory(in, over.fn());
    // A rejected candidate is retried with three quarters of its budget, in whole numbers.
    EXPECT_EQ(std::get<0>(over.calls[1]), 3 * (std::get<0>(over.calls[0])) / 4);
    EXPECT_EQ(int(second->kind), int(PlanKind::PackedOnCard));
}

TEST(GpuMemoryPlan, TraceLinesAndPlacement) {
    MemoryInputs in = inputs(2 * GiB);
    in.stream_env = "card";
    in.trace = true;
    in.min_storage_alignment = 256;
    in.max_buffer_size = in.max_storage_binding = 1024;
    FakePlanner fake;
    fake.regret_floats = 100;
    fake.hands = fake.work_rows = 4;
    fake.chunk_words = {100, 50, 1};
    // Capturing ends before the first assertion, so a failing test does not leave stderr
    // redirected.
    testing::internal::CaptureStderr();
    auto r = plan_memory(in, fake.fn());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->trace_lines.size(), 1u);
    EXPECT_EQ(err, r->trace_lines[0]);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(r->trace_lines[0].rfind("[gpu-plan] packed-on-card: pages 0.00 GB,", 0), 0u) << r->trace_lines[0];
    EXPECT_NE(r->trace_lines[0].find("chunks 3 (0 split by river card)\n"), std::string::npos);
    // Rows: 400 → 512, 200 → 256, 4 → 256 bytes; scales 4 × (5 + 5) = 40 → 256. With a
    // 1024-byte limit the first buffer takes 512 + 256 + 256, the scales all three.
    ASSERT_EQ(r->placements.size(), 3u);
    // Fill levels count the padding as well: 512 + 256 + 256 is exactly 1024, and a buffer filled
    // to its limit is still accepted.
    EXPECT_EQ(r->card_fills[0], (std::vector<std::uint64_t>{1024}));
    EXPECT_EQ(r->card_fills[2], (std::vector<std::uint64_t>{768}));
    EXPECT_EQ(r->placements[1].regrets.offset, 512u);
    EXPECT_EQ(r->placements[2].strategy.offset, 768u);
    EXPECT_EQ(r->placements[2].scales.size, 256u);
    // Chunks that no longer fit one buffer open the next one.
    fake.calls.clear();
    // Three chunks of 100 words take 512 bytes each after alignment, 1536 in all. Two fill the
    // first buffer, and the third starts the second buffer at offset 0; a chunk is not divided
    // between buffers.
    fake.chunk_words = {100, 100, 100};
    auto r2 = plan_memory(in, fake.fn());
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->card_fills[0], (std::vector<std::uint64_t>{1024, 512}));
    EXPECT_EQ(r2->placements[2].regrets.buffer, 1u);
    EXPECT_EQ(r2->placements[2].regrets.offset, 0u);
}

TEST(GpuMemoryPlan, FinalChecks) {
    // Split: R within a quarter of the limit stays in the first buffer.
    {
        FakePlanner fake;
        fake.regret_floats = 100;
        MemoryInputs in = inputs(4 * GiB);
        in.max_buffer_size = in.max_storage_binding = 4000;
        auto r = plan_memory(in, fake.fn());
        ASSERT_TRUE(r.ok()) << r.error().display();
        // The 100 floats fit well within the 1000 that a limit of 4000 bytes allows, so the split
        // point is the full count and nothing goes to a second buffer. The planned size below
        // comes to 2916 bytes.
        EXPECT_EQ(r->split, 100u);
        EXPECT_TRUE(r->no_split);
        EXPECT_EQ(r->planned_bytes, 4 * 100 + 8 * 100 + 4 * 86 + 12 + 8 * 100 + 4 * 140);
    }
    // A limit of 1'000'000'000 bytes holds 250'000'000 floats, so 501'000'000 leave 251'000'000
    // for the second buffer, or 1'004'000'000 bytes. In the reach case, 12'000 * 12'000 * 8 is
    // 1'152'000'000 bytes. Small amounts print as 0.0 GB, so a message can show the same figure
    // twice and still be a refusal.
    struct Case {
        const char* name;
        std::uint64_t usable, limit, regret_floats, hands, work_rows;
        const char* display;
    } cases[] = {
        {"usable 0", 0, 2 * GiB, 100, 10, 10, "needs 0.0 GB of GPU memory, 0.0 GB available"},
        {"second regret buffer over the limit", 4 * GiB, 1'000'000'000, 501'000'000, 1, 1,
         "not supported on the GPU: a 1.0 GB buffer exceeds this adapter's 1.0 GB per-buffer limit"},
        {"reach over the limit", 4 * GiB, 1'000'000'000, 10, 12'000, 12'000,
         "not supported on the GPU: a 1.2 GB buffer exceeds this adapter's 1.0 GB per-buffer limit"},
        {"planned above usable", 1'000'000, 2 * GiB, 200'000, 10, 10,
         "needs 0.0 GB of GPU memory, 0.0 GB available"},
    };
    for (const Case& c : cases) {
        FakePlanner fake;
        fake.regret_floats = c.regret_floats;
        fake.hands = c.hands;
        fake.work_rows = c.work_rows;
        MemoryInputs in = inputs(c.usable);
        // One available byte lies below the reserve, so usable memory has to be clamped to 0 and
        // not wrap to a huge value.
        if (c.usable == 0) in.available = 1;  // below the reserve
        in.max_buffer_size = in.max_storage_binding = c.limit;
        // The choice of plan looks at row_floats, while the final checks look at the layout's
        // regret_floats. Keeping the first small lets the large layouts get past the choice and
        // fail in the checks.
        in.row_floats = 10;
        auto r = plan_memory(in, fake.fn());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().display(), c.display) << c.name;
    }
}

TEST(GpuMemoryPlan, RealLayoutsOfASmallTree) {
    using namespace solver_fixtures;
    const gto::Solver s = build(chance_tree(0.0f, 0.0f), polar_flop(), chance_oop(), chance_ip(), true);
    std::uint64_t F = 0;
    for (std::uint64_t n : compute_row_lengths(s)) F += n;
    // The row lengths are computed apart from the regret storage and must add up to its total,
    // since the memory plan relies on such a count before any layout exists.
    EXPECT_EQ(F, s.regrets.total());
    auto planner = [&s](std::uint64_t b, RowMode m, bool card, std::uint64_t lim) {
        return plan_gpu_layout(s, b, m, card, lim);
    };
    struct Case {
        std::optional<std::string> env;
        PlanKind kind;
    } cases[] = {{std::nullopt, PlanKind::Resident}, {"1", PlanKind::Streamed}, {"card", PlanKind::PackedOnCard}};
    for (const Case& c : cases) {
        // Without memory figures the plan assumes 4 GiB usable, as the Figures test shows. That is
        // ample for this tree, so the stream setting alone decides the kind of plan.
        MemoryInputs in = memory_inputs(s, std::nullopt, std::nullopt, 2 * GiB, 2 * GiB, 64);
        // The setting is assigned for every case, so the outcome does not depend on what
        // memory_inputs put there.
        in.stream_env = c.env;
        in.trace = false;
        auto r = plan_memory(in, planner);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(int(r->kind), int(c.kind)) << c.env.value_or("unset");
        // Pages exist exactly when rows are packed. Both packed plans store them as 16-bit floats,
        // which the next check confirms.
        EXPECT_EQ(r->layout.pages.has_value(), c.kind != PlanKind::Resident);
        if (c.kind != PlanKind::Resident) {
            EXPECT_TRUE(r->layout.pages->packed_f16);
        }
        EXPECT_LE(r->planned_bytes, r->usable);
    }
}
