// Tree flattening for the card: the golden layout of a five-node tree, the table sizes,
// chance children and the chunking of a real tree.
#include "solver_fixtures.h"

#include "gto-engine/src/gpu/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace solver_fixtures;
using gto::gpu::GpuLayout;
using gto::gpu::Range;
using gto::gpu::ResidentRow;
using gto::gpu::RowMode;

namespace {

// Node 0 OOP decision → 1 fold, 2 IP decision → 3 fold, 4 showdown, on 2c 7d 9h Js 3s.
gto::Solver five_node_solver() {
    // The order of the add calls fixes the node numbers that the tables in the tests rely on: 0
    // and 2 are the decisions, 1 and 3 the folds, 4 the showdown. The player given to add_fold is
    // the one who takes the pot. Inserting a node anywhere shifts every expected offset.
    Tree t;
    t.starting_pot = 100;
    const Action a0[] = {fold(), bet(50)};
    const std::uint64_t n0 = t.add_decision(Player::Oop, 100, {0, 0}, a0);
    t.set_child(n0, 0, t.add_fold(Player::Ip, 100, {0, 0}));
    const Action a2[] = {fold(), call(50)};
    const std::uint64_t n2 = t.add_decision(Player::Ip, 150, {50, 0}, a2);
    t.set_child(n0, 1, n2);
    t.set_child(n2, 0, t.add_fold(Player::Oop, 150, {50, 0}));
    const Card sd[2] = {card("Js"), card("3s")};
    t.set_child(n2, 1, t.add_showdown(200, {50, 50}, sd));
    // The position of a hand in its list is its index in the hand tables, so AhKd is OOP hand 0
    // and KcKd is IP hand 2. Each side has three hands, which makes a row of two actions 6 floats
    // long.
    return build(std::move(t), polar_flop(), hands({{"AhKd", 1.0f}, {"8c8d", 0.5f}, {"QsQd", 1.0f}}),
                 hands({{"AhQc", 1.0f}, {"5c6c", 1.0f}, {"KcKd", 0.25f}}));
}

// The start is an absolute word index into itab. Offsets stored relative to some table need that
// table's base added first.
std::vector<std::uint32_t> words(const GpuLayout& l, std::size_t from, std::size_t n) {
    return {l.itab.begin() + std::ptrdiff_t(from), l.itab.begin() + std::ptrdiff_t(from + n)};
}

}  // namespace

TEST(GpuLayout, FiveNodeGoldenLayout) {
    const gto::Solver s = five_node_solver();
    auto r = gto::gpu::plan_gpu_layout(s, 1ull << 30, RowMode::Resident, false, 1ull << 30);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const GpuLayout& l = r.value();
    struct Rec {
        // child_off is the running sum of the child counts, so a node without children repeats the
        // next free position. roff is where a decision's regrets start: node 0 uses 2 actions * 3
        // hands = 6 floats, so node 2 starts at 6.
        std::uint32_t kind, n_children, child_off, roff, parent, edge, tidx, wid, below;
    } want[] = {{0, 2, 0, 0, 0, 0, 0, 0, 0},
                {2, 0, 2, 0, 0, 0, 0, 1, 0},
                {1, 2, 2, 6, 0, 1, 0, 2, 0},
                {2, 0, 4, 0, 2, 0, 1, 3, 0},
                {3, 0, 4, 0, 2, 1, 2, 4, 0}};
    for (std::size_t i = 0; i < 5; ++i) {
        const std::uint32_t* rec = &l.itab[10 * i];
        const Rec& w = want[i];
        // A node record is 10 words long. Word 7 is left out of this comparison and checked on its
        // own after the loop, since it is kNoEntry at the root but 0 at the showdown.
        EXPECT_EQ((std::vector<std::uint32_t>{rec[0], rec[1], rec[2], rec[3], rec[4], rec[5], rec[6], rec[8], rec[9]}),
                  (std::vector<std::uint32_t>{w.kind, w.n_children, w.child_off, w.roff, w.parent, w.edge, w.tidx,
                                              w.wid, w.below}))
            << "node " << i;
    }
    EXPECT_EQ(l.itab[10 * 4 + 7], 0u);  // the showdown's board
    EXPECT_EQ(l.itab[10 * 0 + 7], gto::gpu::kNoEntry);
    // Five records of 10 words put the child table at word 50. Its four entries list the children
    // of node 0, then those of node 2.
    EXPECT_EQ(l.constants.off_child, 50u);
    EXPECT_EQ(words(l, 50, 4), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    ASSERT_EQ(l.segments.size(), 1u);
    EXPECT_EQ(l.segments[0].terminals, (Range{54, 3}));
    // The segment's node list follows the child table at word 54: first the terminals 1, 3 and 4,
    // then the decisions 2 and 0, deepest first.
    EXPECT_EQ(words(l, 54, 5), (std::vector<std::uint32_t>{1, 3, 4, 2, 0}));
    // The backward pass handles node 2 before node 0, because a parent needs the values of its
    // children. The forward pass uses the same two ranges in reverse, so that a parent comes
    // before its children.
    EXPECT_EQ(l.segments[0].backward, (std::vector<Range>{{57, 1}, {58, 1}}));
    EXPECT_EQ(l.segments[0].forward, (std::vector<Range>{{58, 1}, {57, 1}}));
    EXPECT_EQ(l.resident_rows, (std::vector<ResidentRow>{{0, 0, 6}, {6, 2, 6}}));
    EXPECT_EQ(l.regret_floats, 12u);
    EXPECT_EQ(l.work_rows, 5u);
    EXPECT_EQ(l.pref_rows, 3u);
    EXPECT_TRUE(l.schedule.empty());
    EXPECT_FALSE(l.pages.has_value());
    // Payoffs: IP takes 100 at node 1, OOP 150 with 50 in at node 3, showdown at pot 200.
    EXPECT_EQ(std::vector<float>(l.ftab.begin() + 4, l.ftab.begin() + 8), (std::vector<float>{0, 0, 100, 0}));
    // Each node has four floats, two for each player, so this covers nodes 3 and 4. At node 3 OOP
    // gains 150 - 50 = 100. At the showdown 50 is half the pot of 200 less the 50 put in; 50 + 100
    // is the win of 150 and 50 - 100 the loss of 50.
    EXPECT_EQ(std::vector<float>(l.ftab.begin() + 12, l.ftab.begin() + 20),
              (std::vector<float>{100, 0, 0, 0, 50, 100, 50, 100}));
    // The prelude: one constant a line, H first, and the divisor of root values.
    EXPECT_EQ(l.prelude.substr(0, l.prelude.find('\n')), "const H: u32 = 3u;");
    EXPECT_NE(l.prelude.find("const NOBOARD: u32 = 4294967295u;\n"), std::string::npos);
    EXPECT_NE(l.prelude.find("const STREAM_F16: bool = false;\nconst BUCKETED: bool = false;\n"), std::string::npos);
    // The count pins the number of constants, so adding or removing one in the prelude has to be
    // matched here.
    EXPECT_EQ(std::count(l.prelude.begin(), l.prelude.end(), '\n'), 30);
    EXPECT_DOUBLE_EQ(l.root_divisor, s.compatible_weight);
}

TEST(GpuLayout, HandTables) {
    const gto::Solver s = five_node_solver();
    const GpuLayout l = gto::gpu::plan_gpu_layout(s, 1ull << 30, RowMode::Resident, false, 1ull << 30).value();
    const auto& k = l.constants;
    EXPECT_EQ(k.nblk, 1u);
    EXPECT_EQ(k.pl, 32u);
    EXPECT_EQ(k.pr, 86u);
    // AhKd (OOP 0) and AhQc (IP 0) share the ace; KcKd (IP 2) shares the Kd.
    const std::uint32_t o0 = l.itab[k.off_confs + 0], o1 = l.itab[k.off_confs + 1];
    // Entries i and i + 1 of the offset table enclose the list of hand i. These offsets are
    // relative to off_conf, so the base is added before reading.
    EXPECT_EQ(words(l, k.off_conf + o0, o1 - o0), (std::vector<std::uint32_t>{0, 2}));
    // Per-card lists: the IP hands holding Kd.
    const Card kd = card("Kd");
    // Each player has 53 offsets, one for each of the 52 cards and one closing entry, so the IP
    // block starts 53 words in. Unlike the conflict offsets, these are absolute positions in itab
    // and are used without a base.
    const std::uint32_t b = l.itab[k.off_cardh + 53 + kd], e = l.itab[k.off_cardh + 53 + kd + 1];
    EXPECT_EQ(words(l, b, e - b), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(l.itab[k.off_same + 0], gto::gpu::kNoEntry);
    // Strength order: every stored strength is positive on this board.
    for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t h = 0; h < 3; ++h) {
            // The tables hold three entries for OOP, then three for IP, hence p * 3 + h. A lower
            // bound may equal its upper bound, giving an empty range, but must not pass it.
            EXPECT_GT(l.itab[k.off_str + p * 3 + h], 0u);
            EXPECT_LE(l.itab[k.off_lb + p * 3 + h], l.itab[k.off_ub + p * 3 + h]);
        }
    EXPECT_EQ(l.itab[k.off_z], 0u);
}

TEST(GpuLayout, PrefixSizesAtSixtyFourHands) {
    std::vector<WeightedCombo> many;
    const char* ranks = "AKQJT8";
    const char suits[] = {'s', 'h', 'd', 'c'};
    // Pairing two different ranks in all 16 suit combinations gives distinct hands and no pocket
    // pairs. The limit is reached after AK, AQ, AJ and AT: 4 * 16 = 64.
    for (int a = 0; a < 6 && many.size() < 64; ++a)
        for (int b = a + 1; b < 6 && many.size() < 64; ++b)
            for (char x : suits)
                for (char y : suits) {
                    if (many.size() == 64) break;
                    const std::string h = std::string(1, ranks[a]) + x + ranks[b] + y;
                    many.push_back({1.0f, card(h.substr(0, 2).c_str()), card(h.substr(2, 2).c_str())});
                }
    ASSERT_EQ(many.size(), 64u);
    Tree t = polar_river_tree(100, 50);
    const gto::Solver s = build(std::move(t), polar_flop(), many, many);
    const GpuLayout l = gto::gpu::plan_gpu_layout(s, 1ull << 30, RowMode::Resident, false, 1ull << 30).value();
    // 64 is an exact multiple of 32, yet three blocks are expected and not two, so this size
    // catches a block count rounded the wrong way. pl is 32 a block, 96 here against 32 for the
    // three-hand tree.
    EXPECT_EQ(l.constants.nblk, 3u);
    EXPECT_EQ(l.constants.pl, 96u);
    EXPECT_EQ(l.constants.pr, 152u);
    EXPECT_EQ(l.pref_stride, 152u);
}

TEST(GpuLayout, ChanceChildrenCarryTheirClassCardsAndChunks) {
    const gto::Solver s = build(chance_tree(0.0f, 0.0f), polar_flop(), chance_oop(), chance_ip());
    for (RowMode mode : {RowMode::Resident, RowMode::PackedF16, RowMode::PackedF32}) {
        auto r = gto::gpu::plan_gpu_layout(s, 1ull << 32, mode, false, 1ull << 30);
        ASSERT_TRUE(r.ok()) << r.error().display();
        const GpuLayout& l = r.value();
        std::size_t chance_children = 0, chunk_roots = 0;
        for (std::size_t i = 0; i < s.tree.size(); ++i) {
            if (s.tree.nodes[i].kind != gto::NodeKind::Chance) continue;
            const auto& ch = s.tree.chance(i);
            const auto kids = s.tree.children(i);
            for (std::size_t j = 0; j < kids.size(); ++j) {
                const std::uint32_t* rec = &l.itab[10 * kids[j]];
                // The edge word of a chance child has room for four cards, one in each byte, with
                // 0xFF in the unused ones. The classes in this tree hold a single card, so only
                // the low byte is filled.
                EXPECT_EQ(rec[5], 0xFFFFFF00u | ch.cards[j]);
                EXPECT_EQ(rec[9], 1u);
                EXPECT_EQ(l.itab[l.constants.off_cswap + kids[j]] & 0xFF,
                          std::uint32_t(5 * poker_eval::card_suit(ch.cards[j])));
                ++chance_children;
                // Word 9 is 0 above the first deal and 1 below it. A child at 1 whose parent is at
                // 0 is therefore where a chunk begins; river children have a parent already at 1
                // and are not counted.
                if (rec[9] == 1 && l.itab[10 * i + 9] == 0) {
                    ++chunk_roots;
                    EXPECT_LT(rec[8], l.work_rows);
                }
            }
        }
        // Without these two checks a tree that lost its chance nodes would pass, because the loop
        // above would have nothing to compare.
        EXPECT_GT(chance_children, 0u);
        EXPECT_GT(chunk_roots, 0u);
        // A big budget packs every turn class into one chunk, run whole.
        EXPECT_EQ(l.schedule, (std::vector<gto::gpu::ScheduleEntry>{{1, 0}}));
        // Segment 0 is the part above the chunks and segment 1 the single chunk, which is why the
        // schedule entry names 1.
        ASSERT_EQ(l.segments.size(), 2u);
        if (mode == RowMode::Resident) {
            EXPECT_EQ(l.regret_floats, s.regrets.total());
            // In resident mode every row keeps the length and start it has in the solver's own
            // regret storage.
            for (const auto& row : l.resident_rows) {
                ASSERT_EQ(row.len, s.regrets.row_len(row.node));
                EXPECT_EQ(row.float_start, s.regrets.f32()->offsets[row.node]);
            }
        } else {
            ASSERT_TRUE(l.pages.has_value());
            const auto& p = *l.pages;
            EXPECT_EQ(p.packed_f16, mode == RowMode::PackedF16);
            // The packed layout needs room for the top rows and the chunk area only. The sum below
            // then checks that top rows and streamed rows together still account for every regret
            // of the solver, none lost or counted twice.
            EXPECT_EQ(p.top_floats + p.chunk_floats, l.regret_floats);
            std::uint64_t floats = p.top_floats;
            for (const auto& row : p.stream_rows) floats += row.len;
            EXPECT_EQ(floats, s.regrets.total());
            // Every streamed row has one scale. With a single chunk, the chunk's scale count
            // equals the count on the host.
            EXPECT_EQ(p.host_scales, p.stream_rows.size());
            EXPECT_EQ(p.chunk_scales, p.host_scales);
        }
    }
    // A budget below one turn class gives one chunk per turn class, each run whole.
    const GpuLayout tight = gto::gpu::plan_gpu_layout(s, 1, RowMode::PackedF16, false, 1ull << 30).value();
    const std::size_t turns = s.tree.chance(s.tree.children(s.tree.children(0)[0])[0]).cards.size();
    EXPECT_GT(tight.schedule.size(), 1u);
    for (std::size_t c = 0; c < tight.schedule.size(); ++c) EXPECT_EQ(tight.schedule[c], (gto::gpu::ScheduleEntry{c + 1, 0}));
    EXPECT_LE(tight.schedule.size(), 3 * turns);
}

TEST(GpuLayout, SplitByRiverClassWhenAsked) {
    const gto::Solver s = build(chance_tree(0.0f, 0.0f), polar_flop(), chance_oop(), chance_ip());
    setenv("NORVIK_GPU_STREAM", "split", 1);
    auto r = gto::gpu::plan_gpu_layout(s, 1ull << 32, RowMode::PackedF16, true, 1ull << 30);
    // The variable is removed before the first assertion, since a failing ASSERT leaves the test
    // at once and would pass the setting on to the tests after it.
    unsetenv("NORVIK_GPU_STREAM");
    ASSERT_TRUE(r.ok()) << r.error().display();
    const GpuLayout& l = r.value();
    // Every turn class opens with part 1 and closes with part 2 around its river chunks.
    ASSERT_FALSE(l.schedule.empty());
    std::size_t open = 0;
    for (const auto& e : l.schedule) {
        if (e.part == 1) ++open;
        // The counter is unsigned, so a closing part without an opening one wraps to a huge number
        // and fails the check below, as does a second opening before the first is closed.
        if (e.part == 2) --open;
        EXPECT_LE(open, 1u);
    }
    EXPECT_EQ(open, 0u);
    EXPECT_EQ(l.schedule.front().part, 1);
    EXPECT_EQ(l.schedule.back().part, 2);
    std::uint64_t floats = l.pages->top_floats;
    for (const auto& row : l.pages->stream_rows) floats += row.len;
    EXPECT_EQ(floats, s.regrets.total());
}

TEST(GpuLayout, ChanceClassesTheCardCannotTake) {
    struct Case {
        const char* name;
        std::size_t extra_cards;
        const char* text;
    } cases[] = {
        {"five physical cards", 4, "not supported on the GPU: chance class with more than 4 physical cards"},
        {"a swap the plain hand lists lack", 1, "not supported on the GPU: chance class needs a suit swap the hand list lacks"},
    };
    for (const Case& c : cases) {
        // The solver is built anew for each case because its tree is edited below. The edit comes
        // after the build, so the hand lists know nothing of the added card and lack the swap it
        // would need.
        gto::Solver s = build(chance_tree(0.0f, 0.0f), polar_flop(), chance_oop(), chance_ip());
        std::vector<Card>& cls = s.tree.chance_sets[0].classes[0];
        // The class starts with one card, so four more make five, one above the limit of four. A
        // single extra card stays within that limit and reaches the suit swap check instead.
        for (std::size_t k = 0; k < c.extra_cards; ++k) cls.push_back(Card(cls.back() + 1));
        auto r = gto::gpu::plan_gpu_layout(s, 1ull << 30, RowMode::Resident, false, 1ull << 30);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
}

TEST(GpuLayout, FoldCoefficientsWithRake) {
    // The winner gets 200 - 50 = 150 less the rake, which is the smaller of rate * pot and cap:
    // 0.05 * 200 = 10 is cut to 3, giving 147, while 0.01 * 200 = 2 gives 148. A cap of 0 means no
    // rake, not an unlimited one. The loser's -50 does not change.
    struct Case {
        float rate, cap;
        std::vector<float> coefficients;
    } cases[] = {{0.05f, 3.0f, {147, 0, -50, 0}}, {0.05f, 0.0f, {150, 0, -50, 0}}, {0.0f, 3.0f, {150, 0, -50, 0}},
                 {0.01f, 3.0f, {148, 0, -50, 0}}};
    for (const Case& c : cases) {
        gto::Solver s = five_node_solver();
        s.tree.rake_rate = c.rate;
        s.tree.rake_cap = c.cap;
        gto::Node& fold_node = s.tree.nodes[1];  // OOP wins the pot of 200 with 50 in each
        fold_node.player = Player::Oop;
        fold_node.contributions = {50, 50};
        const GpuLayout l = gto::gpu::plan_gpu_layout(s, 1ull << 30, RowMode::Resident, false, 1ull << 30).value();
        EXPECT_EQ(std::vector<float>(l.ftab.begin() + 4, l.ftab.begin() + 8), c.coefficients) << c.rate << " " << c.cap;
    }
}

TEST(GpuLayout, ChanceChildWithoutAClassTakesItsDealtCard) {
    gto::Solver s = build(chance_tree(0.0f, 0.0f), polar_flop(), chance_oop(), chance_ip());
    // The search has no end check and relies on the tree holding at least one chance node.
    std::size_t chance = 0;
    while (s.tree.nodes[chance].kind != gto::NodeKind::Chance) ++chance;
    gto::ChanceClasses& ch = s.tree.chance_sets[s.tree.nodes[chance].extra];
    // Two different gaps are made: the first child keeps a class that is empty, and the last child
    // has no class at all. Both must fall back to the card dealt on their own edge, or the edge
    // word would carry no card.
    ch.classes[0].clear();
    ch.classes.pop_back();
    const GpuLayout l = gto::gpu::plan_gpu_layout(s, 1ull << 30, RowMode::Resident, false, 1ull << 30).value();
    const auto kids = s.tree.children(chance);
    EXPECT_EQ(l.itab[10 * kids[0] + 5], 0xFFFFFF00u | ch.cards[0]);
    EXPECT_EQ(l.itab[10 * kids[kids.size() - 1] + 5], 0xFFFFFF00u | ch.cards[kids.size() - 1]);
}
