/*
 * Flattens a solver's tree into the integer table, payoff coefficients and chunk schedule that the
 * shaders work from. The planner walks the tree to tag nodes by chance branch, counts rows and
 * floats per branch, groups the branches into chunks under the budget, then numbers the nodes and
 * appends table after table to itab. A table's offset is the length of itab when its append
 * begins, so recording an offset and appending its data must stay together. Chunks share the same
 * working storage, which is why sizes are maxima over chunks and counters restart per segment.
 */
#include "gto-engine/src/gpu/layout.h"

#include "gto-engine/src/cfr/chance.h"
#include "gto-engine/src/cfr/terminal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace gto::gpu {

namespace {

constexpr std::uint32_t kNone = kNoEntry;

// Clamps at zero: a plain unsigned subtraction would wrap to a huge chunk budget when the fixed
// part alone exceeds the budget.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Here nodes means the working rows charged to a group, not its tree nodes, because chunk roots
// and river roots are charged one level higher. The field all is filled only for river classes and
// does include the root.
struct Counts {
    std::uint64_t nodes = 0, terminals = 0, floats = 0, all = 0;
};

bool is_terminal(const Node& n) { return n.kind == NodeKind::Fold || n.kind == NodeKind::Showdown; }

}  // namespace

// Position is the contract: the order must match format_prelude, with h as word 0, split as word
// 30 and no_split as word 31. Inserting a constant shifts every later constant_id. The split value
// is narrowed to 32 bits.
std::vector<std::uint32_t> specialization_words(const ShaderConstants& c, std::uint64_t split, bool no_split) {
    return {c.h,         c.n0,        c.n1,       c.noboard,   c.off_info, c.off_child,  c.off_cards,
            c.off_str,   c.off_lb,    c.off_ub,   c.off_sort,  c.off_z,    c.off_confs,  c.off_cardh,
            c.off_same,  c.nblk,      c.pl,       c.pr,        c.off_conf, c.off_pn,     c.sc_s,
            c.stream_f16, c.bucketed, c.off_bn,   c.off_bmap,  c.off_bh,   c.off_bs,     c.bs1,
            c.off_swap,  c.off_cswap, std::uint32_t(split), no_split};
}

namespace {

std::string format_prelude(const ShaderConstants& c) {
    std::string out;
    auto u = [&](const char* name, std::uint32_t v) { out += fmt::format("const {}: u32 = {}u;\n", name, v); };
    auto b = [&](const char* name, bool v) { out += fmt::format("const {}: bool = {};\n", name, v ? "true" : "false"); };
    u("H", c.h);
    u("N0", c.n0);
    u("N1", c.n1);
    u("NOBOARD", c.noboard);
    u("OFF_INFO", c.off_info);
    u("OFF_CHILD", c.off_child);
    u("OFF_CARDS", c.off_cards);
    u("OFF_STR", c.off_str);
    u("OFF_LB", c.off_lb);
    u("OFF_UB", c.off_ub);
    u("OFF_SORT", c.off_sort);
    u("OFF_Z", c.off_z);
    u("OFF_CONFS", c.off_confs);
    u("OFF_CARDH", c.off_cardh);
    u("OFF_SAME", c.off_same);
    u("NBLK", c.nblk);
    u("PL", c.pl);
    u("PR", c.pr);
    u("OFF_CONF", c.off_conf);
    u("OFF_PN", c.off_pn);
    u("SC_S", c.sc_s);
    b("STREAM_F16", c.stream_f16);
    b("BUCKETED", c.bucketed);
    u("OFF_BN", c.off_bn);
    u("OFF_BMAP", c.off_bmap);
    u("OFF_BH", c.off_bh);
    u("OFF_BS", c.off_bs);
    u("BS1", c.bs1);
    u("OFF_SWAP", c.off_swap);
    u("OFF_CSWAP", c.off_cswap);
    return out;
}

}  // namespace

// The budget and buffer limit influence only how nodes are grouped into chunks; they do not raise
// errors. The errors come from the chance classes and from 32-bit indexing.
GpuResult<GpuLayout> plan_gpu_layout(const Solver& s, std::uint64_t budget, RowMode mode, bool packed_on_card,
                                     std::uint64_t per_buffer_limit) {
    const Tree& tree = s.tree;
    const std::size_t n_nodes = tree.nodes.size();
    const std::uint32_t n0 = std::uint32_t(s.oop.size()), n1 = std::uint32_t(s.ip.size());
    // Both players use the larger hand count as their stride, so per-hand tables are indexed p * H
    // + h and the shorter range leaves a padded tail.
    const std::uint64_t H = std::max(n0, n1);
    const bool resident = mode == RowMode::Resident;
    const char* stream_env = std::getenv("NORVIK_GPU_STREAM");
    // This has an effect only where splitting is considered at all, that is for a packed-on-card
    // plan whose tree has a second chance level.
    const bool force_split = stream_env && std::strcmp(stream_env, "split") == 0;

    // 1. Walk (pre-order: a parent precedes its children).
    std::vector<std::uint32_t> parent(n_nodes, 0), depth(n_nodes, 0), edge(n_nodes, 0), cswap(n_nodes, kNone);
    // Child index under the first and second chance node on the path, or -1 above them. Branches
    // with the same index under different chance nodes fall into the same class, so a class
    // gathers nodes from several betting lines.
    std::vector<std::int64_t> turn(n_nodes, -1), river(n_nodes, -1);
    std::vector<std::uint8_t> chunk_root(n_nodes, 0), river_root(n_nodes, 0);
    bool any_river = false;
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const Node& nd = tree.nodes[i];
        const ChildList kids = tree.children(i);
        for (std::size_t j = 0; j < kids.size(); ++j) {
            const std::size_t c = std::size_t(kids[j]);
            parent[c] = std::uint32_t(i);
            depth[c] = depth[i] + 1;
            turn[c] = turn[i];
            river[c] = river[i];
            if (nd.kind != NodeKind::Chance) {
                // The edge word depends on the parent: an action index below a decision, packed
                // card bytes below a chance node.
                edge[c] = std::uint32_t(j);
                continue;
            }
            const ChanceClasses& ch = tree.chance(i);
            std::vector<Card> cls;
            if (j < ch.classes.size() && !ch.classes[j].empty())
                cls = ch.classes[j];
            else
                cls = {ch.cards.at(j)};
            // The cards and their swap slots are packed one byte each into a 32-bit word, which
            // leaves room for four.
            if (cls.size() > 4) return GpuError::unsupported("chance class with more than 4 physical cards");
            // Starting from all ones leaves unused bytes at 0xFF, which no card or slot takes.
            // Cards 10 and 23, for example, pack to 0xFFFF170A, with the representative in the
            // lowest byte.
            std::uint32_t e = 0xFFFFFFFFu, sw = 0xFFFFFFFFu;
            for (std::size_t b = 0; b < cls.size(); ++b) {
                e = (e & ~(0xFFu << (8 * b))) | (std::uint32_t(cls[b]) << (8 * b));
                // The swap that maps the runout with this card onto the representative's.
                const std::uint32_t slot = std::uint32_t(4 * poker_eval::card_suit(cls[b]) +
                                                         poker_eval::card_suit(cls[0]));
                // The slot is 4 times the card's suit plus the representative's suit, so suit 2
                // mapped onto suit 1 is slot 9. The same numbering indexes the OFF_SWAP table.
                sw = (sw & ~(0xFFu << (8 * b))) | (slot << (8 * b));
                // The representative maps onto itself and needs no permutation. For the other
                // cards both players must have a full-length one; without this check the swap
                // table below would silently fall back to the identity.
                if (b > 0) {
                    for (Player p : {Player::Oop, Player::Ip}) {
                        const SuitSwaps* swaps = s.swaps(p);
                        if (!swaps || swaps->perm[slot].size() != s.hand_count(p))
                            return GpuError::unsupported("chance class needs a suit swap the hand list lacks");
                    }
                }
            }
            edge[c] = e;
            cswap[c] = sw;
            // The test uses the parent's tags, so the first chance node on a path opens a turn
            // class and the second a river class. A deeper chance node would leave both tags as
            // inherited.
            if (turn[i] < 0) {
                turn[c] = std::int64_t(j);
                chunk_root[c] = 1;
            } else if (river[i] < 0) {
                river[c] = std::int64_t(j);
                river_root[c] = 1;
                any_river = true;
            }
        }
    }

    // Row sizes.
    std::vector<std::uint64_t> row_size(n_nodes, 0);
    // Rows with a fixed strategy, and nodes that are not decisions, keep size zero and take no
    // regret storage.
    for (std::size_t i = 0; i < n_nodes; ++i)
        if (tree.nodes[i].kind == NodeKind::Decision && !tree_view::fixed_strategy(tree.nodes[i]))
            row_size[i] = std::uint64_t(tree.nodes[i].child_count) * decision_row_width(s, i);

    // 2. Counts.
    std::uint64_t cur = 0, top_terms = 0, pos = 0;
    std::int64_t n_turn = 0;
    // Stays 0 when the tree has no chance node; then no chunk is built and only segment 0 exists.
    for (std::size_t i = 0; i < n_nodes; ++i) n_turn = std::max(n_turn, turn[i] + 1);
    const std::size_t nt = std::size_t(n_turn);
    std::vector<Counts> whole(nt), level(nt);
    std::vector<std::map<std::int64_t, Counts>> rivers(nt);
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const Node& nd = tree.nodes[i];
        const bool term = is_terminal(nd);
        if (turn[i] < 0) {
            ++cur;
            top_terms += term;
            pos += row_size[i];
            continue;
        }
        const std::size_t t = std::size_t(turn[i]);
        // A chunk root's row is charged to the top, because the chance node above it still needs
        // the row after later chunks have reused their own. For the same reason it is left out of
        // the class's own row count.
        if (chunk_root[i]) ++cur;
        if (!chunk_root[i]) whole[t].nodes += 1;
        whole[t].terminals += term;
        whole[t].floats += row_size[i];
        if (river[i] < 0) {
            if (!chunk_root[i]) level[t].nodes += 1;
            level[t].terminals += term;
            level[t].floats += row_size[i];
        } else {
            // The turn class is counted twice: whole covers everything for an unsplit plan, while
            // level and rivers divide the same nodes for a split one. A river root's row is
            // charged to the level, so it outlives the river chunk that computes it.
            Counts& rc = rivers[t][river[i]];
            if (river_root[i])
                level[t].nodes += 1;
            else
                rc.nodes += 1;
            rc.terminals += term;
            rc.floats += row_size[i];
            rc.all += 1;
        }
    }

    // 3.–5. Sizes and the fit test.
    const std::uint64_t nblk = H / 32 + 1, pl = 32 * nblk, pr = pl + nblk + 53;
    const std::uint64_t row_bytes = 12 * H, pref_bytes = 4 * pr;
    const std::uint64_t bpf = packed_on_card ? 8 : mode == RowMode::PackedF16 ? 12 : 16;
    // Used halved in the per-buffer test: 2 bytes per float for half precision, 4 otherwise.
    const std::uint64_t pk = mode == RowMode::PackedF16 ? 4 : 8;
    // The share that stays allocated whichever chunk is running. Top regret floats are charged
    // here only when rows are not resident.
    const std::uint64_t fixed = cur * row_bytes + top_terms * pref_bytes + (resident ? 0 : pos * 8);
    const std::uint64_t chunk_budget = sat_sub(budget, fixed);
    // Takes rows n, terminals m, the group's own floats f, and floats e reserved beneath it by a
    // split turn level. The first test is the total budget, the others are limits on single
    // buffers. The reserved e counts towards the working buffer but not towards the packed page,
    // and the prefix buffer is tested with the larger of m and top_terms because top and chunk
    // share it.
    auto fits = [&](std::uint64_t n, std::uint64_t m, std::uint64_t f, std::uint64_t e) {
        if (n * row_bytes + m * pref_bytes + (f + e) * bpf > chunk_budget) return false;
        if ((n + cur) * 8 * H > per_buffer_limit) return false;
        if (std::max(m, top_terms) * pref_bytes > per_buffer_limit) return false;
        if (!resident && ((f + e + pos) * 4 > per_buffer_limit || f * pk / 2 > per_buffer_limit)) return false;
        return true;
    };

    // 6. Split decisions.
    std::vector<std::uint8_t> split(nt, 0);
    std::uint64_t k = 0, fx = 0;
    for (std::size_t t = 0; t < nt; ++t) {
        // The river flag covers the whole tree, so a class without river nodes may still be marked
        // split; its schedule is then just parts 1 and 2 with nothing between.
        if (!packed_on_card || !any_river) continue;
        split[t] = force_split || !fits(whole[t].nodes, whole[t].terminals, whole[t].floats, 0);
        if (split[t]) {
            // The maxima over all split classes give every river chunk the same starting row and
            // float, whichever turn class it belongs to.
            k = std::max(k, level[t].nodes);
            fx = std::max(fx, level[t].floats);
        }
    }

    // 7. Chunk packing. chunk c (1-based) at chunks[c − 1].
    struct Chunk {
        // The flag marks chunks whose rows start above the k rows reserved for a split turn level.
        Counts c;
        bool river = false;
    };
    std::vector<Chunk> chunks;
    std::vector<ScheduleEntry> schedule;
    std::vector<std::uint64_t> chunk_of_turn(nt, 0);
    std::vector<std::map<std::int64_t, std::uint64_t>> chunk_of_river(nt);
    for (std::size_t t = 0; t < nt; ++t) {
        if (!split[t]) {
            // Only directly preceding unsplit classes can be joined. After a split class the last
            // chunk is one of its own, and merging into it would mix a whole class into a split
            // schedule.
            const bool can_join = t > 0 && !split[t - 1] && !chunks.empty();
            if (can_join) {
                Chunk& last = chunks.back();
                if (fits(last.c.nodes + whole[t].nodes, last.c.terminals + whole[t].terminals,
                         last.c.floats + whole[t].floats, 0)) {
                    last.c.nodes += whole[t].nodes;
                    last.c.terminals += whole[t].terminals;
                    last.c.floats += whole[t].floats;
                    // Chunk numbers are 1-based because segment 0 is the top, so the size after a
                    // push is the number of the last chunk. A joined class adds no schedule entry,
                    // as the chunk already has one.
                    chunk_of_turn[t] = chunks.size();
                    continue;
                }
            }
            chunks.push_back({whole[t], false});
            chunk_of_turn[t] = chunks.size();
            schedule.push_back({chunks.size(), 0});
            continue;
        }
        chunks.push_back({level[t], false});
        const std::uint64_t turn_chunk = chunks.size();
        chunk_of_turn[t] = turn_chunk;
        schedule.push_back({turn_chunk, 1});
        // Reset per turn class, so a river chunk never spans two classes: its nodes read rows of
        // the turn level that is currently loaded. A level in chunk 3 with river chunks 4 and 5 is
        // scheduled as (3,1), (4,0), (5,0), (3,2).
        bool open = false;
        for (const auto& [r, rc] : rivers[t]) {
            if (rc.all == 0) continue;
            if (open) {
                Chunk& last = chunks.back();
                // The reserved k rows and fx floats are added because the turn level stays in
                // place while its river chunks run.
                if (fits(last.c.nodes + rc.nodes + k, last.c.terminals + rc.terminals, last.c.floats + rc.floats, fx)) {
                    last.c.nodes += rc.nodes;
                    last.c.terminals += rc.terminals;
                    last.c.floats += rc.floats;
                    chunk_of_river[t][r] = chunks.size();
                    continue;
                }
            }
            chunks.push_back({rc, true});
            chunks.back().c.all = 0;
            open = true;
            chunk_of_river[t][r] = chunks.size();
            schedule.push_back({chunks.size(), 0});
        }
        schedule.push_back({turn_chunk, 2});
    }
    std::uint64_t work_rows = cur, pref_rows = std::max<std::uint64_t>(top_terms, 1);
    for (const Chunk& c : chunks) {
        // Chunks run one after another in the same rows, so the buffer needs the largest chunk,
        // not the sum.
        work_rows = std::max(work_rows, cur + c.c.nodes + (c.river ? k : 0));
        pref_rows = std::max(pref_rows, c.c.terminals);
    }

    // 8. Segment of each node.
    std::vector<std::uint64_t> seg(n_nodes, 0);
    // A chunk root belongs to its chunk's segment here even though its working row lies in the top
    // range.
    for (std::size_t i = 0; i < n_nodes; ++i) {
        if (turn[i] < 0) continue;
        const std::size_t t = std::size_t(turn[i]);
        seg[i] = split[t] && river[i] >= 0 ? chunk_of_river[t][river[i]] : chunk_of_turn[t];
    }
    const std::size_t n_seg = chunks.size() + 1;

    // 9. Numbering.
    GpuLayout L;
    L.node_count = n_nodes;
    L.hands = H;
    L.schedule = std::move(schedule);
    std::vector<std::uint32_t>& itab = L.itab;
    itab.assign(std::size_t(kRecordWords) * n_nodes, 0);
    L.ftab.assign(4 * n_nodes, 0.0f);
    std::uint32_t top_wid = 0;
    // Chunk rows begin above the top's, and river chunks above the reserved turn level as well.
    // With cur = 10 and k = 6, an ordinary chunk starts at row 10 and a river chunk at row 16.
    std::vector<std::uint64_t> seg_wid(n_seg, cur), seg_tidx(n_seg, 0), seg_roff(n_seg, pos);
    for (std::size_t c = 1; c < n_seg; ++c)
        if (chunks[c - 1].river) {
            seg_wid[c] = cur + k;
            seg_roff[c] = pos + fx;
        }
    seg_wid[0] = 0;
    seg_roff[0] = 0;
    std::uint64_t all_roff = 0;
    struct PnodeSource {
        std::uint32_t node;
        std::uint64_t roff;
        std::uint64_t len;
    };
    std::vector<std::array<std::vector<PnodeSource>, 2>> pnode_src(n_seg);
    // Keyed by depth in an ordered map, so walking it in reverse yields the deepest level first.
    std::vector<std::map<std::uint32_t, std::vector<std::uint32_t>>> levels(n_seg);
    std::vector<std::vector<std::uint32_t>> terms(n_seg), bucket_nodes(n_seg);
    std::vector<std::uint32_t> child_list;
    std::uint64_t max_end = 0;
    const bool bucketing = s.bucket_target > 0 && !s.river_board.empty() && !s.oop_buckets.empty();
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const Node& nd = tree.nodes[i];
        const std::uint64_t sg = seg[i];
        std::uint32_t* rec = &itab[kRecordWords * i];
        std::uint32_t kind = 0;
        switch (nd.kind) {
            case NodeKind::Decision: kind = nd.player == Player::Oop ? 0 : 1; break;
            case NodeKind::Fold: kind = 2; break;
            case NodeKind::Showdown: kind = 3; break;
            case NodeKind::Chance: kind = 4; break;
        }
        std::uint64_t wid;
        // Follows the charging used in the counts: roots take rows in the range of the level
        // above. For an unsplit class chunk_of_turn equals the node's own segment, so a river root
        // there draws on the same counter as its neighbours.
        if (turn[i] < 0 || chunk_root[i])
            wid = top_wid++;
        else if (river_root[i])
            wid = seg_wid[chunk_of_turn[std::size_t(turn[i])]]++;
        else
            wid = seg_wid[sg]++;
        std::uint64_t tidx = 0;
        // Terminal slots restart at zero in each segment, since the prefix-sum buffer is reused.
        if (is_terminal(nd)) tidx = seg_tidx[sg]++;
        std::uint64_t roff = 0;
        if (nd.kind == NodeKind::Decision) {
            // Resident rows get unique offsets across the whole tree. Otherwise only the top's
            // rows are permanent, and rows of different chunks overlap at the same offsets, with
            // their contents described by pnode_src for streaming.
            if (resident) {
                roff = all_roff;
                all_roff += row_size[i];
                L.resident_rows.push_back({roff, std::uint32_t(i), std::uint32_t(row_size[i])});
                max_end = std::max(max_end, all_roff);
            } else if (sg == 0) {
                roff = seg_roff[0];
                seg_roff[0] += row_size[i];
                L.resident_rows.push_back({roff, std::uint32_t(i), std::uint32_t(row_size[i])});
            } else {
                roff = seg_roff[sg];
                seg_roff[sg] += row_size[i];
                max_end = std::max(max_end, seg_roff[sg]);
                pnode_src[sg][index_of(nd.player)].push_back({std::uint32_t(i), roff, row_size[i]});
            }
        }
        // Checked before the offset is narrowed to 32 bits in the record. The bound also stays
        // below kNoEntry.
        if (roff > 0xFFFFFFFEull || max_end > 0xFFFFFFFEull)
            return GpuError::unsupported("regret buffer exceeds 32-bit indexing");
        // Word 7 has two meanings: the showdown table index for a showdown, the bucket table index
        // for a bucketed decision. It is kNone for the rest.
        std::uint32_t board = kNone;
        if (nd.kind == NodeKind::Showdown && i < s.sd_index.size()) board = s.sd_index[i];
        if (nd.kind == NodeKind::Decision && bucketing && s.river_board[i] >= 0) board = std::uint32_t(s.river_board[i]);
        rec[0] = kind;
        rec[1] = nd.child_count;
        // The start is relative to off_child and must be read before this node's children are
        // appended below.
        rec[2] = std::uint32_t(child_list.size());
        rec[3] = std::uint32_t(roff);
        rec[4] = parent[i];
        rec[5] = edge[i];
        rec[6] = std::uint32_t(tidx);
        rec[7] = board;
        rec[8] = std::uint32_t(wid);
        rec[9] = turn[i] >= 0 ? 1 : 0;
        for (std::uint64_t c : tree.children(i)) child_list.push_back(std::uint32_t(c));
        if (is_terminal(nd)) {
            const float P = terminal_payout(tree.pot_of(nd), tree.rake_rate, tree.rake_cap);
            const float c0 = float(nd.contributions[0]), c1 = float(nd.contributions[1]);
            float* f = &L.ftab[4 * i];
            if (nd.kind == NodeKind::Showdown) {
                // The first pair serves OOP, the second IP: base and half payout. Base plus half
                // is the win, base minus half the loss, base alone the tie. With P = 95 and 50
                // contributed, the pair is -2.5 and 47.5, giving 45, -50 and -2.5.
                f[0] = P * 0.5f - c0, f[1] = P * 0.5f, f[2] = P * 0.5f - c1, f[3] = P * 0.5f;
            } else if (nd.player == Player::Ip) {
                // At a fold node the player field names the side that collects the payout, so here
                // OOP loses its contribution and IP nets P minus its own.
                f[0] = -c0, f[1] = 0.0f, f[2] = P - c1, f[3] = 0.0f;
            } else {
                f[0] = P - c0, f[1] = 0.0f, f[2] = -c1, f[3] = 0.0f;
            }
            terms[sg].push_back(std::uint32_t(i));
        } else {
            // Terminals are kept out of the levels, so the forward and backward lists hold only
            // decision and chance nodes.
            levels[sg][depth[i]].push_back(std::uint32_t(i));
            if (nd.kind == NodeKind::Decision && board != kNone) bucket_nodes[sg].push_back(std::uint32_t(i));
        }
    }
    if (resident) {
        L.regret_floats = all_roff;
    } else {
        // Top rows plus the furthest end of a chunk; taking at least pos covers a tree without
        // chunks and keeps chunk_floats from going below zero.
        const std::uint64_t end = std::max(max_end, pos);
        L.regret_floats = end;
    }
    L.work_rows = work_rows;
    L.pref_rows = pref_rows;
    L.pref_stride = pr;

    // 10. Lists.
    ShaderConstants& K = L.constants;
    K.h = std::uint32_t(H);
    K.n0 = n0;
    K.n1 = n1;
    // Node records occupy the start of itab, which is why off_info stays 0. With 1000 nodes the
    // child list starts at word 10000.
    K.off_child = std::uint32_t(itab.size());
    itab.insert(itab.end(), child_list.begin(), child_list.end());
    L.segments.resize(n_seg);
    for (std::size_t sg = 0; sg < n_seg; ++sg) {
        Segment& S = L.segments[sg];
        S.terminals = {std::uint32_t(itab.size()), std::uint32_t(terms[sg].size())};
        itab.insert(itab.end(), terms[sg].begin(), terms[sg].end());
        for (auto it = levels[sg].rbegin(); it != levels[sg].rend(); ++it) {
            if (it->second.empty()) continue;
            S.backward.push_back({std::uint32_t(itab.size()), std::uint32_t(it->second.size())});
            itab.insert(itab.end(), it->second.begin(), it->second.end());
        }
        // Forward reuses the same ranges in reverse order; the node indices are stored once.
        S.forward.assign(S.backward.rbegin(), S.backward.rend());
        S.buckets = {std::uint32_t(itab.size()), std::uint32_t(bucket_nodes[sg].size())};
        itab.insert(itab.end(), bucket_nodes[sg].begin(), bucket_nodes[sg].end());
    }

    // 11. pnodes.
    K.off_pn = std::uint32_t(itab.size());
    if (!resident) {
        Pages P;
        P.packed_f16 = mode == RowMode::PackedF16;
        P.top_floats = pos;
        P.chunk_floats = L.regret_floats - pos;
        std::uint64_t n_pn = 0;
        for (std::size_t sg = 1; sg < n_seg; ++sg) n_pn += pnode_src[sg][0].size() + pnode_src[sg][1].size();
        // Space for all four-word records is reserved first, so that the per-half index lists
        // pushed in the loop land behind them and record g stays at off_pn + 4 * g.
        itab.resize(itab.size() + 4 * n_pn, 0);
        std::uint64_t g = 0, host_word = 0, max_words = 1, max_scales = 1;
        for (std::size_t sg = 1; sg < n_seg; ++sg) {
            PageRecord rec;
            std::uint64_t page_word = 0, page_scale = 0;
            for (std::size_t p = 0; p < 2; ++p) {
                PageHalf& h = rec.half[p];
                // Two coordinate systems run side by side: host positions accumulate over all
                // chunks, page positions restart with each chunk. IP's half follows OOP's in the
                // page.
                h.word_start = host_word;
                h.scale_start = g;
                h.page_word_offset = page_word;
                h.page_scale_offset = page_scale;
                h.nodes = {std::uint32_t(itab.size()), std::uint32_t(pnode_src[sg][p].size())};
                for (const PnodeSource& src : pnode_src[sg][p]) {
                    // Half-precision rows hold two values per word and round up, so a row of 5
                    // values takes 3 words and the next row starts on a word boundary.
                    const std::uint64_t words = mode == RowMode::PackedF16 ? (src.len + 1) / 2 : src.len;
                    // Fetched anew for every row, because the push_back further down may
                    // reallocate itab and invalidate the pointer.
                    std::uint32_t* pn = &itab[K.off_pn + 4 * g];
                    pn[0] = std::uint32_t(src.roff);
                    pn[1] = std::uint32_t(src.len);
                    pn[2] = std::uint32_t(page_word);
                    pn[3] = std::uint32_t(page_scale);
                    P.stream_rows.push_back({host_word, src.node, std::uint32_t(src.roff), std::uint32_t(src.len), g});
                    itab.push_back(std::uint32_t(g));
                    P.max_row_len = std::max<std::uint32_t>(P.max_row_len, std::uint32_t(src.len));
                    host_word += words;
                    page_word += words;
                    ++page_scale;
                    ++g;
                }
                h.word_count = page_word - h.page_word_offset;
                h.scale_count = page_scale - h.page_scale_offset;
            }
            max_words = std::max(max_words, page_word);
            max_scales = std::max(max_scales, page_scale);
            P.chunks.push_back(rec);
        }
        P.chunk_words = max_words;
        P.chunk_scales = max_scales;
        P.host_words = host_word;
        P.host_scales = g;
        K.sc_s = std::uint32_t(max_scales);
        K.stream_f16 = P.packed_f16;
        L.pages = std::move(P);
    }

    // 12.–13. Hand and showdown tables.
    const std::vector<HandCards>* cards[2] = {&s.oop_cards, &s.ip_cards};
    const std::uint32_t cnt[2] = {n0, n1};
    K.off_cards = std::uint32_t(itab.size());
    itab.resize(itab.size() + 2 * H, 0);
    for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t h = 0; h < cnt[p]; ++h)
            itab[K.off_cards + p * H + h] = std::uint32_t((*cards[p])[h][0]) | std::uint32_t((*cards[p])[h][1]) << 8;
    // At least one board's worth of tables is written, so the tables exist even without showdowns,
    // with all strengths zero.
    const std::size_t B = std::max<std::size_t>(s.showdowns.size(), 1);
    std::vector<std::uint32_t> strength(2 * H * B, 0);
    for (std::size_t bd = 0; bd < s.showdowns.size(); ++bd) {
        const std::vector<SdEntry>* lists[2] = {&s.showdowns[bd].oop, &s.showdowns[bd].ip};
        for (std::size_t p = 0; p < 2; ++p) {
            const auto& l = *lists[p];
            // Skips the first and last list entries. Writing the bound as e + 1 < size also keeps
            // an empty list from underflowing. The stored strength is raised by one so that 0 can
            // mean the hand has no entry on this board.
            for (std::size_t e = 1; e + 1 < l.size(); ++e)
                if (l[e].hand < cnt[p]) strength[(bd * 2 + p) * H + l[e].hand] = std::uint32_t(l[e].strength) + 1;
        }
    }
    K.off_str = std::uint32_t(itab.size());
    itab.insert(itab.end(), strength.begin(), strength.end());
    std::vector<std::uint32_t> lb(2 * H * B, 0), ub(2 * H * B, 0), sorted(2 * H * B, 0), zeros(2 * B, 0);
    for (std::size_t bd = 0; bd < B; ++bd)
        for (std::size_t p = 0; p < 2; ++p) {
            // The tables filed under player p describe the opponent's hands in ascending strength,
            // because p's values are computed against them. The stable sort keeps equal strengths
            // in hand order.
            const std::size_t q = 1 - p;
            const std::uint32_t* sq = &strength[(bd * 2 + q) * H];
            std::vector<std::uint32_t> order(cnt[q]);
            for (std::uint32_t o = 0; o < cnt[q]; ++o) order[o] = o;
            std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return sq[a] < sq[b]; });
            std::vector<std::uint32_t> ss(cnt[q]);
            for (std::size_t j = 0; j < order.size(); ++j) {
                sorted[(bd * 2 + p) * H + j] = order[j];
                ss[j] = sq[order[j]];
            }
            // Hands without an entry sort to the front, so this count is also the position of the
            // first real strength.
            zeros[bd * 2 + p] = std::uint32_t(std::count(ss.begin(), ss.end(), 0u));
            for (std::size_t h = 0; h < cnt[p]; ++h) {
                const std::uint32_t sh = strength[(bd * 2 + p) * H + h];
                // The two bounds split the opponent's order into weaker, tied and stronger. For
                // strengths 0, 0, 3, 5, 5, 8 and own strength 5, lb is 3 and ub is 5; with two
                // zeros that means one weaker hand, two ties and one stronger.
                lb[(bd * 2 + p) * H + h] = std::uint32_t(std::lower_bound(ss.begin(), ss.end(), sh) - ss.begin());
                ub[(bd * 2 + p) * H + h] = std::uint32_t(std::upper_bound(ss.begin(), ss.end(), sh) - ss.begin());
            }
        }
    K.off_lb = std::uint32_t(itab.size());
    itab.insert(itab.end(), lb.begin(), lb.end());
    K.off_ub = std::uint32_t(itab.size());
    itab.insert(itab.end(), ub.begin(), ub.end());
    K.off_sort = std::uint32_t(itab.size());
    itab.insert(itab.end(), sorted.begin(), sorted.end());
    K.off_z = std::uint32_t(itab.size());
    itab.insert(itab.end(), zeros.begin(), zeros.end());
    K.off_cardh = std::uint32_t(itab.size());
    // Holds 53 words per player: 52 list starts and a closing end, so card c's hands run from
    // entry c to entry c + 1. These are absolute positions in itab, and a hand is listed under
    // both of its cards.
    itab.resize(itab.size() + 106, 0);
    for (std::size_t p = 0; p < 2; ++p) {
        for (std::uint32_t c = 0; c < 52; ++c) {
            itab[K.off_cardh + p * 53 + c] = std::uint32_t(itab.size());
            for (std::uint32_t h = 0; h < cnt[p]; ++h)
                if ((*cards[p])[h][0] == c || (*cards[p])[h][1] == c) itab.push_back(h);
        }
        itab[K.off_cardh + p * 53 + 52] = std::uint32_t(itab.size());
    }
    const std::vector<std::uint16_t>* same[2] = {&s.oop_same, &s.ip_same};
    K.off_same = std::uint32_t(itab.size());
    itab.resize(itab.size() + 2 * H, kNone);
    for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t h = 0; h < cnt[p] && h < same[p]->size(); ++h)
            if ((*same[p])[h] != kNoSameHand) itab[K.off_same + p * H + h] = (*same[p])[h];
    K.off_confs = std::uint32_t(itab.size());
    itab.resize(itab.size() + 2 * (H + 1), 0);
    std::vector<std::uint32_t> conf;
    for (std::size_t p = 0; p < 2; ++p) {
        const std::size_t q = 1 - p;
        for (std::size_t h = 0; h <= H; ++h) {
            // Unlike the card lists, these starts are relative to off_conf, and both players'
            // lists share one array. Padding hands and the closing entry get the current length,
            // which makes their ranges empty.
            itab[K.off_confs + p * (H + 1) + h] = std::uint32_t(conf.size());
            if (h >= cnt[p]) continue;
            const HandCards& a = (*cards[p])[h];
            for (std::uint32_t o = 0; o < cnt[q]; ++o) {
                const HandCards& b = (*cards[q])[o];
                if (a[0] == b[0] || a[0] == b[1] || a[1] == b[0] || a[1] == b[1]) conf.push_back(o);
            }
        }
    }
    // Appended after the last end was recorded, so it belongs to no hand and only keeps the table
    // from being empty.
    conf.push_back(0);
    K.off_conf = std::uint32_t(itab.size());
    itab.insert(itab.end(), conf.begin(), conf.end());

    // 14. Buckets.
    if (bucketing) {
        const std::size_t BB = s.oop_buckets.size();
        std::uint32_t maxb = 0;
        // One maximum over both players and all boards gives the start tables a uniform stride of
        // bs1.
        for (std::size_t bb = 0; bb < BB; ++bb)
            maxb = std::max<std::uint32_t>({maxb, s.oop_nbuckets[bb], s.ip_nbuckets[bb]});
        L.max_buckets = maxb;
        K.bucketed = true;
        K.bs1 = maxb + 1;
        const std::vector<std::vector<std::uint16_t>>* maps[2] = {&s.oop_buckets, &s.ip_buckets};
        const std::vector<std::uint16_t>* nb[2] = {&s.oop_nbuckets, &s.ip_nbuckets};
        K.off_bn = std::uint32_t(itab.size());
        for (std::size_t bb = 0; bb < BB; ++bb)
            for (std::size_t p = 0; p < 2; ++p) itab.push_back((*nb[p])[bb]);
        K.off_bmap = std::uint32_t(itab.size());
        itab.resize(itab.size() + 2 * H * BB, 0);
        K.off_bh = std::uint32_t(itab.size());
        itab.resize(itab.size() + 2 * H * BB, 0);
        K.off_bs = std::uint32_t(itab.size());
        itab.resize(itab.size() + 2 * BB * K.bs1, 0);
        for (std::size_t bb = 0; bb < BB; ++bb)
            for (std::size_t p = 0; p < 2; ++p) {
                const std::size_t key = bb * 2 + p;
                const auto& map = (*maps[p])[bb];
                // A counting sort of hands by bucket; it needs every map[h] below maxb. Counts go
                // one slot up so that the running sum turns them into starts. The map 1, 0, 1 with
                // bs1 = 3 gives starts 0, 1, 3 and the hand order 1, 0, 2.
                std::vector<std::uint32_t> start(K.bs1, 0);
                for (std::size_t h = 0; h < cnt[p]; ++h) {
                    itab[K.off_bmap + key * H + h] = map[h];
                    ++start[map[h] + 1];
                }
                for (std::size_t b = 1; b < K.bs1; ++b) start[b] += start[b - 1];
                for (std::size_t b = 0; b < K.bs1; ++b) itab[K.off_bs + key * K.bs1 + b] = start[b];
                // Works on a copy, because placing a hand advances its bucket's cursor.
                std::vector<std::uint32_t> fill(start.begin(), start.end());
                for (std::uint32_t h = 0; h < cnt[p]; ++h) itab[K.off_bh + key * H + fill[map[h]]++] = h;
            }
    }

    // The true game's chance tables: swap permutations (identity where not needed) and
    // each chance child's swap slots.
    K.off_swap = std::uint32_t(itab.size());
    itab.resize(itab.size() + 2 * 16 * H, 0);
    for (std::size_t p = 0; p < 2; ++p) {
        const SuitSwaps* swaps = s.swaps(p == 0 ? Player::Oop : Player::Ip);
        for (std::size_t slot = 0; slot < 16; ++slot)
            for (std::uint32_t h = 0; h < cnt[p]; ++h) {
                const bool have = swaps && swaps->perm[slot].size() == cnt[p];
                // Falling back to the identity is sound for slots no class uses: the walk has
                // already rejected classes whose non-representative cards lack a permutation.
                itab[K.off_swap + (p * 16 + slot) * H + h] = have ? swaps->perm[slot][h] : h;
            }
    }
    K.off_cswap = std::uint32_t(itab.size());
    // One word per node, indexed by node number; nodes that are not chance children keep kNone.
    itab.insert(itab.end(), cswap.begin(), cswap.end());
    K.nblk = std::uint32_t(nblk);
    K.pl = std::uint32_t(pl);
    K.pr = std::uint32_t(pr);
    L.root_divisor = s.compatible_weight;

    // 15. Prelude.
    L.prelude = format_prelude(K);
    return L;
}

}  // namespace gto::gpu
