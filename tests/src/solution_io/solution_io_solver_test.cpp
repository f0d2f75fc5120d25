// Saving a live solver and opening it again: the rows the writer quantises, a second save
// of the opened game giving the same payload, river-bucketed rows stored per hand, and
// version-2 sums and EV rows restored into the rebuilt solver.
#include "solution_io_fixtures.h"

#include "gto-engine/src/cfr/solver.h"
#include "poker_eval/eval/seven.h"
#include "src/solution_io/engine_tree.h"
#include "src/solution_io/reader.h"
#include "src/solution_io/rebuild.h"
#include "src/solution_io/strategy_rows.h"
#include "src/solution_io/writer.h"

#include <gmock/gmock.h>

#include <random>

using namespace nrx_test;
using testing::HasSubstr;

namespace {

const poker_eval::HandEvaluator& evaluator() {
    static const poker_eval::HandEvaluatorHandle ev = poker_eval::build_seven_eval_tables();
    return *ev;
}

// A live solver over the fixture tree with seeded strategy sums in its store.
gto::Solver live_solver(uint64_t buckets = 0, uint32_t seed = 1) {
    auto s = small_full_deal_solver();
    auto tree = engine_from_stored(s.tree);
    EXPECT_TRUE(tree.ok()) << (tree.ok() ? "" : tree.error());
    testing::internal::CaptureStderr();
    auto built = gto::from_live(std::move(tree).value(), s.board, s.oop_combos, s.ip_combos, evaluator(), false,
                                buckets, true);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    gto::Solver solver = std::move(built).value();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 10.0f);
    for (size_t i = 0; i < solver.strategy_sum.node_count(); ++i) {
        std::vector<float> row(solver.strategy_sum.row_len(i));
        for (auto& v : row) v = rng() % 5 == 0 ? 0.0f : u(rng);
        if (!row.empty()) gto::write_node(solver.strategy_sum, i, row);
    }
    solver.iteration = 0x1'2345'6789ull;
    return solver;
}

Result<OpenedSolution> open_quietly(const std::filesystem::path& p) {
    testing::internal::CaptureStderr();
    auto r = read_solution_file(p);
    testing::internal::GetCapturedStderr();
    return r;
}

TEST(SolutionIoSolver, EngineTreeConvertsBothWaysInTheSameBytes) {
    auto stored = small_solver().tree;
    auto live = engine_from_stored(stored);
    ASSERT_TRUE(live.ok()) << live.error();
    auto back = stored_from_engine(*live);
    EXPECT_EQ(back.nodes, stored.nodes);
    PayloadWriter a, b;
    encode_stored_tree(a, stored);
    encode_engine_tree(b, *live);
    EXPECT_EQ(a.bytes(), b.bytes());

    // A plain tree's chance node stored without weights and classes gets one card per class.
    auto bare = stored;
    bare.nodes[2].weights.clear();
    bare.nodes[2].classes.clear();
    auto filled = engine_from_stored(bare);
    ASSERT_TRUE(filled.ok()) << filled.error();
    EXPECT_EQ(filled->chance(2).weights, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(filled->chance(2).classes, (std::vector<std::vector<uint8_t>>{{40}, {44}}));
    bare.isomorphic = true;
    auto refused = engine_from_stored(bare);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), HasSubstr("node 2"));
}

TEST(SolutionIoSolver, SavedGameOpensWithItsRowsAndSavesToTheSamePayload) {
    auto dir = temp_dir("solver");
    gto::Solver solver = live_solver();
    auto meta = small_meta();
    auto p1 = dir / "first.nrx";
    auto st = write_solution_file(solver, meta, p1);
    ASSERT_TRUE(st.ok()) << st.error();

    auto opened = open_quietly(p1);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const gto::Solver& back = opened->solver;
    EXPECT_EQ(back.tree.size(), solver.tree.size());
    EXPECT_EQ(back.strategy_sum.node_count(), solver.tree.size());
    EXPECT_EQ(back.strategy_sum.kind(), gto::StoreKind::U8);
    EXPECT_EQ(back.iteration, solver.iteration);
    EXPECT_EQ(back.action_values.row_count(), 0u) << "EVs are the caller's to compute";
    EXPECT_EQ(back.node_values.row_count(), 0u);
    EXPECT_EQ(back.board, solver.board);
    EXPECT_EQ(opened->meta.profile_name, meta.profile_name);
    EXPECT_EQ(opened->meta.iterations, meta.iterations);
    EXPECT_TRUE(back.tree.same_as(solver.tree));
    for (size_t i = 0; i < solver.tree.size(); ++i) {
        Bytes want = encode_solution_node(solver, i);
        ASSERT_EQ(back.strategy_sum.u8()->rows[i], want) << "node " << i;
    }

    // Two actions per node: every hand's bytes sum to 255 or are all zero, so the opened game
    // quantises to the same bytes and the second save repeats the payload exactly.
    auto p2 = dir / "second.nrx";
    ASSERT_TRUE(write_solution_file(back, opened->meta, p2).ok());
    EXPECT_EQ(payload_of(p2), payload_of(p1));
}

TEST(SolutionIoSolver, RiverBucketedRowsAreStoredPerHand) {
    auto dir = temp_dir("buckets");
    gto::Solver solver = live_solver(2);
    // Node 6 (IP facing a bet) reaches one runout only, so it is a river decision node.
    auto rb = gto::lookup_river_buckets(solver, 6, gto::Player::Ip);
    ASSERT_TRUE(rb.has_value());
    ASSERT_LT(rb->count, solver.ip.size());
    EXPECT_EQ(solver.strategy_sum.row_len(6), 2u * rb->count);
    Bytes row = encode_solution_node(solver, 6);
    ASSERT_EQ(row.size(), 2 * solver.ip.size());
    for (size_t h = 0; h < solver.ip.size(); ++h) {
        for (size_t k = 0; k < solver.ip.size(); ++k) {
            if (rb->map[h] != rb->map[k]) continue;
            EXPECT_EQ(row[h], row[k]);
            EXPECT_EQ(row[solver.ip.size() + h], row[solver.ip.size() + k]);
        }
    }
    auto p = dir / "bucketed.nrx";
    ASSERT_TRUE(write_solution_file(solver, small_meta(), p).ok());
    auto opened = open_quietly(p);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->solver.strategy_sum.u8()->rows[6], row);
}

TEST(SolutionIoSolver, Version2SumsAndEvRowsFillTheRebuiltSolver) {
    auto dir = temp_dir("v2solver");
    auto v2 = small_v2();
    v2.tree = small_full_deal_solver().tree;
    for (auto* rows : {&v2.strategy_sum_rows, &v2.first_ev_rows, &v2.second_ev_rows}) rows->resize(v2.tree.nodes.size());
    auto p = dir / "old.nrx";
    write_raw(p, file_bytes(2, 1, zstd_compress(v2_payload(small_meta(), v2))));
    auto opened = open_quietly(p);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const gto::Solver& s = opened->solver;
    EXPECT_EQ(s.strategy_sum.kind(), gto::StoreKind::F32);
    EXPECT_EQ(s.iteration, v2.iteration_counter);
    for (size_t i = 0; i < s.tree.size(); ++i) {
        std::vector<float> want = v2.strategy_sum_rows[i];
        if (want.empty()) want.assign(s.strategy_sum.row_len(i), 0.0f);
        EXPECT_EQ(gto::read_node(s.strategy_sum, i), want) << "node " << i;
    }
    // Stored EV caches were priced with another chance rule: they are dropped, and the
    // caches stay empty for the caller to recompute from the strategies.
    EXPECT_EQ(s.node_values.row_count(), 0u);
    EXPECT_EQ(s.action_values.row_count(), 0u);
}

}  // namespace

namespace {

// Whatever a damaged file holds, once it passes the load it must rebuild or be refused
// with a message: no engine stop, no crash (the sanitizer build runs this too).
TEST(SolutionIoSolver, FlippedBytesThatLoadAlsoRebuildOrAreRefused) {
    auto dir = temp_dir("fliprebuild");
    gto::Solver solver = live_solver();
    auto good = dir / "good.nrx";
    ASSERT_TRUE(write_solution_file(solver, small_meta(), good).ok());
    Bytes payload = payload_of(good);
    auto p = dir / "flip.nrx";
    size_t loaded = 0;
    // The dealt tree's payload is long: every byte of the records' head and tail (meta,
    // top of the tree, strategy rows), and a spread sample of the thousands of showdowns.
    std::vector<size_t> positions;
    for (size_t at = 0; at < payload.size(); ++at)
        if (at < 512 || at + 512 >= payload.size() || at % 257 == 0) positions.push_back(at);
    for (size_t at : positions) {
        for (uint8_t mask : {uint8_t(0x01)}) {  // small changes keep most fields valid
            Bytes b = payload;
            b[at] ^= mask;
            write_raw(p, file_bytes(3, 0, b));
            auto l = load_solution_file(p);
            if (!l.ok()) continue;
            ++loaded;
            testing::internal::CaptureStderr();
            auto s = rebuild_solver(std::move(l).value(), &evaluator());
            testing::internal::GetCapturedStderr();
            if (!s.ok()) {
                EXPECT_FALSE(s.error().empty());
            }
        }
    }
    EXPECT_GT(loaded, 0u) << "some flips (weights, texts) leave a loadable file";
}

}  // namespace
