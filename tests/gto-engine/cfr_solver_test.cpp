// Solver construction: indexes, river tagging and buckets, row sizes, saved rows and the
// diagnostic lines.
#include "solver_fixtures.h"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include <regex>
#include <string>

namespace {

using namespace solver_fixtures;
using gto::Solver;

norvik::Result<Solver> construct(Tree t, std::vector<WeightedCombo> oop, std::vector<WeightedCombo> ip,
                                 std::uint64_t buckets, bool allocate, std::string* log,
                                 std::optional<std::vector<std::vector<std::uint8_t>>> saved = std::nullopt) {
    testing::internal::CaptureStderr();
    auto s = gto::from_live(std::move(t), polar_flop(), std::move(oop), std::move(ip), evaluator(), false, buckets,
                            allocate, std::move(saved));
    *log = testing::internal::GetCapturedStderr();
    return s;
}

TEST(FromLive, IndexesAndRowSizes) {
    std::string log;
    Solver s = construct(chance_tree(0.05f, 3.0f), chance_oop(), chance_ip(), 0, true, &log).value();
    const std::size_t n = s.tree.nodes.size();
    ASSERT_EQ(s.sd_index.size(), n);
    ASSERT_EQ(s.chance_free.size(), n);
    // Every turn and river card is dealt: 49 × 48 unique runouts, one table each, shared by
    // the showdown nodes of one runout.
    EXPECT_EQ(s.showdowns.size(), 49u * 48u);
    std::map<std::string, std::uint32_t> table_of;
    for (std::size_t i = 0; i < n; ++i) {
        const gto::Node& nd = s.tree.nodes[i];
        if (nd.kind == gto::NodeKind::Showdown) {
            ASSERT_LT(s.sd_index[i], s.showdowns.size());
            const auto cards = s.tree.showdown_cards(i);
            const auto [it, inserted] = table_of.try_emplace(std::string(cards.begin(), cards.end()), s.sd_index[i]);
            EXPECT_EQ(it->second, s.sd_index[i]) << i;
        } else {
            EXPECT_EQ(s.sd_index[i], gto::kNoBoard);
        }
        const std::size_t width = nd.kind == gto::NodeKind::Decision ? s.hand_count(nd.player) : 0;
        // A single-action decision holds no row.
        EXPECT_EQ(s.regrets.row_len(i), nd.child_count * width * (nd.kind == gto::NodeKind::Decision) *
                                            (nd.child_count != 1))
            << i;
        EXPECT_EQ(s.strategy_sum.row_len(i), s.regrets.row_len(i)) << i;
    }
    EXPECT_EQ(table_of.size(), s.showdowns.size());
    // Decisions above a deal are not chance-free; a river decision is.
    EXPECT_FALSE(s.chance_free[0]);
    std::size_t river_decision = 0;
    while (!(s.tree.nodes[river_decision].kind == gto::NodeKind::Decision &&
             s.tree.pot(river_decision) > 0 && s.chance_free[river_decision]))
        ++river_decision;
    EXPECT_GT(river_decision, 2u);
    // KhQh is OOP hand 0 and IP hand 0; nothing else is shared.
    EXPECT_EQ(s.oop_same[0], 0);
    EXPECT_EQ(s.ip_same[0], 0);
    for (std::size_t h = 1; h < s.oop.size(); ++h) EXPECT_EQ(s.oop_same[h], gto::kNoSameHand);
    EXPECT_EQ(s.oop_cards[1], (gto::HandCards{card("Ac"), card("Jc")}));
    EXPECT_EQ(s.traverser, 2);
    EXPECT_EQ(s.prune_interval, 32u);
    EXPECT_TRUE(s.cfr_algo.empty());
    EXPECT_EQ(s.action_values.row_count(), 0u);
}

TEST(FromLive, StepLinesInTheirFormsAndOrder) {
    std::string log;
    Solver s = construct(chance_tree(0.05f, 3.0f), chance_oop(), chance_ip(), 0, true, &log).value();
    std::size_t showdown_nodes = 0;
    std::uint64_t entries = 0;
    for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) {
        showdown_nodes += s.tree.nodes[i].kind == gto::NodeKind::Showdown;
        entries += s.strategy_sum.row_len(i);
    }
    const std::string dur = "[0-9.]+(s|ms|µs|ns)";
    const struct Line {
        const char* name;
        std::string pattern;
    } lines[] = {
        {"enter", fmt::format(R"(\[from_live\] enter: tree\.nodes={}, oop\.len\(\)={}, ip\.len\(\)={})", s.tree.nodes.size(),
                              s.oop.size(), s.ip.size())},
        {"step 1", fmt::format(R"(\[from_live\] step 1 collect unique paths: {}  \(showdown nodes={}, unique boards=2352, dedup ratio={:.1f}x\))",
                               dur, showdown_nodes, double(showdown_nodes) / 2352.0)},
        {"step 2", R"(\[from_live\] step 2 parallel showdown precompute: )" + dur +
                       R"(  \(boards=2352, total pairs stored=[0-9]+, avg pairs/board=[0-9]+\))"},
        {"step 3", R"(\[from_live\] step 3 per-node showdown index: )" + dur},
        {"step 3.6", R"(\[from_live\] step 3\.6 same-hand index precompute: )" + dur},
        {"step 4b", R"(\[from_live\] step 4b prefault buffers: )" + dur},
        {"step 4", fmt::format(R"(\[from_live\] step 4 strategy buffer alloc: {}  \(total f32 entries per buffer={}, ~{:.1f} MB each\))",
                               dur, entries, double(entries) * 4.0 / 1048576.0)},
        {"total", R"(\[from_live\] TOTAL: )" + dur},
    };
    std::size_t last = 0;
    for (const Line& l : lines) {
        std::smatch m;
        const bool found = std::regex_search(log, m, std::regex("(^|\n)" + l.pattern + "\n"));
        ASSERT_TRUE(found) << l.name << "\n" << log;
        EXPECT_GE(std::size_t(m.position(0)), last) << l.name << " out of order";
        last = std::size_t(m.position(0));
    }
}

TEST(FromLive, RiverTaggingAndBuckets) {
    std::string log;
    Solver s = construct(chance_tree(0.0f, 0.0f), chance_oop(), chance_ip(), 3, true, &log).value();
    for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) {
        const gto::Node& nd = s.tree.nodes[i];
        const bool river_decision = nd.kind == gto::NodeKind::Decision && s.chance_free[i];
        if (!river_decision) {
            EXPECT_EQ(s.river_board[i], -1) << i;  // above a chance node, or not a decision
            continue;
        }
        // Every river decision here reaches a showdown of one board.
        ASSERT_GE(s.river_board[i], 0) << i;
        const auto b = gto::lookup_river_buckets(s, i, nd.player);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(s.regrets.row_len(i), nd.child_count == 1 ? 0 : nd.child_count * b->count);
        EXPECT_LE(b->count, 4);  // three strength buckets, plus one for hands meeting the board
    }
    EXPECT_FALSE(gto::lookup_river_buckets(s, 0, Player::Oop).has_value());
    EXPECT_NE(log.find("[from_live] river abstraction: target=3 buckets/side, river-decision nodes tagged="),
              std::string::npos)
        << log;
}

TEST(FromLive, LetsGoOfTheCallersEvaluatorAndBuildsTheSameSolver) {
    // The handle form frees the tables before the row stores are faulted in; what it builds
    // must not differ from the form that borrows them.
    std::string log;
    Solver borrowed = construct(chance_tree(0.05f, 3.0f), chance_oop(), chance_ip(), 0, true, &log).value();
    poker_eval::HandEvaluatorHandle handle = poker_eval::build_seven_eval_tables();
    testing::internal::CaptureStderr();
    auto owned = gto::from_live(chance_tree(0.05f, 3.0f), polar_flop(), chance_oop(), chance_ip(), handle, false, 0, true);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(owned.ok()) << owned.error();
    EXPECT_EQ(handle, nullptr);
    const gto::Exploitability a = gto::compute_exploitability(borrowed), b = gto::compute_exploitability(owned.value());
    EXPECT_EQ(a.br_oop, b.br_oop);
    EXPECT_EQ(a.br_ip, b.br_ip);
    EXPECT_EQ(a.value_oop, b.value_oop);
}

TEST(FromLive, LiveStoresShareOneOffsetList) {
    for (const bool f16 : {false, true}) {
        SCOPED_TRACE(f16 ? "16-bit" : "32-bit");
        testing::internal::CaptureStderr();
        auto made = gto::from_live(chance_tree(0.05f, 3.0f), polar_flop(), chance_oop(), chance_ip(), evaluator(), f16,
                                   0, true);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(made.ok()) << made.error();
        Solver s = std::move(made).value();
        const auto offsets = [](const gto::RegretStore& st) -> const gto::RowOffsets& {
            return st.f16() ? st.f16()->offsets : st.f32()->offsets;
        };
        EXPECT_TRUE(offsets(s.regrets).shares(offsets(s.strategy_sum)));
        std::vector<std::uint64_t> lens;
        for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) lens.push_back(s.strategy_sum.row_len(i));
        // The strategy sums keep the list when the regrets go, as they do after a solve.
        s.regrets = gto::RegretStore();
        for (std::size_t i = 0; i < lens.size(); ++i) ASSERT_EQ(s.strategy_sum.row_len(i), lens[i]) << i;
        EXPECT_EQ(offsets(s.strategy_sum).back(), s.strategy_sum.total());
    }
}

TEST(FromLive, FoldOnlyDecisionKeepsFullRows) {
    // IP decides between two folds' worth of lines: fold ends it, call leads to a fold by
    // OOP, so no showdown lies below and the node stays per hand under bucketing.
    Builder b;
    b.t.starting_pot = 100;
    b.decision(Player::Ip, 100, {0, 0}, {fold(), call(10)},
               {[&] { return b.t.add_fold(Player::Oop, 100, {0, 0}); },
                [&] { return b.t.add_fold(Player::Ip, 110, {0, 10}); }});
    std::string log;
    Solver s = construct(std::move(b.t), chance_oop(), chance_ip(), 2, true, &log).value();
    EXPECT_EQ(s.river_board[0], -1);
    EXPECT_EQ(s.regrets.row_len(0), 2 * s.ip.size());
    EXPECT_NE(log.find("step 1 collect unique paths: "), std::string::npos);
    EXPECT_NE(log.find("(showdown nodes=0, unique boards=0, dedup ratio=0.0x)"), std::string::npos) << log;
    EXPECT_NE(log.find("(boards=0, total pairs stored=0, avg pairs/board=0)"), std::string::npos) << log;
    EXPECT_NE(log.find("boards=0, nbuckets[0]=oop 0 / ip 0  ("), std::string::npos) << log;
}

TEST(FromLive, StoresAndSavedRows) {
    std::string log;
    // No regrets: the store has no node, strategy sums are still sized.
    Solver s = construct(polar_river_tree(100, 50), chance_oop(), chance_ip(), 0, false, &log).value();
    EXPECT_EQ(s.regrets.node_count(), 0u);
    EXPECT_EQ(s.strategy_sum.row_len(0), 2 * s.oop.size());
    EXPECT_NE(log.find("[mem] persistent buffers: regrets 0.00 + strategy 0.00 + baselines 0.00 = 0.00 GiB"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[from_live] enter: tree.nodes=5, oop.len()=7, ip.len()=7"), std::string::npos);
    EXPECT_NE(log.find("(total f32 entries per buffer=28, ~0.0 MB each)"), std::string::npos) << log;
    EXPECT_NE(log.find("[from_live] TOTAL: "), std::string::npos);

    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> rows;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"empty rows read as zeros", std::vector<std::vector<std::uint8_t>>(5), nullptr},
        {"one row too few", std::vector<std::vector<std::uint8_t>>(4), "from_live: U8Rows::new: 4 saved rows vs 5 tree nodes"},
        {"short row", {{1, 2, 3}, {}, {}, {}, {}}, "from_live: U8Rows::new: length mismatch at node 0 (3 vs 14)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = construct(polar_river_tree(100, 50), chance_oop(), chance_ip(), 0, false, &log, c.rows);
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->strategy_sum.kind(), gto::StoreKind::U8);
            EXPECT_EQ(gto::read_node(r->strategy_sum, 0), std::vector<float>(14, 0.0f));
            EXPECT_NE(log.find("+ strategy 0.00 (u8) +"), std::string::npos) << log;
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(FromLive, PlayerWithoutHandsGetsEmptyRows) {
    std::string log;
    Solver s = construct(polar_river_tree(100, 50), {}, chance_ip(), 0, true, &log).value();
    EXPECT_EQ(s.regrets.row_len(0), 0u);          // OOP root
    EXPECT_EQ(s.regrets.row_len(2), 2 * 7u);      // IP node
}

TEST(FromLive, BaselineRate) {
    struct Case {
        const char* value;
        float want;
    } cases[] = {{nullptr, 0.05f}, {"0.2", 0.2f}, {" 0.2", 0.05f}, {"abc", 0.05f}, {"1e-1", 0.1f}};
    for (const Case& c : cases) EXPECT_EQ(gto::parse_baseline_lr(c.value), c.want) << (c.value ? c.value : "unset");
}

TEST(EvStore, RowsInBothForms) {
    gto::EvStore f = gto::EvStore::make(3, false), h = gto::EvStore::make(3, true);
    f.set_row(1, {2.0f, -4.0f, 1.0f});
    h.set_row(1, {2.0f, -4.0f, 1.0f});
    h.set_row(2, {0.0f, 0.0f});
    EXPECT_EQ(gto::read_ev_row(f, 1), (std::vector<float>{2.0f, -4.0f, 1.0f}));
    EXPECT_EQ(gto::read_ev_row(h, 1), (std::vector<float>{2.0f, -4.0f, 1.0f}));
    EXPECT_EQ(gto::read_ev_row(h, 2), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(gto::read_ev_row(h, 7).empty());
    EXPECT_TRUE(gto::read_ev_row(gto::EvStore{}, 0).empty());
    EXPECT_TRUE(h.has_rows());
    EXPECT_FALSE(gto::EvStore::make(3, true).has_rows());
}

// Table indexes up to the limit read back as set, at nodes on both sides of the index's
// word boundaries; any other node reads kNoBoard; a table at the limit, a node beyond the
// list or one given out of order is refused and changes nothing.
TEST(ShowdownIndex, SetReadAndLimits) {
    gto::ShowdownIndex ix;
    ix.assign(200);
    const struct {
        std::size_t node;
        std::uint32_t table;
    } given[] = {{0, 0}, {1, 7}, {63, 1}, {64, 1}, {130, gto::ShowdownIndex::kLimit - 1}, {198, 3}};
    for (const auto& g : given) ix.set(g.node, g.table);
    ASSERT_EQ(ix.size(), 200u);
    EXPECT_THROW(ix.set(198, 2), norvik::Panic);
    EXPECT_THROW(ix.set(150, 2), norvik::Panic);
    EXPECT_THROW(ix.set(199, gto::ShowdownIndex::kLimit), norvik::Panic);
    EXPECT_THROW(ix.set(200, 0), norvik::Panic);
    EXPECT_THROW((void)ix.at(200), norvik::Panic);
    std::map<std::size_t, std::uint32_t> want;
    for (const auto& g : given) want[g.node] = g.table;
    for (std::size_t n = 0; n < 200; ++n) {
        const std::uint32_t w = want.count(n) ? want[n] : gto::kNoBoard;
        EXPECT_EQ(ix[n], w) << n;
        EXPECT_EQ(ix.at(n), w) << n;
    }
}

// A store laid out after a row store's offsets: rows of exactly their lengths and rows of any
// other length (a single-action node's, a replaced row) all read back, in both forms (values
// exact in halves of their row's scale).
TEST(EvStore, LaidOutRowsAndOthersReadBack) {
    const gto::RowOffsets offsets(std::vector<std::uint64_t>{0, 0, 3, 3, 5});  // rows 0, 3, 0, 2
    const struct Case {
        std::size_t node;
        std::vector<float> row;
    } writes[] = {
        {1, {2.0f, -4.0f, 1.0f}},  // its laid-out length
        {2, {8.0f}},               // no laid-out row: placed apart
        {3, {1.0f, 2.0f, 4.0f}},   // another length than laid out
        {3, {-2.0f, 0.5f}},        // back to the laid-out length
        {0, {}},                   // an empty row stays empty
    };
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "16-bit" : "32-bit");
        gto::EvStore st = gto::EvStore::make(offsets, half);
        EXPECT_EQ(st.row_count(), 4u);
        EXPECT_FALSE(st.has_rows());
        std::vector<std::vector<float>> want(4);
        for (const Case& c : writes) {
            st.set_row(c.node, c.row);
            want[c.node] = c.row;
            for (std::size_t n = 0; n < want.size(); ++n) EXPECT_EQ(gto::read_ev_row(st, n), want[n]) << n;
        }
        EXPECT_TRUE(st.has_rows());
        EXPECT_TRUE(gto::read_ev_row(st, 4).empty());
        EXPECT_THROW(st.set_row(4, {1.0f}), norvik::Panic);
    }
}

// Rows that fill a chunk, start the next one, or need a chunk of their own all read back.
TEST(EvStore, RowsAcrossChunks) {
    constexpr std::size_t chunk = gto::RowChunks<float>::kChunk;
    const std::size_t sizes[] = {3, chunk - 2, 5, chunk + 7, 4, 0};
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "16-bit" : "32-bit");
        gto::EvStore st = gto::EvStore::make(std::size(sizes), half);
        std::vector<std::vector<float>> rows;
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            // Small integers: exact in halves scaled by the row's largest value.
            std::vector<float> row(sizes[i]);
            for (std::size_t k = 0; k < row.size(); ++k) row[k] = float((k * 7 + i) % 64) - 32.0f;
            if (!row.empty()) row[0] = 1024.0f;
            st.set_row(i, row);
            rows.push_back(std::move(row));
        }
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(gto::read_ev_row(st, i), rows[i]) << i;
    }
}

}  // namespace
