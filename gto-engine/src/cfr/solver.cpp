/*
 * Turns a betting tree, a board and two weighted hand lists into a Solver ready for its first
 * iteration, and supplies the EV row storage and per-node lookups that go with it. Construction
 * numbers the distinct showdown runouts in node order, ranks the hands once per runout, optionally
 * groups them into strength buckets, and then sizes the regret and strategy rows. That order is
 * forced: row widths need the bucket counts, the buckets need the strengths, and the evaluator's
 * tables can go only after the last ranking. EV rows follow a path of their own: a place is
 * reserved, filled, and later read back as floats, whether it lies in one laid-out block or in
 * chunks found through a map.
 */
#include "gto-engine/src/cfr/solver.h"

#include "common/alloc.h"
#include "common/text.h"
#include "gto-engine/src/hand_bucket.h"
#include "gto-engine/src/iso.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <type_traits>

namespace gto {

using namespace tree_view;

// ---------------------------------------------------------------------------------------
// EV cache store.

namespace {

// With offsets, every row gets a fixed slice of one block, node i owning [offsets[i], offsets[i +
// 1]), and no row counts as present until `reserve_row` marks it. Without offsets `laid_set` stays
// empty, which is why the readers test `node < laid_set.size()` before looking at the flag: every
// row of such a store lives in the chunks.
template <typename R>
void lay_out(R& r, std::size_t node_count, const RowOffsets* offsets) {
    r.nodes = node_count;
    if (!offsets) return;
    if (offsets->size() != node_count + 1)
        norvik::panic("EvStore: {} offsets for {} nodes", offsets->size(), node_count);
    r.offsets = *offsets;
    r.laid = decltype(r.laid)(std::size_t(offsets->back()));
    r.laid_set.assign(node_count, false);
}

EvStore make_store(std::size_t node_count, bool half, const RowOffsets* offsets) {
    EvStore s;
    if (half) {
        EvStore::F16Rows r;
        lay_out(r, node_count, offsets);
        // Scales are kept per laid-out row and not per node, so they are indexed with
        // `row_rank(node)`. Rows that end up in the chunks keep theirs in `other_scales`.
        r.scales.assign(offsets ? offsets->rows() : 0, 0.0f);
        s.v = std::move(r);
    } else {
        EvStore::F32Rows r;
        lay_out(r, node_count, offsets);
        s.v = std::move(r);
    }
    return s;
}

// The node's row as stored: laid out, in the chunks, or none.
template <typename T>
std::span<const T> stored_row(const EvStore::Rows<T>& r, std::size_t node) {
    // The flag decides first. `reserve_row` keeps a node's row in one place at a time: either the
    // flag is set and the map entry erased, or the flag is clear and the map holds the row.
    if (node < r.laid_set.size() && r.laid_set[node]) {
        const std::size_t at = std::size_t(r.offsets[node]);
        return {r.laid.data() + at, std::size_t(r.offsets[node + 1]) - at};
    }
    const auto it = r.other.find(std::uint32_t(node));
    return it == r.other.end() ? std::span<const T>() : r.chunks.view(it->second);
}

}  // namespace

EvStore EvStore::make(std::size_t node_count, bool half) { return make_store(node_count, half, nullptr); }

// Offsets hold one bound more than there are nodes, so four bounds describe three nodes. The list
// must not be empty, or the subtraction would wrap.
EvStore EvStore::make(const RowOffsets& offsets, bool half) {
    return make_store(offsets.size() - 1, half, &offsets);
}

std::size_t EvStore::row_count() const {
    return std::visit([](const auto& r) { return r.nodes; }, v);
}

bool EvStore::has_rows() const {
    return std::visit(
        [](const auto& r) {
            // A row that was set with no values counts as no row, in the block as well as in the
            // chunks.
            for (std::size_t i = 0; i < r.laid_set.size(); ++i)
                if (r.laid_set[i] && r.offsets[i + 1] > r.offsets[i]) return true;
            return std::any_of(r.other.begin(), r.other.end(), [](const auto& x) { return !x.second.empty(); });
        },
        v);
}

// Finds room for a row of n values and records it as the node's row, without writing the values.
// Until `fill_row` has run, a reader would see whatever the place held before. This step changes
// the flags and maps shared by all nodes, so calls must not overlap each other or a read.
EvStore::Place EvStore::reserve_row(std::size_t node, std::size_t n) {
    if (node >= row_count()) norvik::panic("EvStore::set_row: node {} beyond {} rows", node, row_count());
    if (node > std::numeric_limits<std::uint32_t>::max()) norvik::panic("EvStore: node {} beyond 32 bits", node);
    return std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            const auto key = std::uint32_t(node);
            // The laid-out slice serves only a row of exactly its length. With offsets 100 and 400
            // a row of 300 values goes into the block, while one of 299 goes to the chunks and
            // clears the flag, so an older row in the block is no longer found. An empty row also
            // takes the chunk path.
            const bool laid = node < r.laid_set.size() && n > 0 && r.offsets[node + 1] - r.offsets[node] == n;
            if (node < r.laid_set.size()) r.laid_set[node] = laid;
            Place p{node, nullptr, n, nullptr};
            if (laid) {
                r.other.erase(key);
                p.data = r.laid.data() + std::size_t(r.offsets[node]);
                if constexpr (std::is_same_v<R, F16Rows>) {
                    r.other_scales.erase(key);
                    p.scale = &r.scales[r.offsets.row_rank(node)];
                }
                return p;
            }
            const RowRef ref = r.chunks.place(n);
            r.other[key] = ref;
            p.data = r.chunks.view(ref).data();
            // Map entries keep their place when others are added, so the pointer stays good.
            if constexpr (std::is_same_v<R, F16Rows>) p.scale = &r.other_scales[key];
            return p;
        },
        v);
}

// Writes through the pointers of the Place and otherwise only reads the store's kind and node
// count, so places of different nodes can be filled at the same time once all of them are
// reserved. In the 16-bit form the row is divided by its largest magnitude: {2, −4} gets scale 4
// and is encoded as {0.5, −1}.
void EvStore::fill_row(const Place& place, std::span<const float> values) {
    const std::size_t node = place.node;
    if (node >= row_count()) norvik::panic("EvStore::set_row: node {} beyond {} rows", node, row_count());
    if (place.size != values.size())
        norvik::panic("EvStore: row of node {} holds {} values, not {}", node, place.size, values.size());
    if (std::holds_alternative<F32Rows>(v)) {
        std::copy(values.begin(), values.end(), static_cast<float*>(place.data));
        return;
    }
    const std::span<std::uint16_t> row(static_cast<std::uint16_t*>(place.data), place.size);
    const float scale = half::max_abs(values.data(), values.size());
    // A laid-out slice is reused when its node is set again, and the branch for tiny scales writes
    // no halves. Without this fill the earlier row's halves would stay behind.
    std::fill(row.begin(), row.end(), std::uint16_t(0));
    // Below the smallest normal f32, 1/scale overflows to infinity and would write inf or
    // NaN halves: such a row is stored as zeros, like a 16-bit regret row.
    if (!place.scale) norvik::panic("EvStore: row of node {} has no scale", node);
    if (scale >= std::numeric_limits<float>::min()) {
        *place.scale = scale;
        half::encode_scaled(row.data(), values.data(), 1.0f / scale, values.size());
    } else {
        *place.scale = 0.0f;
    }
}

void EvStore::set_row(std::size_t node, const std::vector<float>& values) {
    fill_row(reserve_row(node, values.size()), values);
}

// Returns the row as floats in a vector of its own. A node beyond the store and a node whose row
// was never set both give an empty vector, so callers can't tell the two apart.
std::vector<float> read_ev_row(const EvStore& store, std::size_t node) {
    if (node >= store.row_count()) return {};
    if (const auto* f = std::get_if<EvStore::F32Rows>(&store.v)) {
        const std::span<const float> row = stored_row<float>(*f, node);
        return std::vector<float>(row.begin(), row.end());
    }
    const auto& h = std::get<EvStore::F16Rows>(store.v);
    const std::span<const std::uint16_t> row = stored_row<std::uint16_t>(h, node);
    std::vector<float> out(row.size());
    if (row.empty()) return out;
    float scale = 0.0f;
    // The scale must come from the same place as the row, so this repeats the choice made in
    // `stored_row`. A node found in neither place has an empty row and has already returned.
    if (node < h.laid_set.size() && h.laid_set[node]) {
        scale = h.scales.at(h.offsets.row_rank(node));
    } else if (const auto it = h.other_scales.find(std::uint32_t(node)); it != h.other_scales.end()) {
        scale = it->second;
    }
    half::decode_scaled(out.data(), row.data(), scale, row.size());
    return out;
}

// Starts an index over n nodes with no showdown in it. There is one bit per node and one running
// count per 64-bit word; the extra word means that even n = 0 has one. `last_` is one past the
// latest node given, so 0 lets the first call name any node.
void ShowdownIndex::assign(std::size_t n) {
    bits_.assign(n / 64 + 1, 0);
    base_.assign(n / 64 + 1, 0);
    tables_.clear();
    size_ = n;
    words_ = 0;
    last_ = 0;
}

// Nodes must come in strictly ascending order; giving the same node twice panics too. A node's
// position in `tables_` is then `base_` of its word plus the set bits below its own. After nodes
// 3, 70 and 75, `base_[1]` is 1 and node 75 has one lower bit set in word 1 (node 70), so its
// table is at position 2.
void ShowdownIndex::set(std::size_t node, std::uint32_t table) {
    if (node >= size_) norvik::panic("showdown index: node {} beyond {} nodes", node, size_);
    if (node < last_) norvik::panic("showdown index: node {} given after node {}", node, last_ - 1);
    if (table >= kLimit) norvik::panic("showdown index: table {} beyond the {} a tree may have", table, kLimit);
    const std::size_t w = node >> 6;
    // Words up to this one count the showdowns given before; later ones hold none yet.
    for (; words_ <= w; ++words_) base_[words_] = std::uint32_t(tables_.size());
    bits_[w] |= std::uint64_t(1) << (node & 63);
    tables_.push_back(std::uint16_t(table));
    last_ = node + 1;
}

std::uint32_t ShowdownIndex::at(std::size_t node) const {
    if (node >= size_) norvik::panic("showdown index: node {} beyond {} nodes", node, size_);
    return (*this)[node];
}

// ---------------------------------------------------------------------------------------
// Lookups.

std::optional<RiverBuckets> lookup_river_buckets(const Solver& s, std::size_t node, Player player) {
    // An empty result means the node's rows hold one entry per hand. That is the case when
    // bucketing is off, and for any node not tagged during construction, whose `river_board` value
    // is −1.
    if (s.bucket_target == 0 || s.river_board.empty()) return std::nullopt;
    const std::int32_t k = s.river_board[node];
    if (k < 0) return std::nullopt;
    if (player == Player::Ip) return RiverBuckets{s.ip_buckets[std::size_t(k)], s.ip_nbuckets[std::size_t(k)]};
    return RiverBuckets{s.oop_buckets[std::size_t(k)], s.oop_nbuckets[std::size_t(k)]};
}

// Entries per action in the node's row. The row lengths computed in `from_live_impl` apply the
// same choice by hand, so a change to one has to be made in the other, or rows would be read with
// the wrong stride.
std::size_t decision_row_width(const Solver& s, std::size_t node) {
    const Player p = decision_player(s.tree.nodes[node]);
    if (auto b = lookup_river_buckets(s, node, p)) return b->count;
    return s.hand_count(p);
}

float parse_baseline_lr(const char* value) { return parse_f32_or(value, 0.05f); }

namespace {
// FNV-1a: each byte is xored in before the multiplication, so byte order matters. The state is
// carried in `h`, and successive calls hash as if their buffers were joined; the boundaries
// between rows leave no trace in the result.
void fnv(std::uint64_t& h, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
}
}  // namespace

std::vector<std::uint32_t> strategy_row_starts(const Tree& tree, const RowOffsets& offsets) {
    const std::size_t nodes = offsets.size() - 1;
    if (nodes != tree.nodes.size())
        norvik::panic("strategy_row_starts: offsets of {} nodes for a tree of {}", nodes, tree.nodes.size());
    std::vector<std::uint8_t> player(nodes, 0);
    // Nodes without a row keep tag 0. They take up no entries, so their group is irrelevant, and
    // `decision_player` is not asked about terminals or chance nodes.
    for (std::size_t i = 0; i < nodes; ++i)
        if (offsets[i + 1] != offsets[i]) player[i] = std::uint8_t(index_of(decision_player(tree.nodes[i])));
    return grouped_row_starts(offsets, player);
}

// Hashes the bytes as stored, not the strategy they stand for. The same strategy kept as f32 and
// as f16 therefore gives different signatures, and even 0.0 and −0.0 differ. Compare signatures
// only between stores of the same kind.
std::uint64_t strategy_signature(const Solver& s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Row by row in node order, so the hash does not depend on where the store keeps them.
    if (const ConcurrentRegrets* f = s.strategy_sum.f32()) {
        for (std::size_t n = 0; n < f->node_count(); ++n) fnv(h, f->row(n), std::size_t(f->row_len(n)) * sizeof(float));
    } else if (const HalfRegrets* f = s.strategy_sum.f16()) {
        for (std::size_t n = 0; n < f->node_count(); ++n)
            fnv(h, f->halves(n), std::size_t(f->row_len(n)) * sizeof(std::uint16_t));
        // One scale per node, 0 where there is no row (the stored form keeps rows' only).
        for (std::size_t n = 0; n < f->node_count(); ++n) {
            const float sc = f->scale(n);
            fnv(h, &sc, sizeof(float));
        }
    } else if (const U8Rows* u = s.strategy_sum.u8()) {
        for (const auto& row : u->rows) fnv(h, row.data(), row.size());
    }
    return h;
}

// ---------------------------------------------------------------------------------------
// Construction.

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
std::string elapsed(Clock::time_point t) { return norvik::format_elapsed(seconds_since(t)); }

// One diagnostic line, written in one piece.
template <typename... Args>
void diag(fmt::format_string<Args...> pattern, Args&&... args) {
    std::string line = fmt::format(pattern, std::forward<Args>(args)...);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

const char* kind_suffix(const RegretStore& s) {
    switch (s.kind()) {
        case StoreKind::F32: return "";
        case StoreKind::F16: return " (f16)";
        case StoreKind::U8: return " (u8)";
    }
    return "";
}

double gib(const RegretStore& s) { return double(s.total()) * double(s.bytes_per_entry()) / double(1ull << 30); }

// Per node: its board when every showdown below it lies on one board, −1 for none, −2 for
// several. Children follow their parent, so one backward pass sees children first.
std::vector<std::int32_t> single_board_values(const Tree& tree, const ShowdownIndex& sd_index) {
    std::vector<std::int32_t> val(tree.nodes.size(), -1);
    for (std::size_t i = tree.nodes.size(); i-- > 0;) {
        const Node& nd = tree.nodes[i];
        if (is_showdown(nd)) {
            val[i] = std::int32_t(sd_index[i]);
        } else if (is_fold(nd)) {
            val[i] = -1;
        } else {
            // Merges the children: −1 is neutral, equal boards stay, and different ones give −2,
            // which no later child can undo. Children {−1, 3, 3} give 3, while {3, 5} gives −2,
            // and so does any child that is −2 already.
            std::int32_t v = -1;
            for (std::uint64_t c : tree.children(i)) {
                const std::int32_t cv = val[std::size_t(c)];
                if (cv == -1) continue;
                if (v == -1)
                    v = cv;
                else if (cv != v)
                    v = -2;
                if (v == -2) break;
            }
            val[i] = v;
        }
    }
    return val;
}

}  // namespace

namespace {

// `release`, when given, is the caller's handle to the evaluator's tables: it is let go as
// soon as the showdown precompute is done, so the tables' pages are gone before the row
// stores are faulted in and the two never count together in the peak.
norvik::Result<Solver> from_live_impl(Tree tree, std::vector<Card> board, std::vector<WeightedCombo> oop,
                                      std::vector<WeightedCombo> ip, const poker_eval::HandEvaluator& evaluator,
                                      poker_eval::HandEvaluatorHandle* release, bool use_f16,
                                      std::uint64_t bucket_target, bool allocate_regrets,
                                      std::optional<std::vector<std::vector<std::uint8_t>>> saved_rows) {
    const auto t_total = Clock::now();
    // The steps below drop sizeable temporaries; they leave before the stores arrive.
    norvik::PromptRelease prompt;
    // An evaluator that was never built ranks every hand 0: every showdown would be a tie.
    if (!evaluator.seven_rank_table) norvik::panic("from_live: the hand evaluator's tables were never built");
    diag("[from_live] enter: tree.nodes={}, oop.len()={}, ip.len()={}", tree.nodes.size(), oop.size(), ip.size());
    // `SdEntry::hand` has 16 bits. With at most 65,535 hands the largest index is 65,534, so every
    // hand can be named.
    if (oop.size() > 0xFFFF || ip.size() > 0xFFFF)
        return norvik::err("from_live: {} OOP and {} IP hands exceed the 16-bit hand index", oop.size(), ip.size());

    if (tree.nodes.empty()) return norvik::err("from_live: the tree has no nodes");
    if (auto deals = check_chance_deals(tree); !deals.ok()) return deals.context("from_live");
    Solver s;
    const std::size_t node_count = tree.nodes.size();
    // A view into `board`, shorter than three cards when the board is. It must not outlive the
    // move of `board` into the Solver at the end.
    const std::span<const Card> flop(board.data(), std::min<std::size_t>(3, board.size()));
    if (tree.iso) {
        // The chance combine reads a hand's value on another card of its class from the
        // hand with the two suits swapped, so both lists must map onto themselves.
        auto so = build_suit_swaps(oop, flop);
        auto si = build_suit_swaps(ip, flop);
        if (!so.ok() || !si.ok()) return norvik::err("iso tree over ranges that are not suit-symmetric");
        s.suit_swaps = {std::move(so.value()), std::move(si.value())};
    }
    s.compatible_weight = compatible_pair_weight(oop, ip);

    // Step 1: unique showdown paths, numbered by first appearance in node order.
    auto t = Clock::now();
    // The key is the raw card bytes in the order the tree gives them, so two showdowns share a
    // table only when their sequences match byte for byte.
    std::map<std::string, std::uint32_t> path_index;
    std::vector<std::vector<Card>> paths;
    std::size_t showdown_nodes = 0;
    s.sd_index.assign(node_count);
    // The walk has to go upward through the nodes, because `ShowdownIndex::set` panics on a node
    // that does not lie above the previous one.
    for (std::size_t i = 0; i < node_count; ++i) {
        const Node& nd = tree.nodes[i];
        if (!is_showdown(nd)) continue;
        ++showdown_nodes;
        const auto cards = tree.showdown_cards(i);
        std::string key(cards.begin(), cards.end());
        auto [it, inserted] = path_index.try_emplace(std::move(key), std::uint32_t(paths.size()));
        if (inserted) {
            // `ShowdownIndex::set` would panic on a table number this high. Checking before the
            // path is added turns an oversized tree into an error the caller can report.
            if (paths.size() >= ShowdownIndex::kLimit)
                return norvik::err("from_live: the tree's showdowns lie on more than {} runouts",
                                   ShowdownIndex::kLimit);
            paths.emplace_back(cards.begin(), cards.end());
        }
        // Step 3's per-node index falls out of the same lookup.
        s.sd_index.set(i, it->second);
    }
    path_index.clear();
    diag("[from_live] step 1 collect unique paths: {}  (showdown nodes={}, unique boards={}, dedup ratio={:.1f}x)",
         elapsed(t), showdown_nodes, paths.size(),
         double(showdown_nodes) / double(paths.empty() ? 1 : paths.size()));

    // Step 2: showdown strengths once per runout.
    t = Clock::now();
    std::array<std::uint8_t, 4> suit_map{0xFF, 0xFF, 0xFF, 0xFF};
    std::uint8_t suit_count = 0;
    if (tree.iso) {
        const auto canon = canonicalize_suits(std::span<const Card>(board.data(), std::min<std::size_t>(3, board.size())));
        suit_map = canon.suit_map;
        suit_count = std::uint8_t(canon.suit_count);
    }
    s.showdowns = precompute_showdowns(paths, tree.iso, suit_map, suit_count, board, oop, ip, evaluator);
    // Takes the evaluator as well, so it has to stay ahead of the release below.
    s.runouts = build_runouts(tree, flop, oop, ip, evaluator);
    {
        std::size_t bytes = 0;
        for (const RunoutTable& rt : s.runouts.tables) bytes += rt.q16.size() * 2 + rt.q8.size();
        diag("[from_live] all-in runouts: {} roots over {} boards ({} KiB of pair counts)", s.runouts.roots.size(),
             s.runouts.tables.size(), bytes / 1024);
    }
    if (release) poker_eval::drop_hand_evaluator(*release);  // `evaluator` is not read again
    // The terminals' sweep plans: the list merge of each runout, resolved once.
    s.sd_sweeps.resize(s.showdowns.size());
    // The vector is sized beforehand and each task writes only the elements of its own range, so
    // no lock is needed. Each plan remembers the addresses of the lists it was built from.
    // `s.showdowns` must therefore not be rebuilt or its lists reallocated afterwards; moving the
    // vectors keeps their buffers, whereas a copy would have new addresses.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, s.showdowns.size(), 8),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t b = r.begin(); b != r.end(); ++b)
                              s.sd_sweeps[b] = build_showdown_sweeps(s.showdowns[b], oop.size(), ip.size());
                      });
    const std::uint64_t pairs = showdown_pairs_stored(s.showdowns);
    diag("[from_live] step 2 parallel showdown precompute: {}  (boards={}, total pairs stored={}, avg pairs/board={})",
         elapsed(t), s.showdowns.size(), pairs, pairs / std::uint64_t(s.showdowns.empty() ? 1 : s.showdowns.size()));

    // Step 3: per-node showdown index (filled during step 1).
    t = Clock::now();
    diag("[from_live] step 3 per-node showdown index: {}", elapsed(t));

    // Step 3.6: same-hand index.
    t = Clock::now();
    build_same_hand_index(oop, ip, s.oop_same, s.ip_same);
    diag("[from_live] step 3.6 same-hand index precompute: {}", elapsed(t));

    // River abstraction.
    s.bucket_target = bucket_target;
    if (bucket_target > 0) {
        t = Clock::now();
        const std::vector<std::int32_t> val = single_board_values(tree, s.sd_index);
        s.river_board.assign(node_count, -1);
        std::size_t tagged = 0;
        // Tags decisions by boards, not by street: a node qualifies when every showdown below it
        // lies on one board. Decisions with only folds below (−1) or with several boards (−2) stay
        // untagged and keep one entry per hand.
        for (std::size_t i = 0; i < node_count; ++i)
            if (is_decision(tree.nodes[i]) && val[i] >= 0) {
                s.river_board[i] = val[i];
                ++tagged;
            }
        const std::uint32_t target = std::uint32_t(std::min<std::uint64_t>(bucket_target, 0xFFFFFFFFu));
        // Turns one strength-sorted list into strengths by hand index, buckets those, and returns
        // the bucket count while `ids` receives each hand's bucket. The loop skips both sentinels,
        // so a list of four entries contributes positions 1 and 2; writing the bound as `e + 1 <
        // size` also keeps an empty list from wrapping. Hands that meet the board have no entry
        // and keep strength 0.
        auto bucket_side = [&](const std::vector<SdEntry>& list, std::size_t hands, std::vector<std::uint16_t>& ids) {
            std::vector<std::uint16_t> strength(hands, 0);
            for (std::size_t e = 1; e + 1 < list.size(); ++e) strength[list[e].hand] = list[e].strength;
            HandBuckets b = bucket_hands(strength, target);
            ids = std::move(b.buckets);
            return std::uint16_t(std::min<std::uint64_t>(b.bucket_count, 0xFFFF));
        };
        const std::size_t boards = s.showdowns.size();
        s.oop_buckets.resize(boards);
        s.ip_buckets.resize(boards);
        s.oop_nbuckets.resize(boards);
        s.ip_nbuckets.resize(boards);
        for (std::size_t b = 0; b < boards; ++b) {
            s.oop_nbuckets[b] = bucket_side(s.showdowns[b].oop, oop.size(), s.oop_buckets[b]);
            s.ip_nbuckets[b] = bucket_side(s.showdowns[b].ip, ip.size(), s.ip_buckets[b]);
        }
        diag("[from_live] river abstraction: target={} buckets/side, river-decision nodes tagged={}, boards={}, "
             "nbuckets[0]=oop {} / ip {}  ({})",
             bucket_target, tagged, boards, boards ? s.oop_nbuckets[0] : 0, boards ? s.ip_nbuckets[0] : 0, elapsed(t));
    }

    // Step 4: row stores.
    const auto t_step4 = Clock::now();
    std::vector<std::uint64_t> row_lens(node_count, 0);
    std::uint64_t total_entries = 0;
    for (std::size_t i = 0; i < node_count; ++i) {
        const Node& nd = tree.nodes[i];
        if (!is_decision(nd)) continue;
        const Player p = decision_player(nd);
        std::uint64_t width = p == Player::Oop ? oop.size() : ip.size();
        // `s.river_board` is empty when bucketing is off, so the target has to be tested before
        // the vector is indexed. The bucket count used is the acting player's: three actions over
        // 200 buckets make a row of 600 entries, whatever the number of hands.
        if (bucket_target != 0 && s.river_board[i] != -1) {
            const std::size_t k = std::size_t(s.river_board[i]);
            width = p == Player::Oop ? s.oop_nbuckets[k] : s.ip_nbuckets[k];
        }
        row_lens[i] = std::uint64_t(decision_action_count(nd)) * width;
    }
    // Saved byte rows keep every decision's row (the file holds them); the live stores
    // leave single-action nodes without one.
    std::vector<std::uint64_t> live_lens = row_lens;
    for (std::size_t i = 0; i < node_count; ++i) {
        if (fixed_strategy(tree.nodes[i])) live_lens[i] = 0;
        total_entries += live_lens[i];
    }
    // Both live stores have the same rows: they share one offset list.
    const RowOffsets live_offsets(row_offsets(live_lens, use_f16 ? "HalfRegrets" : "ConcurrentRegrets",
                                              use_f16 ? "f16" : "f32"));
    // Without allocation the result is an empty store of the chosen kind, so code that asks for
    // its kind still gets the right answer. Empty `starts` leave the rows in node order.
    auto make_store = [&](bool allocate, std::vector<std::uint32_t> starts = {}) -> RegretStore {
        if (use_f16) return allocate ? HalfRegrets(live_offsets, std::move(starts)) : HalfRegrets();
        return allocate ? ConcurrentRegrets(live_offsets, std::move(starts)) : ConcurrentRegrets();
    };
    s.regrets = make_store(allocate_regrets);
    if (saved_rows) {
        // Uses `row_lens` and not `live_lens`, since saved rows include the single-action
        // decisions. A failure here is returned as an error and not raised as a panic, because the
        // rows were supplied by the caller.
        auto rows = U8Rows::create(std::move(*saved_rows), row_lens);
        if (!rows.ok()) return rows.context("from_live");
        s.strategy_sum = std::move(rows.value());
    } else {
        // The sums player by player (in node order they cost about 4 % more of the solve).
        // Both players read every regret row each traversal, so the regrets stay in node order.
        s.strategy_sum = make_store(true, strategy_row_starts(tree, live_offsets));
    }
    // The row lengths live on in the stores' offsets.
    std::vector<std::uint64_t>().swap(row_lens);
    // Swapping with an empty vector gives the memory back at once; `clear()` would keep the
    // capacity, and the release that follows would have nothing to return.
    std::vector<std::uint64_t>().swap(live_lens);
    norvik::release_free_memory();
    const double base_gib = double(s.baselines[0].total() + s.baselines[1].total()) * 4.0 / double(1ull << 30);
    diag("[mem] persistent buffers: regrets {:.2f}{} + strategy {:.2f}{} + baselines {:.2f} = {:.2f} GiB",
         gib(s.regrets), kind_suffix(s.regrets), gib(s.strategy_sum), kind_suffix(s.strategy_sum), base_gib,
         gib(s.regrets) + gib(s.strategy_sum) + base_gib);
    s.options = read_engine_options();
    s.baseline_lr = s.options.baseline_lr;

    // Step 4b: commit the arenas' pages before the first iteration.
    t = Clock::now();
    prefault_store(s.regrets);
    prefault_store(s.strategy_sum);
    diag("[from_live] step 4b prefault buffers: {}", elapsed(t));
    diag("[from_live] step 4 strategy buffer alloc: {}  (total f32 entries per buffer={}, ~{:.1f} MB each)",
         elapsed(t_step4), total_entries, double(total_entries) * 4.0 / double(1u << 20));
    diag("[from_live] TOTAL: {}", elapsed(t_total));

    s.oop_cards = hand_cards(oop);
    s.ip_cards = hand_cards(ip);
    s.oop_sum_order = card_sum_order(s.oop_cards);
    s.ip_sum_order = card_sum_order(s.ip_cards);
    s.sum_gathers = {card_sum_gather(s.oop_cards), card_sum_gather(s.ip_cards)};
    s.holders = {card_holders(s.oop_cards), card_holders(s.ip_cards)};
    // Marks the nodes with no chance node at or below them. Going backward means the children are
    // settled before their parent reads them; terminals have no children and stay true. One chance
    // node deep in the tree clears the mark on all its ancestors.
    s.chance_free.assign(node_count, true);
    for (std::size_t i = node_count; i-- > 0;) {
        const Node& nd = tree.nodes[i];
        bool free = !is_chance(nd);
        for (std::uint64_t c : tree.children(i)) free = free && s.chance_free[std::size_t(c)];
        s.chance_free[i] = free;
    }

    if (s.options.batch_global) {
        // Value rows for the terminals, one set per player: a showdown or fold gets one entry per
        // hand and every other node a row of length 0. Showdowns are also collected by board so
        // that they can be batched together.
        std::vector<std::uint64_t> sd_o(node_count, 0), sd_i(node_count, 0), fo_o(node_count, 0), fo_i(node_count, 0);
        std::map<std::uint32_t, std::vector<std::uint32_t>> by_board;
        std::vector<std::uint32_t> folds;
        for (std::size_t i = 0; i < node_count; ++i) {
            const Node& nd = tree.nodes[i];
            if (is_showdown(nd)) {
                sd_o[i] = oop.size(), sd_i[i] = ip.size();
                by_board[s.sd_index[i]].push_back(std::uint32_t(i));
            } else if (is_fold(nd)) {
                fo_o[i] = oop.size(), fo_i[i] = ip.size();
                folds.push_back(std::uint32_t(i));
            }
        }
        s.sd_values = {ConcurrentRegrets(sd_o), ConcurrentRegrets(sd_i)};
        s.fold_values = {ConcurrentRegrets(fo_o), ConcurrentRegrets(fo_i)};
        for (auto& st : s.sd_values) prefault_store(st);
        for (auto& st : s.fold_values) prefault_store(st);
        // Cuts a node list into runs of at most eight, in order: 19 nodes become batches of 8, 8
        // and 3, and an empty list adds none.
        auto cut = [](const std::vector<std::uint32_t>& list, std::vector<std::vector<std::uint32_t>>& out) {
            for (std::size_t i = 0; i < list.size(); i += 8)
                out.emplace_back(list.begin() + i, list.begin() + std::min(list.size(), i + 8));
        };
        // Each board is cut separately, so a batch never mixes runouts and one showdown table
        // serves all of it, at the price of a short last batch per board. Folds are cut as a
        // single list, with no regard to the board.
        for (const auto& [b, nodes] : by_board) cut(nodes, s.sd_batches);
        cut(folds, s.fold_batches);
        const double entries = double(s.sd_values[0].total() + s.sd_values[1].total() + s.fold_values[0].total() +
                                      s.fold_values[1].total());
        diag("[from_live] CFR_BATCH_GLOBAL: {} sd-batches, {} fold-batches; buffers ~{:.2f} GB", s.sd_batches.size(),
             s.fold_batches.size(), entries * 4.0 / 1.073e9);
    }

    // The inputs move in last because the steps above still read the local tree and hand lists.
    // Until here `s.tree` is empty, so helpers that read it, such as `decision_row_width`, can't
    // be used during construction.
    s.tree = std::move(tree);
    s.board = std::move(board);
    s.oop = std::move(oop);
    s.ip = std::move(ip);
    s.iteration = 0;
    s.prune_interval = 32;
    s.budget = 0;
    s.pos_discount = s.neg_discount = s.strategy_weight = 1.0f;
    s.prune_threshold = 0.0f;
    s.warmup = s.cfr_plus = s.dcfr_plus = false;
    s.traverser = 2;
    s.cfr_algo.clear();
    return s;
}

}  // namespace

// Borrows the evaluator: its tables stay loaded throughout and remain the caller's. This is also
// the overload that accepts saved strategy rows in place of a fresh strategy store.
norvik::Result<Solver> from_live(Tree tree, std::vector<Card> board, std::vector<WeightedCombo> oop,
                                 std::vector<WeightedCombo> ip, const poker_eval::HandEvaluator& evaluator,
                                 bool use_f16, std::uint64_t bucket_target, bool allocate_regrets,
                                 std::optional<std::vector<std::vector<std::uint8_t>>> saved_rows) {
    return from_live_impl(std::move(tree), std::move(board), std::move(oop), std::move(ip), evaluator, nullptr,
                          use_f16, bucket_target, allocate_regrets, std::move(saved_rows));
}

// Gives up the caller's handle once the last hand is ranked, which lowers peak memory. After a
// success the handle must not be used to evaluate hands. When an error is returned it has not been
// dropped yet: the one error that can follow the release concerns saved rows, and this overload
// passes none.
norvik::Result<Solver> from_live(Tree tree, std::vector<Card> board, std::vector<WeightedCombo> oop,
                                 std::vector<WeightedCombo> ip, poker_eval::HandEvaluatorHandle& evaluator,
                                 bool use_f16, std::uint64_t bucket_target, bool allocate_regrets) {
    if (!evaluator) norvik::panic("from_live: no hand evaluator");
    const poker_eval::HandEvaluator& tables = *evaluator;
    return from_live_impl(std::move(tree), std::move(board), std::move(oop), std::move(ip), tables, &evaluator,
                          use_f16, bucket_target, allocate_regrets, std::nullopt);
}

}  // namespace gto
