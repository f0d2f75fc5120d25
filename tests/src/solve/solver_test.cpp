// The solve driver: request records, the memory guard's decisions, and whole solves on a
// small spot through the thread, the pool and the event channel.
#include "src/solve/solver.h"

#include "gto-engine/src/cfr/best_response.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/gpu/probe.h"
#include "gto-engine/src/iso.h"
#include "poker_eval/eval/seven.h"

#include "tests/gto-engine/gpu_support.h"
#include "tests/src/solve/solve_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace norvik;
using Kind = GuardDecision::Kind;

namespace {

constexpr uint64_t GiB = 1073741824ull;

// The shared spot has a pot and stack of 1000, 2 cores and a target exploitability of 0, so
// `max_iter` or a cancel ends the run, and the tests can expect exact iteration counts.
SolverInput small_input(uint32_t max_iter) { return norvik::testing::small_solver_input(max_iter); }

// Runs a whole solve on the calling thread and returns its events in order. Nothing reads the
// channel until `run_solve` has returned, so its sends must not wait for a reader. The game is
// left in the local slot and goes with it; `run_solve_collect` is the variant that keeps it.
std::vector<SolverEvent> run_collect(SolverInput in, bool cancel_first = false) {
    auto [tx, rx] = Channel<SolverEvent>::make();
    std::atomic<bool> cancel{cancel_first};
    OutcomeSlot slot;
    run_solve(std::move(in), std::move(tx), cancel, slot);
    std::vector<SolverEvent> out;
    SolverEvent ev;
    while (rx.try_recv(ev) == RecvStatus::Value) out.push_back(ev);
    return out;
}

// Polls the handle until `done` holds for its newest event or the deadline passes (a slow
// sanitizer build needs minutes where a release build needs a second); the last event.
template <typename Done>
SolverEvent drain_until(SolveHandle& h, Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    // On a timeout the newest event is returned all the same, so a caller has to check its kind;
    // getting an event back does not mean that `done` held.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The first drain comes before the loop, so an event that already satisfies `done` is returned
    // without a sleep.
    SolverEvent ev = drain_solver_events(h);
    while (!done(ev) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ev = drain_solver_events(h);
    }
    return ev;
}

}  // namespace

TEST(SolverRequest, SizesCombosAndDurations) {
    // Spaces around an entry and the percent sign are ignored: "33, 75%" gives 0.33 and 0.75.
    EXPECT_EQ(parse_size_fractions("33, 75%"), (std::vector<float>{0.33f, 0.75f}));
    EXPECT_EQ(parse_size_fractions(""), std::vector<float>{});
    // Entries that are not a positive number are skipped and the rest of the list survives: "x"
    // and "-5" go, "+50" reads as 0.5, and both signs of "100%%" are stripped.
    EXPECT_EQ(parse_size_fractions("x,+50,-5,100%%"), (std::vector<float>{0.5f, 1.0f}));
    // A 0 % size is dropped, as the spot setup's hover says, instead of becoming a 1-chip bet.
    EXPECT_EQ(parse_size_fractions("0,33,0%"), (std::vector<float>{0.33f}));

    Range r;
    EXPECT_TRUE(collect_weighted_combos(r).empty());
    // A weight counts as soon as it is above zero, however small, so index 0 stays in, while the
    // NaN at index 5 is dropped. That leaves two combos out of three written slots.
    r[0] = 1e-9f;
    r[5] = std::nanf("");
    // 1325 is the last of the 52 * 51 / 2 = 1326 two-card combos, so it has to map to the two
    // highest cards, 50 and 51.
    r[1325] = 0.5f;
    auto c = collect_weighted_combos(r);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].c1, 0);
    EXPECT_EQ(c[0].c2, 1);
    EXPECT_EQ(c[1].c1, 50);
    EXPECT_EQ(c[1].c2, 51);

    // Seconds are rounded before they are split: 59.5 becomes 60 and shows as 1:00, and 3599.4
    // stays at 59:59. Hours are not folded into days: 90061 = 25 * 3600 + 61 gives 25:01:01. Zero,
    // negative and non-finite times show the dash, but 0.4 is a real time and shows 0s.
    struct D { float s; const char* want; };
    for (auto d : {D{0.0f, "—"}, D{-1.0f, "—"}, D{std::nanf(""), "—"}, D{INFINITY, "—"}, D{0.4f, "0s"}, D{59.5f, "1:00"},
                   D{3599.4f, "59:59"}, D{3600.0f, "1:00:00"}, D{90061.0f, "25:01:01"}})
        EXPECT_EQ(format_duration(d.s), d.want) << d.s;
    EXPECT_EQ(name_solver_thread(3), "solver-3");

    SolverInput in;
    // 300 is clamped to 255 and not wrapped, which would have left 44 in an 8-bit count.
    in.config.max_raises_per_street = 300;
    auto s = build_street_sizing(in, "40", "", "", "", "");
    EXPECT_EQ(s.max_raises, 255);
    EXPECT_FALSE(s.unlimited_raises);
    // A cap of 0 means no cap. The number stays 0, so code that reads `max_raises` has to look at
    // `unlimited_raises` first.
    in.config.max_raises_per_street = 0;
    s = build_street_sizing(in, "40", "", "", "", "");
    EXPECT_EQ(s.max_raises, 0);
    EXPECT_TRUE(s.unlimited_raises);

    struct I { const char* v; bool on; };
    // The value is not trimmed, so " false" with its leading space leaves the setting on, as does
    // an unknown word such as "no". An empty value turns it off, while a null pointer, as `getenv`
    // gives for an unset variable, leaves it on.
    for (auto i : {I{"FALSE", false}, I{"0", false}, I{"", false}, I{"no", true}, I{" false", true}, I{"1", true}})
        EXPECT_EQ(iso_enabled(i.v), i.on) << i.v;
    EXPECT_TRUE(iso_enabled(nullptr));
}

TEST(MemoryGuard, DecisionTable) {
    MemoryFigures f;
    f.nodes = 1000;
    f.decision_entries = 100'000'000;  // 0.93 GiB of f32 regrets + sums at 4 bytes each
    f.chance_entries = 1'000'000;
    f.street_entries = {10'000'000, 20'000'000, 70'000'000};
    f.street_actions = {100, 1000, 100'000};
    uint64_t est = estimate_bytes(f, false), est16 = estimate_bytes(f, true);
    // Worked through: 100,000,000 decision entries at 8 bytes plus 1,000,000 chance entries at 4
    // bytes is 804,000,000, times 1.25 is 1,005,000,000, plus 64 bytes for each of 1000 nodes is
    // 1,005,064,000. The node part is added after the margin.
    EXPECT_EQ(est, uint64_t((100'000'000ull * 8 + 4'000'000) * 1.25) + 64'000);
    // Compression halves only the decision entries, to 4 bytes; chance entries and nodes cost the
    // same. The sum is 404,000,000 * 1.25 + 64,000 = 505,064,000 bytes.
    EXPECT_EQ(est16, uint64_t((100'000'000ull * 4 + 4'000'000) * 1.25) + 64'000);
    // Free memory such that the budget (85 %) sits between the 16- and 32-bit estimates.
    uint64_t between = uint64_t(double(est16 + (est - est16) / 2) / 0.85);
    // The cast rounds down, so one byte is added to keep 85 % of this figure from falling just
    // short of the bucketed estimate.
    uint64_t tiny = uint64_t(double(estimate_bucketed_bytes(f, 400)) / 0.85) + 1;  // only buckets fit
    uint64_t none = 1000;

    // `compress` says the request is already 16-bit; `allow_c` and `allow_b` say whether the guard
    // may switch to 16-bit or to buckets by itself. A null text in the last two fields leaves that
    // check out.
    struct Row {
        const char* name;
        bool compress, allow_c, allow_b;
        uint64_t free;
        Kind kind;
        const char* refusal_has;
        const char* refusal_lacks;
    };
    // The order of preference shows in the rows: as asked, then 16-bit, then buckets. In the third
    // row buckets are allowed, yet the guard refuses and gives the 16-bit tip, because 16-bit
    // alone would fit and the caller did not allow it. A tip is given only for a step that would
    // help, so the last row has none.
    const Row rows[] = {
        {"fits", false, false, false, 64 * GiB, Kind::Fits, nullptr, nullptr},
        {"16-bit fallback", false, true, false, between, Kind::Compress, nullptr, nullptr},
        {"interactive gets the 16-bit tip", false, false, true, between, Kind::Refuse, "Tip: turning on \"16-bit compress\"", nullptr},
        {"compress+bucket search", false, true, true, tiny, Kind::Buckets, nullptr, nullptr},
        {"compress only, bucket tip", false, true, false, tiny, Kind::Refuse, "Low-memory fallback", "16-bit compress\" (in"},
        {"already compressed", true, false, false, tiny, Kind::Refuse, " (with 16-bit compression)", "(in Bet Sizing)"},
        {"already compressed buckets", true, false, true, tiny, Kind::Buckets, nullptr, nullptr},
        {"nothing fits: no tip", false, true, true, none, Kind::Refuse, "no solve was run.\n\nTo make it fit", "Tip:"},
    };
    for (const auto& r : rows) {
        // The `between` figure traced: the midpoint of the estimates is 755,064,000, divided by
        // 0.85 about 888,310,588 bytes free. The guard's budget is then about 755 million bytes,
        // above the 16-bit need of 505 million and below the 32-bit need of 1,005 million.
        auto d = memory_guard(f, r.compress, r.allow_c, r.allow_b, r.free);
        EXPECT_EQ(d.kind, r.kind) << r.name;
        if (r.refusal_has) {
            EXPECT_NE(d.refusal.find(r.refusal_has), std::string::npos) << r.name << "\n" << d.refusal;
        }
        if (r.refusal_lacks) {
            EXPECT_EQ(d.refusal.find(r.refusal_lacks), std::string::npos) << r.name << "\n" << d.refusal;
        }
        if (r.kind == Kind::Buckets) {
            EXPECT_EQ(d.buckets, 400u) << r.name;
            ASSERT_EQ(d.status.size(), 1u);
            // `rfind` with position 0 tests for a prefix. The text after the tilde is the size
            // estimate, which is left out of the comparison.
            EXPECT_EQ(d.status[0].rfind("Very low memory — solving with river bucketing @ 400 (16-bit, ~", 0), 0u);
        }
    }
    // A failed memory query assumes 12 GiB free.
    auto d = memory_guard(f, false, false, false, std::nullopt);
    // 12.0 * 0.85 = 10.2, so the message shows the assumed figure and the budget taken from it.
    EXPECT_NE(d.stderr_lines[0].find("vs 12.0 GiB free (budget 10.2 GiB @ 85%)"), std::string::npos) << d.stderr_lines[0];
    // Saturation: an absurd tree is refused, never wrapped into a small figure.
    MemoryFigures huge = f;
    // At 8 bytes an entry this needs about 2.7 times what 64 bits can hold. A wrapped product
    // could look small enough to pass the guard.
    huge.decision_entries = UINT64_MAX / 3;
    EXPECT_EQ(estimate_bytes(huge, false), UINT64_MAX);
}

TEST(SolveDriver, EventOrderAndFinish) {
    auto evs = run_collect(small_input(3));
    // The loop below reads up to index 5: two status lines, progress 0 and progress 1 to 3. The
    // size is asserted first so that a short run fails here and does not read past the end.
    ASSERT_GE(evs.size(), 6u);
    EXPECT_EQ(evs[0].get<SolverEvent::Status>()->text, "Building game tree (iso)…");
    EXPECT_EQ(evs[1].get<SolverEvent::Status>()->text, "Precomputing showdowns (parallel)…");
    auto* p0 = evs[2].get<SolverEvent::Progress>();
    ASSERT_TRUE(p0);
    EXPECT_EQ(p0->iteration, 0u);
    // No exploitability has been measured before the first iteration, and NaN says so; 0 would
    // read as a perfect solution.
    EXPECT_TRUE(std::isnan(p0->exploit));
    for (uint32_t i = 1; i <= 3; ++i) {
        auto* p = evs[2 + i].get<SolverEvent::Progress>();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->iteration, i);
        EXPECT_EQ(p->max_iter, 3u);
        EXPECT_TRUE(std::isfinite(p->exploit));
    }
    auto* fin = evs.back().get<SolverEvent::Finished>();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->iterations, 3u);
    // The input sets no device, so this also pins the default: a plain processor solve, not
    // reported as a fallback.
    EXPECT_EQ(fin->backend.kind, SolveBackend::Kind::Cpu);
    EXPECT_FALSE(fin->compressed);
}

TEST(SolveDriver, DeviceRequestsSayWhyTheCardIsNotUsed) {
    // With the only back end named away the probe finds no adapter on any machine.
    setenv("NORVIK_GPU_BACKEND", "dx12", 1);
    struct Case {
        SolverDevice device;
        const char* first_words;  // what the fallback reason starts with
    } cases[] = {
        {SolverDevice::Gpu, "no usable GPU: no Vulkan or Direct3D 12 adapter found"},
        {SolverDevice::Auto, "no usable GPU: no Vulkan or Direct3D 12 adapter found"},
    };
    // Auto gives the same reason as an explicit request here, because the spot is not below the
    // default small-tree threshold and Auto gets as far as looking for an adapter.
    for (const Case& c : cases) {
        auto in = small_input(1);
        in.device = c.device;
        auto evs = run_collect(in);
        auto* fin = evs.back().get<SolverEvent::Finished>();
        ASSERT_TRUE(fin);
        ASSERT_EQ(fin->backend.kind, SolveBackend::Kind::CpuFallback);
        ASSERT_TRUE(fin->backend.reason);
        EXPECT_EQ(*fin->backend.reason, c.first_words);
    }
    // Environment variables belong to the whole process, so the switch has to go before later
    // tests look for a card.
    unsetenv("NORVIK_GPU_BACKEND");
}

namespace {

// Whether this machine has a Vulkan device the test switch lets the driver use.
bool software_card() {
    // Leaves the switch set on purpose: the solves that follow in the calling test need it too,
    // and the caller unsets it at its end.
    setenv("NORVIK_GPU_ALLOW_SOFTWARE", "1", 1);
    unsetenv("NORVIK_GPU_BACKEND");
    return gto::gpu::select_adapter().ok();
}

}  // namespace

TEST(SolveDriver, GpuRequestRunsOnTheCardOrRestartsOnTheProcessor) {
    SKIP_SOFTWARE_VULKAN_UNDER_LEAK_CHECKER();
    if (!software_card()) GTEST_SKIP() << "no Vulkan device on this machine";
    {
        // The processor's run of the same spot, kept as the reference for the exploitability check
        // further down.
        auto evs = run_collect(small_input(3));
        auto in = small_input(3);
        in.device = SolverDevice::Gpu;
        OutcomeSlot slot;
        auto [tx, rx] = Channel<SolverEvent>::make();
        std::atomic<bool> cancel{false};
        // A second solve while the card is held falls back with the busy reason.
        std::optional<SolveBackend> second;
        SolveEnvironment env;
        // The hook runs inside the outer `run_solve`, so the nested solve starts while the card is
        // held. It uses `run_collect`, which passes no hook, so it cannot nest again, and `second`
        // keeps it to one run.
        env.before_iteration = [&](uint32_t i) {
            if (i != 1 || second) return;
            auto in2 = small_input(1);
            in2.device = SolverDevice::Gpu;
            auto e2 = run_collect(in2);
            if (auto* f = e2.back().get<SolverEvent::Finished>()) second = f->backend;
        };
        run_solve(std::move(in), std::move(tx), cancel, slot, env);
        std::vector<SolverEvent> out;
        SolverEvent ev;
        while (rx.try_recv(ev) == RecvStatus::Value) out.push_back(ev);
        auto* fin = out.back().get<SolverEvent::Finished>();
        ASSERT_TRUE(fin);
        EXPECT_EQ(fin->backend.kind, SolveBackend::Kind::Gpu);
        EXPECT_EQ(fin->iterations, 3u);
        // Empty if the hook never ran or the nested solve did not finish, so this also proves that
        // the two solves overlapped.
        ASSERT_TRUE(second);
        EXPECT_EQ(second->kind, SolveBackend::Kind::CpuFallback);
        ASSERT_TRUE(second->reason);
        EXPECT_EQ(*second->reason, "the GPU is busy with another solve");
        // The same exploitability as the processor's solve of the same iterations.
        auto* cfin = evs.back().get<SolverEvent::Finished>();
        ASSERT_TRUE(cfin);
        // The card's figure is compared within 1 % of the processor's, not for equality; only the
        // driver against the engine loop is held to the exact value.
        EXPECT_NEAR(fin->exploit, cfin->exploit, 0.01 * std::fabs(cfin->exploit));
    }
    {
        // The flag was released: a failing card solve restarts on the processor.
        setenv("NORVIK_GPU_TEST_FAIL_AT", "1", 1);
        auto in = small_input(2);
        in.device = SolverDevice::Gpu;
        auto evs = run_collect(in);
        // Unset straight after the run and before the checks, so that a failed assertion cannot
        // pass the simulated failure on to the next test.
        unsetenv("NORVIK_GPU_TEST_FAIL_AT");
        auto* fin = evs.back().get<SolverEvent::Finished>();
        ASSERT_TRUE(fin);
        // The restart runs the full cap of 2 iterations on the processor, and the finish still
        // carries the card's error as the fallback reason.
        EXPECT_EQ(fin->iterations, 2u);
        EXPECT_EQ(fin->backend.kind, SolveBackend::Kind::CpuFallback);
        ASSERT_TRUE(fin->backend.reason);
        EXPECT_EQ(*fin->backend.reason, "GPU error at iteration 0: GPU error: simulated failure (test hook)");
    }
    {
        // Auto on a software renderer keeps to the processor and names the adapter.
        auto in = small_input(1);
        in.device = SolverDevice::Auto;
        auto evs = run_collect(in);
        auto* fin = evs.back().get<SolverEvent::Finished>();
        ASSERT_TRUE(fin);
        EXPECT_EQ(fin->backend.kind, SolveBackend::Kind::CpuFallback);
        ASSERT_TRUE(fin->backend.reason);
        const std::string tail = " is not a dedicated graphics card";
        // The adapter's name differs between machines, so only the tail is compared. The strict
        // size check demands some name in front of it and keeps the subtraction below from
        // wrapping.
        ASSERT_GT(fin->backend.reason->size(), tail.size());
        EXPECT_EQ(fin->backend.reason->substr(fin->backend.reason->size() - tail.size()), tail);
    }
    unsetenv("NORVIK_GPU_ALLOW_SOFTWARE");
}

namespace {

// A solve's events and its handed-back game.
struct SolveRun {
    std::vector<SolverEvent> events;
    std::optional<gto::Solver> game;
    const SolverEvent::Finished* finished() const { return events.back().get<SolverEvent::Finished>(); }
    bool sent_status(const std::string& text) const {
        for (const SolverEvent& e : events)
            if (auto* st = e.get<SolverEvent::Status>(); st && st->text == text) return true;
        return false;
    }
};

SolveRun run_solve_collect(SolverInput in, bool cancel_first = false, SolveEnvironment env = {}) {
    auto [tx, rx] = Channel<SolverEvent>::make();
    std::atomic<bool> cancel{cancel_first};
    OutcomeSlot slot;
    run_solve(std::move(in), std::move(tx), cancel, slot, env);
    SolveRun out;
    SolverEvent ev;
    while (rx.try_recv(ev) == RecvStatus::Value) out.events.push_back(ev);
    // Empty when the solve ended in an error, so tests check `game` before they use it.
    out.game = take_solve_outcome(slot);
    return out;
}

// The smallest flop spot: no bets, so every street checks through (still thousands of nodes).
SolverInput tiny_input(uint32_t max_iter) {
    SolverInput in = small_input(max_iter);
    in.config.effective_stack = 1;
    // Clearing the three bet lists is enough, since the base input already has empty raise and
    // donk lists.
    in.config.flop_bets = {"", ""};
    in.config.turn_bets = {"", ""};
    in.config.river_bets = {"", ""};
    return in;
}

}  // namespace

TEST(SolveDriver, TheRequestsDeviceReachesTheChoice) {
    SKIP_SOFTWARE_VULKAN_UNDER_LEAK_CHECKER();
    // Called once and before the loop even though some cases need no card, because the call also
    // sets the switch that the card cases depend on.
    const bool card = software_card();
    struct Case {
        const char* name;
        SolverDevice device;
        bool tiny;
        bool needs_card;
        SolveBackend::Kind kind;
        const char* reason;  // the whole reason, or its tail after the adapter's name
        // Whether the GPU set-up status is sent. It is for Auto and Gpu alike, even when the small
        // tree then decides for the processor; only a Cpu request skips it.
        bool setup_status;
    } cases[] = {
        {"cpu", SolverDevice::Cpu, false, false, SolveBackend::Kind::Cpu, nullptr, false},
        {"auto on a small tree", SolverDevice::Auto, true, false, SolveBackend::Kind::CpuFallback, "small tree", true},
        {"auto on a software renderer", SolverDevice::Auto, false, true, SolveBackend::Kind::CpuFallback,
         " is not a dedicated graphics card", true},
        // The size rule is Auto's alone.
        {"gpu on a small tree", SolverDevice::Gpu, true, true, SolveBackend::Kind::Gpu, nullptr, true},
    };
    for (const Case& c : cases) {
        if (c.needs_card && !card) continue;
        auto in = c.tiny ? tiny_input(2) : small_input(2);
        in.device = c.device;
        // "Small" as the rule sees it: the spot's tree is below the raised threshold.
        SolveEnvironment env;
        // Both tiny cases get the same raised threshold, so the only difference between them is
        // the device: Auto falls back and Gpu still takes the card.
        if (c.tiny) env.small_tree_nodes = 1000000;
        const SolveRun r = run_solve_collect(in, false, env);
        // Puts the error's text in the log first; the assertion below would only say that there
        // was no finish.
        if (auto* e = r.events.back().get<SolverEvent::Error>()) ADD_FAILURE() << c.name << ": " << e->text;
        ASSERT_TRUE(r.finished()) << c.name;
        EXPECT_EQ(r.finished()->backend.kind, c.kind) << c.name;
        EXPECT_EQ(r.sent_status("Setting up the GPU…"), c.setup_status) << c.name;
        if (c.reason) {
            ASSERT_TRUE(r.finished()->backend.reason) << c.name;
            const std::string& got = *r.finished()->backend.reason;
            const std::string want = c.reason;
            ASSERT_GE(got.size(), want.size()) << c.name;
            EXPECT_EQ(got.substr(got.size() - want.size()), want) << c.name;
            // This reason has no adapter name in front, so here the whole text has to match and
            // not only the tail.
            if (want == "small tree") {
                EXPECT_EQ(got, want) << c.name;
            }
        }
    }
    unsetenv("NORVIK_GPU_ALLOW_SOFTWARE");
}

TEST(SolveDriver, TheCardIsFreeAgainAfterEveryWayOutOfACardSolve) {
    SKIP_SOFTWARE_VULKAN_UNDER_LEAK_CHECKER();
    if (!software_card()) GTEST_SKIP() << "no Vulkan device on this machine";
    auto gpu_input = [](uint32_t iters) {
        auto in = tiny_input(iters);
        in.device = SolverDevice::Gpu;
        return in;
    };
    struct Case {
        const char* name;
        const char* fail_at;  // NORVIK_GPU_TEST_FAIL_AT
        const char* backend;  // NORVIK_GPU_BACKEND
        // A cancelled card solve still ends in Finished with kind Gpu; it is neither an error nor
        // a fallback.
        bool cancel_first;
        SolveBackend::Kind kind;
    } cases[] = {
        {"finish", nullptr, nullptr, false, SolveBackend::Kind::Gpu},
        {"error and restart", "1", nullptr, false, SolveBackend::Kind::CpuFallback},
        {"cancel", nullptr, nullptr, true, SolveBackend::Kind::Gpu},
        {"set-up fallback", nullptr, "dx12", false, SolveBackend::Kind::CpuFallback},
    };
    for (const Case& c : cases) {
        if (c.fail_at) setenv("NORVIK_GPU_TEST_FAIL_AT", c.fail_at, 1);
        if (c.backend) setenv("NORVIK_GPU_BACKEND", c.backend, 1);
        const SolveRun first = run_solve_collect(gpu_input(3), c.cancel_first);
        // Both switches have to be gone before the second solve, or it would fail or fall back for
        // its own reasons and say nothing about the card being free.
        unsetenv("NORVIK_GPU_TEST_FAIL_AT");
        unsetenv("NORVIK_GPU_BACKEND");
        ASSERT_TRUE(first.finished()) << c.name;
        EXPECT_EQ(first.finished()->backend.kind, c.kind) << c.name;
        // Whatever way the first solve left, the next one gets the card.
        const SolveRun next = run_solve_collect(gpu_input(1));
        ASSERT_TRUE(next.finished()) << c.name;
        // If the first solve still held the card, this one would finish as a fallback with the
        // busy reason.
        EXPECT_EQ(next.finished()->backend.kind, SolveBackend::Kind::Gpu) << c.name;
    }
    unsetenv("NORVIK_GPU_ALLOW_SOFTWARE");
}

TEST(SolveDriver, APagedCardSolveWithoutIterationsHandsBackOneRowPerNode) {
    SKIP_SOFTWARE_VULKAN_UNDER_LEAK_CHECKER();
    if (!software_card()) GTEST_SKIP() << "no Vulkan device on this machine";
    const SolveRun cpu = run_solve_collect(tiny_input(3));
    ASSERT_TRUE(cpu.finished());
    for (const char* mode : {"1", "card"}) {
        setenv("NORVIK_GPU_STREAM", mode, 1);
        // A cap of 0, and a cancel before the first step.
        for (bool cancel_first : {false, true}) {
            // The cancelled run gets a cap of 5, so its 0 iterations can only come from the
            // cancel; in the other run the cap itself is 0.
            auto in = tiny_input(cancel_first ? 5 : 0);
            in.device = SolverDevice::Gpu;
            const SolveRun r = run_solve_collect(in, cancel_first);
            ASSERT_TRUE(r.finished()) << mode;
            EXPECT_EQ(r.finished()->backend.kind, SolveBackend::Kind::Gpu) << mode;
            EXPECT_EQ(r.finished()->iterations, 0u) << mode;
            ASSERT_TRUE(r.game) << mode;
            // Even when nothing was iterated, the strategy sums handed back must have a row for
            // each tree node, so that code walking the tree can look up any node.
            EXPECT_EQ(r.game->strategy_sum.node_count(), r.game->tree.size()) << mode << " cancel " << cancel_first;
        }
        // A paged solve that iterates reports its checks from the card.
        auto in = tiny_input(3);
        in.device = SolverDevice::Gpu;
        const SolveRun r = run_solve_collect(in);
        ASSERT_TRUE(r.finished()) << mode;
        EXPECT_EQ(r.finished()->backend.kind, SolveBackend::Kind::Gpu) << mode;
        EXPECT_NEAR(r.finished()->exploit, cpu.finished()->exploit, 0.01 * std::fabs(cpu.finished()->exploit)) << mode;
        ASSERT_TRUE(r.game) << mode;
        EXPECT_EQ(r.game->strategy_sum.node_count(), r.game->tree.size()) << mode;
    }
    unsetenv("NORVIK_GPU_STREAM");
    unsetenv("NORVIK_GPU_ALLOW_SOFTWARE");
}

TEST(SolveDriver, EdgeCasesOfTheLoop) {
    // No iteration: Progress 0 then Finished with NaN.
    auto evs = run_collect(small_input(0));
    auto* fin = evs.back().get<SolverEvent::Finished>();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->iterations, 0u);
    EXPECT_TRUE(std::isnan(fin->exploit));
    // A cancel before the first step still finishes with a game.
    evs = run_collect(small_input(100), true);
    fin = evs.back().get<SolverEvent::Finished>();
    ASSERT_TRUE(fin);
    // The cap was 100, so stopping at 0 shows that the cancel flag is read before the first step
    // and not only after it.
    EXPECT_EQ(fin->iterations, 0u);
    // Empty ranges: the OOP error wins; a range that only touches the flop is empty too.
    auto in = small_input(5);
    in.oop_range = Range{};
    in.ip_range = Range{};
    evs = run_collect(in);
    EXPECT_EQ(evs.back().get<SolverEvent::Error>()->text, "OOP range is empty — paint some combos first.");
    in = small_input(5);
    // The flop is Kh 7d 2c. KhKd uses the Kh and 7d7c uses the 7d, so both combos are blocked and
    // nothing is left once the board is filtered out, though the range as typed is not empty.
    in.ip_range = parse_range("KhKd,7d7c").value();
    evs = run_collect(in);
    EXPECT_EQ(evs.back().get<SolverEvent::Error>()->text, "IP range is empty — paint some combos first.");
    // A flop with a repeated card is refused before the engine sees it.
    in = small_input(5);
    in.flop = {3, 3, 9};
    evs = run_collect(in);
    ASSERT_TRUE(evs.back().is<SolverEvent::Error>());
}

TEST(SolveDriver, SpawnDrainTakeAndCancel) {
    // The cap is far more than can run before the cancel below, so the solve cannot finish by
    // itself first.
    auto in = small_input(100000);
    in.cores = 0;  // treated as one worker
    auto h = spawn_solve(std::move(in));
    ASSERT_TRUE(h.ok());
    // Until an event arrives the drain returns Idle, and it never blocks.
    auto ev = drain_solver_events(*h);
    EXPECT_TRUE(ev.is<SolverEvent::Idle>() || ev.is<SolverEvent::Status>() || ev.is<SolverEvent::Progress>());
    // Taking too early gives nothing and does no damage: the take after the finish still gets the
    // game.
    EXPECT_FALSE(take_solve_outcome(*h->outcome).has_value());
    // Let it run a little, then cancel: it finishes with a game.
    drain_until(*h, [](const SolverEvent& e) { return e.is<SolverEvent::Progress>(); });
    h->cancel->store(true);
    ev = drain_until(*h, [](const SolverEvent& e) { return e.is<SolverEvent::Finished>(); });
    ASSERT_TRUE(ev.is<SolverEvent::Finished>());
    // Stopping short of the cap is the proof that the cancel ended the solve.
    EXPECT_LT(ev.get<SolverEvent::Finished>()->iterations, 100000u);
    // The final event stays, the game comes out once.
    EXPECT_TRUE(drain_solver_events(*h).is<SolverEvent::Finished>());
    auto game = take_solve_outcome(*h->outcome);
    ASSERT_TRUE(game.has_value());
    EXPECT_GT(game->tree.nodes.size(), 10u);
    EXPECT_FALSE(take_solve_outcome(*h->outcome).has_value());
    // The solver thread is detached, and Finished is not its last act, so the test waits for the
    // channel to close before it returns.
    norvik::testing::wait_for_solver_thread(*h);
}

TEST(SolveDriver, ThreadThatDiesWithoutFinalEventIsReported) {
    auto [tx, rx] = Channel<SolverEvent>::make();
    // The handle is put together by hand with no thread behind it, so the test alone decides what
    // is sent and when the channel closes.
    SolveHandle h{std::move(rx), SolverEvent{}, std::chrono::steady_clock::now(), std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<OutcomeSlot>()};
    tx.send(SolverEvent{SolverEvent::Status{"Building game tree…"}});
    tx.close();
    // One drain has to take the queued status and also see that the channel closed without a final
    // event; otherwise an owner polling the handle would wait forever.
    auto ev = drain_solver_events(h);
    ASSERT_TRUE(ev.is<SolverEvent::Error>());
}

TEST(SolveDriver, CheckScheduleAndInjectedFailure) {
    std::vector<uint32_t> checks;
    for (uint32_t i = 1; i <= 120; ++i)
        if (is_check_iteration(i, 50, 120)) checks.push_back(i);
    // Checks fall on iteration 1, on each multiple of 50 and on the last one, 120, which is not a
    // multiple.
    EXPECT_EQ(checks, (std::vector<uint32_t>{1, 50, 100, 120}));

    // An engine failure mid-solve ends in one Error event, never a hung owner.
    SolveEnvironment env;
    env.before_iteration = [](uint32_t i) {
        if (i == 2) norvik::panic("row of the wrong length at node {}", 7);
    };
    auto h = spawn_solve(small_input(10), env);
    ASSERT_TRUE(h.ok());
    // Finished is accepted as well, so that a solve that wrongly succeeds fails at the next line
    // and does not wait out the two-minute limit.
    SolverEvent ev = drain_until(*h, [](const SolverEvent& e) { return e.is<SolverEvent::Error>() || e.is<SolverEvent::Finished>(); });
    ASSERT_TRUE(ev.is<SolverEvent::Error>());
    EXPECT_NE(ev.get<SolverEvent::Error>()->text.find("row of the wrong length at node 7"), std::string::npos);
    EXPECT_FALSE(take_solve_outcome(*h->outcome).has_value());
    norvik::testing::wait_for_solver_thread(*h);
}

TEST(SolveDriver, SameResultAsTheEngineLoop) {
    // The driver adds no arithmetic of its own: after the same iterations its last check is
    // the engine's exploitability of the same state.
    auto in = small_input(40);
    // The interval equals the cap, so the last check falls on iteration 40, the state that the
    // loop below also reaches.
    in.br_interval = 40;
    in.batch = true;
    auto cfg = build_tree_config(in);
    auto evs = run_collect(in);
    auto* fin = evs.back().get<SolverEvent::Finished>();
    ASSERT_TRUE(fin);

    // The same solve built by hand from the engine's own parts: the tree from the same
    // configuration, ranges with the board's cards filtered out, then 40 plain iterations.
    auto tree = gto::build_tree_iso(cfg, in.flop).value();
    std::vector<poker_eval::Card> board(in.flop.begin(), in.flop.end());
    auto oop = gto::filter_combos_by_board(collect_weighted_combos(in.oop_range), board);
    auto ip = gto::filter_combos_by_board(collect_weighted_combos(in.ip_range), board);
    auto ev = poker_eval::build_seven_eval_tables();
    auto s = gto::from_live(std::move(tree), board, std::move(oop), std::move(ip), *ev, false, 0, true).value();
    s.budget = 40;
    for (int i = 0; i < 40; ++i) gto::run_iteration(s);
    // Exact equality on purpose. It holds only while the driver runs the same steps in the same
    // order and its checks along the way leave the solver's state untouched.
    EXPECT_EQ(fin->exploit, gto::compute_exploitability(s).percent);
}

namespace {

TEST(SolveDriver, OneIterationAndTheNodeLimitFromFreeMemory) {
    // One iteration: one step, its check, Finished with 1.
    auto evs = run_collect(small_input(1));
    auto* fin = evs.back().get<SolverEvent::Finished>();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->iterations, 1u);
    EXPECT_TRUE(std::isfinite(fin->exploit));
    size_t steps = 0;
    // Progress 0 is passed over, so the count shows that a single iteration is reported once, even
    // though it is both the first and the last check.
    for (const auto& ev : evs)
        if (auto* p = ev.get<SolverEvent::Progress>(); p && p->iteration == 1) {
            ++steps;
            EXPECT_TRUE(std::isfinite(p->exploit));
        }
    EXPECT_EQ(steps, 1u);

    // Next to no free memory: the node limit stops the tree build with a message; no game.
    FixedMemoryInfo tiny(64 * 1000);
    SolveEnvironment env;
    // The environment keeps a plain pointer, so `tiny` has to outlive the `run_solve` call.
    env.memory = &tiny;
    auto [tx, rx] = Channel<SolverEvent>::make();
    std::atomic<bool> cancel{false};
    OutcomeSlot slot;
    run_solve(small_input(5), std::move(tx), cancel, slot, env);
    SolverEvent ev, last;
    while (rx.try_recv(ev) == RecvStatus::Value) last = ev;
    ASSERT_TRUE(last.is<SolverEvent::Error>());
    // Only the start of the message is compared, as a prefix; the figures after it depend on the
    // limit.
    EXPECT_EQ(last.get<SolverEvent::Error>()->text.rfind("the game tree would exceed ", 0), 0u)
        << last.get<SolverEvent::Error>()->text;
    EXPECT_FALSE(take_solve_outcome(slot).has_value());
}

}  // namespace
