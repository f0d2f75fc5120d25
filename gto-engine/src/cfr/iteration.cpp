#include "gto-engine/src/cfr/iteration.h"

#include "common/result.h"
#include "gto-engine/src/cfr/batch_global.h"
#include "gto-engine/src/cfr/batch_river.h"
#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/kernels.h"
#include "gto-engine/src/cfr/lanes.h"
#include "gto-engine/src/cfr/mccfr.h"
#include "gto-engine/src/cfr/row_update.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace gto {

using namespace tree_view;

// ---------------------------------------------------------------------------------------
// Workspace and pool.

namespace {
constexpr std::size_t kChunkFloats = std::size_t(1) << 18;  // 1 MiB
constexpr std::align_val_t kChunkAlign{64};
}  // namespace

void Workspace::AlignedDelete::operator()(float* p) const noexcept { ::operator delete[](p, kChunkAlign); }

std::span<float> Workspace::next_chunk(std::size_t n, std::size_t need) {
    // Move on to the next chunk; chunks past the current one hold nothing live, so a too
    // small one can be replaced.
    std::size_t next = chunks_.empty() ? 0 : chunk_ + 1;
    if (!chunks_.empty() && used_ == 0) next = chunk_;
    if (next >= chunks_.size()) chunks_.emplace_back();
    Chunk& c = chunks_[next];
    if (c.cap < need) {
        const std::size_t cap = std::max(kChunkFloats, need);
        c.data.reset(static_cast<float*>(::operator new[](cap * sizeof(float), kChunkAlign)));
        c.cap = cap;
    }
    chunk_ = next;
    used_ = need;
    return {c.data.get(), n};
}

std::span<float> Workspace::zeros(std::size_t n) {
    std::span<float> s = floats(n);
    std::fill(s.begin(), s.end(), 0.0f);
    return s;
}

namespace {

std::atomic<std::uint64_t> g_next_pool_id{1};

// This thread's free lists, one per pool it leased from. When the thread ends its idle
// workspaces go with it; the pool keeps only a reference it drops later.
struct ThreadLists {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<WorkspacePool::FreeList>>> lists;
    ~ThreadLists() {
        for (auto& [id, list] : lists) list->clear();
    }
};
thread_local ThreadLists t_lists;

}  // namespace

WorkspacePool::WorkspacePool() : id_(g_next_pool_id.fetch_add(1)) {}

WorkspacePool::FreeList& WorkspacePool::local() {
    for (auto& [id, list] : t_lists.lists)
        if (id == id_) return *list;
    auto list = std::make_shared<FreeList>();
    {
        std::lock_guard lk(mu_);
        // A list only the pool still holds belongs to a thread that ended.
        std::erase_if(lists_, [](const std::shared_ptr<FreeList>& l) { return l.use_count() == 1; });
        lists_.push_back(list);
    }
    t_lists.lists.emplace_back(id_, list);
    return *list;
}

WorkspacePool::Lease::Lease(Workspace& ws) : ws_(&ws), mark_(ws.mark()), depth_(++ws.leases_) {}

WorkspacePool::Lease::~Lease() {
    // Out of order, the rewind would free scratch an inner lease still uses.
    if (ws_->leases_ != depth_) {
        std::fprintf(stderr, "internal error: workspace lease %zu of %zu ended first\n", depth_, ws_->leases_);
        std::abort();
    }
    --ws_->leases_;
    ws_->rewind(mark_);
}

WorkspacePool::Lease WorkspacePool::acquire() {
    auto& list = local();
    if (list.empty()) list.push_back(std::make_unique<Workspace>());
    return Lease(*list.back());
}

void WorkspacePool::clear() {
    std::lock_guard lk(mu_);
    for (auto& l : lists_)
        std::erase_if(*l, [](const std::unique_ptr<Workspace>& ws) { return ws->leases() == 0; });
}

std::size_t WorkspacePool::thread_lists() const {
    std::lock_guard lk(mu_);
    return lists_.size();
}

WorkspacePool& workspace_pool() {
    // Never destroyed: a detached solver thread may still return its lease while the
    // process exits, after static destructors have run.
    static WorkspacePool* pool = new WorkspacePool;
    return *pool;
}

// ---------------------------------------------------------------------------------------
// Chance-class helpers.

std::uint64_t class_mask(std::span<const std::uint8_t> cards) {
    std::uint64_t m = 0;
    for (std::uint8_t c : cards) {
        if (c >= 52) norvik::panic("chance class holds card byte {}", c);
        m |= std::uint64_t(1) << c;
    }
    return m;
}

namespace {

// One player's chance-node sums: class k's child values added as the classes come, in class
// order, then divided once.
class ClassSums {
public:
    ClassSums(const Solver& s, Player p, const ChanceClasses& ch, std::span<double> acc)
        : s_(s), p_(p), ch_(ch), acc_(acc),
          cards_(p == Player::Oop ? std::span<const HandCards>(s.oop_cards) : s.ip_cards),
          held_(s.holders[index_of(p)]) {
        std::fill(acc_.begin(), acc_.end(), 0.0);
    }
    void add(std::size_t k, std::span<const float> child) {
        if (held_.built() && cards_.size() == acc_.size())
            add_class_values(cards_, held_, s_.swaps(p_), ch_.classes[k], ch_.cards[k], child, acc_);
        else
            add_class_values(cards_, s_.swaps(p_), ch_.classes[k], ch_.cards[k], child, acc_);
    }
    void finish(std::span<float> out) const { divide_into(acc_, chance_divisor(ch_), out); }

private:
    const Solver& s_;
    Player p_;
    const ChanceClasses& ch_;
    std::span<double> acc_;
    std::span<const HandCards> cards_;
    const CardHolders& held_;
};

}  // namespace

void combine_player_values(const Solver& s, Player p, const ChanceClasses& ch, std::span<const float> results,
                           std::size_t stride, std::size_t offset, std::span<float> out) {
    const std::size_t n = out.size();
    // f64 sums, one per hand, reused by this thread (the walk allocates nothing once warm).
    thread_local std::vector<double> acc;
    if (acc.size() < n) acc.resize(n);
    ClassSums sums(s, p, ch, std::span<double>(acc.data(), n));
    for (std::size_t k = 0; k < ch.cards.size(); ++k) sums.add(k, results.subspan(k * stride + offset, n));
    sums.finish(out);
}

void combine_class_values(const Solver& s, const ChanceClasses& ch, std::span<const float> results,
                          std::span<float> oo, std::span<float> io, bool need_oop, bool need_ip) {
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    std::fill(oo.begin(), oo.end(), 0.0f);
    std::fill(io.begin(), io.end(), 0.0f);
    if (need_oop) combine_player_values(s, Player::Oop, ch, results, no + ni, 0, oo);
    if (need_ip) combine_player_values(s, Player::Ip, ch, results, no + ni, no, io);
}

void class_child_reaches(const Solver& s, const ChanceClasses& ch, std::size_t k, std::span<const float> oop_reach,
                         std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out) {
    // Hand-assembled solvers may lack the holder lists; the tested loop gives the same values.
    const Card rep = ch.cards[k];
    if (s.holders[0].built() && oop_reach.size() == s.oop_cards.size())
        class_child_reach(s.holders[0], rep, oop_reach, oop_out);
    else
        class_child_reach(s.oop_cards, rep, oop_reach, oop_out);
    if (s.holders[1].built() && ip_reach.size() == s.ip_cards.size())
        class_child_reach(s.holders[1], rep, ip_reach, ip_out);
    else
        class_child_reach(s.ip_cards, rep, ip_reach, ip_out);
}

// ---------------------------------------------------------------------------------------
// Traversal.

namespace {

[[noreturn]] void refuse_byte_store() {
    norvik::panic("RegretStore::U8 is display/export-only and cannot be stepped");
}

bool all_zero(std::span<const float> x) { return lanes::all_zero(x.data(), x.size()); }

void terminal_values(const Solver& s, const WalkMode& m, std::size_t node, const Node& nd,
                     std::span<const float> oop_reach, std::span<const float> ip_reach, std::span<float> oop_out,
                     std::span<float> ip_out, Workspace& ws) {
    if (m.batched_terminals) {
        const auto& store = is_showdown(nd) ? s.sd_values : s.fold_values;
        const auto o = store[0].row_span(node), i = store[1].row_span(node);
        std::copy(o.begin(), o.end(), oop_out.begin());
        std::copy(i.begin(), i.end(), ip_out.begin());
        return;
    }
    if (m.traverser_values_only) {
        // Only the updating player's values: they depend on the other player's reach alone.
        const bool t_oop = m.traverser == 0;
        std::span<float> other = t_oop ? ip_out : oop_out;
        std::fill(other.begin(), other.end(), 0.0f);
        player_terminal_values(s, node, t_oop ? Player::Oop : Player::Ip, t_oop ? ip_reach : oop_reach,
                               t_oop ? oop_out : ip_out, ws);
        return;
    }
    if (is_showdown(nd)) {
        const std::uint32_t sd = s.sd_index[node];
        compute_showdown_values(s.showdowns[sd], showdown_sweeps(s, sd), s.terminal_hands(), s.tree.pot_of(nd),
                                nd.contributions, s.tree.rake_rate, s.tree.rake_cap, oop_reach, ip_reach, oop_out,
                                ip_out, ws.showdown);
    } else {
        compute_fold_values(s.terminal_hands(), uint8_t(fold_winner(nd)), s.tree.pot_of(nd), nd.contributions,
                            s.tree.rake_rate, s.tree.rake_cap, oop_reach, ip_reach, oop_out, ip_out);
    }
}

void traverse(Solver& s, const WalkMode& m, std::size_t node, std::span<const float> oop_reach,
              std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out, Workspace& ws);

// What the batched river step at `child` reads first, asked for before the class's reaches
// are formed so the misses overlap that work: the subtree's regret rows, the strategy-sum
// rows it will update, and the sweep plan and lists of its board (cold at every subtree).
void prefetch_river_step(const Solver& s, const WalkMode& m, std::size_t child, std::size_t end) {
    // The scan below is the first touch of the subtree's node records: asked for at once,
    // their misses overlap instead of coming one line at a time.
    lanes::prefetch_lines(s.tree.nodes.data() + child,
                          std::min((end - child) * sizeof(Node), kSubtreePrefetchBytes));
    prefetch_rows_for_read(s.regrets, child, end, kSubtreePrefetchBytes);
    const bool updates = m.writes && !s.warmup;
    bool board_asked = m.traverser > 1;
    for (std::size_t x = child; x < end && (updates || !board_asked); ++x) {
        const Node& nd = s.tree.nodes[x];
        if (updates && tree_view::is_decision(nd) && nd.child_count >= 2 && m.updates(decision_player(nd)))
            prefetch_row_for_update(s.strategy_sum, x);
        if (board_asked || !tree_view::is_showdown(nd)) continue;
        board_asked = true;
        prefetch_showdown_board(s, s.sd_index[x], Player(m.traverser));
    }
}

// How the iteration's updating walk fans out; the walks that only read keep isolated
// fan-outs. Isolated waits idled about 5 % of the iteration away, mostly at the small fan-outs
// into river subtrees; open ones everywhere stacked about 100 KB more scratch per worker,
// more than the 16-bit store's memory can spare, and were no faster. So the decisions'
// actions and the classes above the turn fan out open, and a chance node whose classes are
// river steps runs them on its own thread, where nothing waits: the lines above it give the
// cores tasks enough.
FanOut action_fan_out(const WalkMode& m) { return m.writes ? FanOut::open : FanOut::isolated; }

FanOut class_fan_out(const Solver& s, const WalkMode& m, std::size_t node) {
    if (!m.writes) return FanOut::isolated;
    for (std::uint64_t c : s.tree.children(node))
        if (!s.chance_free[std::size_t(c)]) return FanOut::open;
    return FanOut::serial;
}

// A serial fan-out's classes, each folded into the f64 sums as it ends, in class order:
// the same additions as combining a row of every class's values afterwards, without holding
// those rows. The classes never wait on other tasks (they are chance-free), so the thread's
// sums are not met again before the node is done.
template <typename ChildStep>
void serial_chance_into(Solver& s, const WalkMode& m, std::size_t node, const ChanceClasses& ch,
                        std::span<const float> oop_reach, std::span<const float> ip_reach, std::span<float> oop_out,
                        std::span<float> ip_out, Workspace& ws, const ChildStep& child_step) {
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    thread_local std::vector<double> acc;
    thread_local bool acc_in_use = false;
    if (acc_in_use) norvik::panic("chance node {}: serial class sums nested on one thread", node);
    acc_in_use = true;
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{acc_in_use};
    if (acc.size() < no + ni) acc.resize(no + ni);
    const bool need_o = m.forms(Player::Oop), need_i = m.forms(Player::Ip);
    ClassSums sum_o(s, Player::Oop, ch, std::span<double>(acc.data(), no));
    ClassSums sum_i(s, Player::Ip, ch, std::span<double>(acc.data() + no, ni));
    std::span<float> ro = ws.floats(no), ri = ws.floats(ni), oo = ws.floats(no), io = ws.floats(ni);
    const Node& nd = s.tree.nodes[node];
    for (std::size_t k = 0; k < ch.cards.size(); ++k) {
        class_child_reaches(s, ch, k, oop_reach, ip_reach, ro, ri);
        child_step(tree_view::child_of(s.tree, node, nd, k), ro, ri, oo, io, ws);
        if (need_o) sum_o.add(k, oo);
        if (need_i) sum_i.add(k, io);
    }
    std::fill(oop_out.begin(), oop_out.end(), 0.0f);
    std::fill(ip_out.begin(), ip_out.end(), 0.0f);
    if (need_o) sum_o.finish(oop_out);
    if (need_i) sum_i.finish(ip_out);
}

void chance_into(Solver& s, const WalkMode& m, std::size_t node, std::span<const float> oop_reach,
                 std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out, Workspace& ws) {
    const ChanceClasses& ch = checked_chance(s, node);
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    // An all-in subtree holds no rows: its values come from the pair counts in one pass.
    if (const RunoutRoot* root = s.runouts.find(node)) {
        runout_values(s, *root, oop_reach, ip_reach, oop_out, ip_out, m.forms(Player::Oop), m.forms(Player::Ip));
        return;
    }

    const auto child_step = [&](std::size_t child, std::span<const float> ro, std::span<const float> ri,
                                std::span<float> oo, std::span<float> io, Workspace& cws) {
        if (m.batch_river && s.chance_free[child])
            river_batched_step_into(s, child, ro, ri, oo, io, cws, m);
        else
            traverse(s, m, child, ro, ri, oo, io, cws);
    };
    const auto before = [&](std::size_t child, std::size_t end) {
        if (m.batch_river && s.chance_free[child]) prefetch_river_step(s, m, child, end);
    };
    WorkspaceScope scope(ws);
    const FanOut how = class_fan_out(s, m, node);
    if (how == FanOut::serial) {
        serial_chance_into(s, m, node, ch, oop_reach, ip_reach, oop_out, ip_out, ws, child_step);
        return;
    }
    if (m.traverser_values_only && m.traverser < 2) {
        // One player's values: the classes' rows hold only those; the other player's child
        // values (zeros) go to the class task's own scratch.
        const Player t = Player(m.traverser);
        const bool t_oop = t == Player::Oop;
        const std::size_t nt = t_oop ? no : ni;
        std::span<float> results = ws.floats(ch.cards.size() * nt);
        walk_chance_classes(s, node, ch, oop_reach, ip_reach, results, nt,
                            [&](std::size_t, std::size_t child, std::span<const float> ro, std::span<const float> ri,
                                std::span<float> out, Workspace& cws) {
                                std::span<float> rest = cws.floats(t_oop ? ni : no);
                                child_step(child, ro, ri, t_oop ? out : rest, t_oop ? rest : out, cws);
                            },
                            before, how);
        std::span<float> unformed = t_oop ? ip_out : oop_out;
        std::fill(unformed.begin(), unformed.end(), 0.0f);
        combine_player_values(s, t, ch, results, nt, 0, t_oop ? oop_out : ip_out);
        return;
    }
    std::span<float> results = ws.floats(ch.cards.size() * (no + ni));
    walk_chance_classes(s, node, ch, oop_reach, ip_reach, results, no + ni,
                        [&](std::size_t, std::size_t child, std::span<const float> ro, std::span<const float> ri,
                            std::span<float> out, Workspace& cws) {
                            child_step(child, ro, ri, out.first(no), out.subspan(no, ni), cws);
                        },
                        NothingBefore{}, how);
    combine_class_values(s, ch, results, oop_out, ip_out, m.forms(Player::Oop), m.forms(Player::Ip));
}

void decision_into(Solver& s, const WalkMode& m, std::size_t node, std::span<const float> oop_reach,
                   std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    const Player p = decision_player(nd);
    const std::size_t n = decision_action_count(nd);
    const bool p_is_oop = p == Player::Oop;
    const std::size_t hp = p_is_oop ? s.oop.size() : s.ip.size();
    const std::size_t hq = p_is_oop ? s.ip.size() : s.oop.size();
    std::span<const float> reach_p = p_is_oop ? oop_reach : ip_reach;
    std::span<const float> reach_q = p_is_oop ? ip_reach : oop_reach;
    std::span<float> out_p = p_is_oop ? oop_out : ip_out;
    std::span<float> out_q = p_is_oop ? ip_out : oop_out;

    if (n == 1) {
        // σ = 1: the child sees the node's own reaches and its values are the node's. The
        // added zero gives the same bits as the sum from zero of the general case.
        traverse(s, m, child_of(s.tree, node, nd, 0), oop_reach, ip_reach, oop_out, ip_out, ws);
        for (float& x : oop_out) x = 0.0f + x;
        for (float& x : ip_out) x = 0.0f + x;
        return;
    }

    WorkspaceScope scope(ws);
    const std::optional<RiverBuckets> buckets = lookup_river_buckets(s, node, p);
    const std::size_t width = buckets ? buckets->count : hp;
    const std::size_t len = n * width;
    if (s.regrets.row_len(node) != len)
        norvik::panic("regret row of node {} has {} entries, expected {}", node, s.regrets.row_len(node), len);

    // Regret-based pruning skips actions no hand plays with at least the threshold.
    bool prune = s.prune_threshold > 0.0f && s.iteration > 29 && s.iteration % s.prune_interval != 0;

    // The other player's node on a line it never reaches: its strategy only scales a zero
    // reach (to +0 whatever it is) and no update reads it, so its row is left unread.
    const bool idle = !m.forms(p) && !prune && all_zero(reach_p);
    const EditableRow regret_row = idle ? EditableRow{} : editable_row(s.regrets, node, len, ws);
    float* regrets = regret_row.data;
    std::span<float> sigma_w = ws.floats(len);
    if (idle)
        std::fill(sigma_w.begin(), sigma_w.end(), 0.0f);
    else
        regret_match(std::span<const float>(regrets, len), width, n, sigma_w);
    std::span<float> sigma = sigma_w;
    if (buckets) {
        sigma = ws.floats(n * hp);
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t h = 0; h < hp; ++h) sigma[a * hp + h] = sigma_w[a * width + buckets->map[h]];
    }

    std::span<float> child_p = ws.floats(n * hp);
    std::span<float> child_q = ws.floats(hq);
    std::span<float> reach_child = ws.floats(hp);
    std::fill(out_p.begin(), out_p.end(), 0.0f);
    std::fill(out_q.begin(), out_q.end(), 0.0f);
    // The acting player's values are needed for its own update; the other's only when the
    // walk keeps both (see traverser_values_only).
    const bool need_p = m.forms(p);
    const bool need_q = m.forms(other(p));
    const auto skipped = [&](std::size_t a) {
        if (!prune) return false;
        float best = 0.0f;
        for (float x : sigma.subspan(a * hp, hp)) best = std::max(best, x);
        return s.prune_threshold > best;
    };
    // A fold beside a showdown: when one player's values are formed, the call's sweep also
    // gives the fold's (the acting player's child values are summed after the loop, in
    // action order; the other player's in the loop, so its fold must come first).
    const std::optional<FoldBesideShowdown> found =
        !m.batched_terminals ? fold_beside_showdown(s, node) : std::nullopt;
    const FoldBesideShowdown fbv = found.value_or(FoldBesideShowdown{});  // read only when found
    const bool fb_live = found && !skipped(fbv.fold) && !skipped(fbv.showdown);
    const bool fuse_own = fb_live && need_p && !need_q && !all_zero(reach_q);
    const bool fuse_other = fb_live && need_q && !need_p && fbv.fold < fbv.showdown;
    const Player other_p = other(p);
    const auto cards_of = [&](Player x) {
        return x == Player::Oop ? std::span<const HandCards>(s.oop_cards) : s.ip_cards;
    };
    const auto sum_order_of = [&](Player x) { return s.sum_order(x); };
    std::span<float> sd_q = fuse_other ? ws.floats(hq) : std::span<float>();
    // The actions whose child is walked as it stands (the last branch of the loop below).
    const auto plain = [&](std::size_t a) {
        const bool fused_pair = (fuse_own || fuse_other) && (a == fbv.fold || a == fbv.showdown);
        return !skipped(a) && !fused_pair && !(found && !need_q && a == fbv.fold);
    };
    const auto walk_plain = [&](std::size_t a, std::span<float> rc, std::span<float> cq, Workspace& cws) {
        std::span<float> cp = child_p.subspan(a * hp, hp);
        const std::size_t child = child_of(s.tree, node, nd, a);
        product_into(rc, reach_p, sigma.subspan(a * hp, hp));
        if (p_is_oop)
            traverse(s, m, child, rc, reach_q, cp, cq, cws);
        else
            traverse(s, m, child, reach_q, rc, cq, cp, cws);
        if (found && need_p && a == fbv.fold) folder_values_beside_showdown(s, fbv.board, fbv.fold_node, reach_q, cp);
    };
    // Above the river the plain children are walked side by side, each into rows of its own,
    // so cores done with one child's chance classes take another's instead of waiting at
    // its end; the sums below still run in action order, so the bits are the same.
    const bool side_by_side = !s.chance_free[node];
    std::span<float> own_q = side_by_side ? ws.floats(n * hq) : std::span<float>();
    if (side_by_side)
        for_each_action_parallel(
            n, plain, [&](std::size_t a, Workspace& cws) { walk_plain(a, cws.floats(hp), own_q.subspan(a * hq, hq), cws); },
            action_fan_out(m));
    for (std::size_t a = 0; a < n; ++a) {
        if (side_by_side && plain(a)) {
            if (need_q) accumulate(out_q, own_q.subspan(a * hq, hq));
            continue;
        }
        std::span<float> sig_a = sigma.subspan(a * hp, hp);
        std::span<float> cp = child_p.subspan(a * hp, hp);
        const std::size_t child = child_of(s.tree, node, nd, a);
        if (skipped(a)) {
            std::fill(cp.begin(), cp.end(), 0.0f);
            std::fill(child_q.begin(), child_q.end(), 0.0f);
        } else if (fuse_own && a == fbv.fold) {
            // Written by the showdown's sweep.
        } else if (fuse_own && a == fbv.showdown) {
            const ShowdownFold fold{fold_payoff(s, fbv.fold_node, p), cards_of(p),
                                    child_p.subspan(fbv.fold * hp, hp)};
            showdown_values_for(s, child, p, reach_q, cp, ws, &fold);
        } else if (fuse_other && a == fbv.fold) {
            // The other player's values at the fold and at the showdown, from the reaches
            // this player's two actions leave (on a line never played, the kernels' zeros).
            std::span<float> at_fold = reach_child, at_call = ws.floats(hp);
            product_into(at_fold, reach_p, sig_a);
            product_into(at_call, reach_p, sigma.subspan(fbv.showdown * hp, hp));
            const float payoff = fold_payoff(s, fbv.fold_node, other_p);
            if (all_zero(at_fold) && all_zero(at_call)) {
                std::fill(child_q.begin(), child_q.end(), payoff * 0.0f);
                std::fill(sd_q.begin(), sd_q.end(), 0.0f);
            } else {
                const std::size_t sd = child_of(s.tree, node, nd, fbv.showdown);
                const ShowdownFold fold{payoff, cards_of(other_p), child_q, at_fold, sum_order_of(p)};
                showdown_values_for(s, sd, other_p, at_call, sd_q, ws, &fold);
            }
        } else if (fuse_other && a == fbv.showdown) {
            std::copy(sd_q.begin(), sd_q.end(), child_q.begin());
        } else if (found && !need_q && a == fbv.fold) {
            if (all_zero(reach_q))
                std::fill(cp.begin(), cp.end(), fold_payoff(s, fbv.fold_node, p) * 0.0f);
            else
                folder_values_beside_showdown(s, fbv.board, fbv.fold_node, reach_q, cp);
        } else {
            walk_plain(a, reach_child, child_q, ws);
        }
        if (need_q) accumulate(out_q, child_q);
    }
    if (need_p)
        for (std::size_t a = 0; a < n; ++a)
            accumulate_weighted(out_p, sigma.subspan(a * hp, hp), child_p.subspan(a * hp, hp));

    if (!m.updates(p)) return;
    if (s.regrets.kind() == StoreKind::U8 || s.strategy_sum.kind() == StoreKind::U8) refuse_byte_store();

    // Regrets.
    std::span<float> inst, zeros;
    if (buckets) {
        inst = ws.floats(width);
        zeros = ws.zeros(width);
    }
    for (std::size_t a = 0; a < n; ++a) {
        std::span<float> r(regrets + a * width, width);
        std::span<const float> c = child_p.subspan(a * hp, hp);
        std::span<const float> v = out_p;
        if (buckets) {
            std::fill(inst.begin(), inst.end(), 0.0f);
            for (std::size_t h = 0; h < hp; ++h) inst[buckets->map[h]] += c[h] - v[h];
            c = inst;
            v = zeros;
        }
        update_regret_row(s, r, c, v);
    }
    commit_row(s.regrets, node, regret_row, len);

    // Strategy sums, with the strategy that produced this iteration's values.
    if (s.warmup) return;
    if (s.strategy_sum.row_len(node) != len)
        norvik::panic("strategy row of node {} has {} entries, expected {}", node, s.strategy_sum.row_len(node), len);
    std::span<const float> q = reach_p;
    if (buckets) {
        std::span<float> qb = ws.zeros(width);
        for (std::size_t h = 0; h < hp; ++h) qb[buckets->map[h]] += reach_p[h];
        q = qb;
    }
    with_editable_row(s.strategy_sum, node, len, ws, [&](float* sums) {
        for (std::size_t a = 0; a < n; ++a)
            strategy_sum_row(std::span<float>(sums + a * width, width), q, sigma_w.subspan(a * width, width),
                             s.strategy_weight);
    });
}

void traverse(Solver& s, const WalkMode& m, std::size_t node, std::span<const float> oop_reach,
              std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    if (is_decision(nd))
        decision_into(s, m, node, oop_reach, ip_reach, oop_out, ip_out, ws);
    else if (is_chance(nd))
        chance_into(s, m, node, oop_reach, ip_reach, oop_out, ip_out, ws);
    else
        terminal_values(s, m, node, nd, oop_reach, ip_reach, oop_out, ip_out, ws);
}

void check_reaches(const Solver& s, std::size_t node, std::size_t o, std::size_t i) {
    if (node >= s.tree.nodes.size()) norvik::panic("node {} out of range ({} nodes)", node, s.tree.nodes.size());
    if (o != s.oop.size() || i != s.ip.size())
        norvik::panic("reach vectors of {} and {} entries for {} and {} hands", o, i, s.oop.size(), s.ip.size());
}

}  // namespace

void prefetch_showdown_board(const Solver& s, std::uint32_t board, std::optional<Player> who) {
    const ShowdownSweeps* sweeps = board < s.showdowns.size() ? showdown_sweeps(s, board) : nullptr;
    if (!sweeps) return;
    const ShowdownTable& t = s.showdowns[board];
    lanes::prefetch_lines(&t, sizeof t);
    lanes::prefetch_lines(t.oop.data(), t.oop.size() * sizeof(SdEntry));
    lanes::prefetch_lines(t.ip.data(), t.ip.size() * sizeof(SdEntry));
    for (const Player p : {Player::Oop, Player::Ip}) {
        if (who && *who != p) continue;
        const SdSweepPlan& plan = p == Player::Oop ? sweeps->oop : sweeps->ip;
        lanes::prefetch_lines(&plan, sizeof plan);
        lanes::prefetch_lines(plan.own.data(), plan.own.size() * sizeof(SdSweepOwn));
        lanes::prefetch_lines(plan.unlisted.data(), plan.unlisted.size() * sizeof(std::uint16_t));
        // Only the one-lane kernel's fold beside a showdown reads the own hands without an
        // entry; the one-player walks value their showdowns through the lanes, which do not.
        if (!who) lanes::prefetch_lines(plan.own_unlisted.data(), plan.own_unlisted.size() * sizeof(std::uint16_t));
    }
}

void showdown_lanes_for(const Solver& s, const ShowdownSweeps& plans, std::uint32_t board, Player who,
                        std::span<const float* const> opp_reach, std::span<const ShowdownCoefficients> k,
                        std::span<float> out, Workspace& ws, const CheckedHandRows* checked,
                        const LaneFoldRows* folds) {
    const bool t_oop = who == Player::Oop;
    const ShowdownTable& t = s.showdowns[board];
    showdown_lanes_planned(t_oop ? plans.oop : plans.ip, t_oop ? t.oop : t.ip, t_oop ? t.ip : t.oop,
                           t_oop ? std::span<const HandCards>(s.ip_cards) : s.oop_cards,
                           t_oop ? std::span<const std::uint16_t>(s.oop_same) : s.ip_same, opp_reach, k, out,
                           ws.showdown, {}, checked, folds);
}

void showdown_values_for(const Solver& s, std::size_t node, Player who, std::span<const float> opp_reach,
                         std::span<float> out, Workspace& ws, const ShowdownFold* fold) {
    const Node& nd = s.tree.nodes[node];
    const std::size_t ti = index_of(who);
    const bool t_oop = who == Player::Oop;
    const std::span<const HandCards> opp_cards = t_oop ? std::span<const HandCards>(s.ip_cards) : s.oop_cards;
    const std::span<const std::uint16_t> own_same = t_oop ? std::span<const std::uint16_t>(s.oop_same) : s.ip_same;
    const float d = terminal_payout(s.tree.pot_of(nd), s.tree.rake_rate, s.tree.rake_cap);
    const std::uint32_t sd = s.sd_index[node];
    const ShowdownCoefficients k = showdown_coefficients(d, nd.contributions[ti]);
    const ShowdownTable& t = s.showdowns[sd];
    if (const ShowdownSweeps* plans = showdown_sweeps(s, sd)) {
        const std::span<const HandCards> own_cards = t_oop ? std::span<const HandCards>(s.oop_cards) : s.ip_cards;
        showdown_player_values(t_oop ? plans->oop : plans->ip, t_oop ? t.oop : t.ip, t_oop ? t.ip : t.oop, own_cards,
                               opp_cards, own_same, opp_reach, k, out,
                               ws.showdown, fold);
        return;
    }
    showdown_player_values(t_oop ? t.oop : t.ip, t_oop ? t.ip : t.oop, opp_cards, own_same, opp_reach, k, out,
                           ws.showdown);
    if (fold && fold->reach.empty())
        showdown_fold_values(t_oop ? t.ip : t.oop, opp_cards, own_same, opp_reach, *fold);
    else if (fold)
        fold_player_values(fold->own_cards, own_same, opp_cards, fold->reach, fold->payoff, fold->out,
                           fold->reach_order);
}

void player_terminal_values(const Solver& s, std::size_t node, Player who, std::span<const float> opp_reach,
                            std::span<float> out, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    // A line the opponent never plays: every compatible reach is +0, so the kernels would
    // give +0 at a showdown and payoff × +0 at a fold. About a tenth of the terminals of a
    // converging solve; the test is one pass over the reach.
    if (all_zero(opp_reach)) {
        std::fill(out.begin(), out.end(), is_showdown(nd) ? 0.0f : fold_payoff(s, node, who) * 0.0f);
        return;
    }
    if (is_showdown(nd)) {
        showdown_values_for(s, node, who, opp_reach, out, ws);
        return;
    }
    const bool oop = who == Player::Oop;
    fold_player_values(oop ? std::span<const HandCards>(s.oop_cards) : s.ip_cards,
                       oop ? std::span<const std::uint16_t>(s.oop_same) : s.ip_same,
                       oop ? std::span<const HandCards>(s.ip_cards) : s.oop_cards, opp_reach,
                       fold_payoff(s, node, who), out,
                       s.sum_order(other(who)));
}

std::optional<FoldBesideShowdown> fold_beside_showdown(const Solver& s, std::size_t node) {
    const Node& nd = s.tree.nodes[node];
    if (!is_decision(nd)) return std::nullopt;
    const Player p = decision_player(nd);
    // A player folds only facing a bet; most nodes are decided without reading a child.
    if (nd.contributions[index_of(p)] >= nd.contributions[index_of(other(p))]) return std::nullopt;
    constexpr std::size_t kNone = ~std::size_t(0);
    std::size_t fold = kNone, showdown = kNone, fold_node = 0, sd_node = 0;
    for (std::size_t a = 0; a < decision_action_count(nd); ++a) {
        const std::size_t c = child_of(s.tree, node, nd, a);
        const Node& cn = s.tree.nodes[c];
        if (is_fold(cn) && fold_winner(cn) != p)
            fold = a, fold_node = c;
        else if (is_showdown(cn) && showdown == kNone)
            showdown = a, sd_node = c;
        if (fold != kNone && showdown != kNone) break;
    }
    if (fold == kNone || showdown == kNone) return std::nullopt;
    const std::uint32_t board = s.sd_index[sd_node];
    if (board >= s.showdowns.size())
        norvik::panic("showdown node {} names board {} of {}", sd_node, board, s.showdowns.size());
    return FoldBesideShowdown{fold, showdown, fold_node, board};
}

float fold_payoff(const Solver& s, std::size_t fold_node, Player who) {
    const Node& nd = s.tree.nodes[fold_node];
    const float d = terminal_payout(s.tree.pot_of(nd), s.tree.rake_rate, s.tree.rake_cap);
    const float c = float(nd.contributions[index_of(who)]);
    return fold_winner(nd) == who ? d - c : -c;
}

void folder_values_beside_showdown(const Solver& s, std::uint32_t board, std::size_t fold_node,
                                   std::span<const float> opp_reach, std::span<float> out) {
    const Player folder = other(fold_winner(s.tree.nodes[fold_node]));
    const bool oop = folder == Player::Oop;
    const ShowdownTable& t = s.showdowns[board];
    const std::span<const HandCards> own_cards = oop ? std::span<const HandCards>(s.oop_cards) : s.ip_cards;
    const ShowdownFold fold{fold_payoff(s, fold_node, folder), own_cards, out};
    showdown_fold_values(oop ? t.ip : t.oop, oop ? std::span<const HandCards>(s.ip_cards) : s.oop_cards,
                         oop ? std::span<const std::uint16_t>(s.oop_same) : s.ip_same, opp_reach, fold);
}

WalkMode update_walk(const Solver& solver) {
    WalkMode m;
    m.traverser = solver.traverser;
    m.batch_river = river_batch_applies(solver);
    return m;
}

WalkMode evaluation_walk(const Solver& solver) {
    WalkMode m = update_walk(solver);
    m.writes = false;
    return m;
}

const ChanceClasses& checked_chance(const Solver& s, std::size_t node) {
    const Node& nd = s.tree.nodes[node];
    const ChanceClasses& ch = chance_view(s.tree, nd);
    const std::size_t k = ch.cards.size();
    if (ch.weights.size() < k || ch.classes.size() < k || nd.child_count < k)
        norvik::panic("chance node {} lacks weights, classes or children for its {} classes", node, k);
    return ch;
}

void cfr_traverse_into(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                       std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out,
                       Workspace& ws, const WalkMode& mode) {
    check_reaches(solver, node, oop_reach.size(), ip_reach.size());
    check_reaches(solver, node, oop_out.size(), ip_out.size());
    WalkMode m = mode;
    if (node == 0 && m.writes && !m.batched_terminals && prepare_level_batched_iteration(solver, oop_reach, ip_reach))
        m.batched_terminals = true;
    traverse(solver, m, node, oop_reach, ip_reach, oop_out, ip_out, ws);
}

ValuePair cfr_traverse(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                       std::span<const float> ip_reach, const WalkMode& mode) {
    ValuePair out{std::vector<float>(solver.oop.size()), std::vector<float>(solver.ip.size())};
    auto ws = workspace_pool().acquire();
    cfr_traverse_into(solver, node, oop_reach, ip_reach, out.oop, out.ip, *ws, mode);
    return out;
}

ValuePair cfr_traverse(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                       std::span<const float> ip_reach) {
    return cfr_traverse(solver, node, oop_reach, ip_reach, update_walk(solver));
}

ValuePair chance_step(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                      std::span<const float> ip_reach) {
    check_reaches(solver, node, oop_reach.size(), ip_reach.size());
    if (!is_chance(solver.tree.nodes[node])) norvik::panic("chance_step at node {}, which is not a chance node", node);
    ValuePair out{std::vector<float>(solver.oop.size()), std::vector<float>(solver.ip.size())};
    auto ws = workspace_pool().acquire();
    chance_into(solver, update_walk(solver), node, oop_reach, ip_reach, out.oop, out.ip, *ws);
    return out;
}

ValuePair chance_class_step(Solver& solver, std::size_t node, std::size_t cls, std::span<const float> oop_reach,
                            std::span<const float> ip_reach) {
    check_reaches(solver, node, oop_reach.size(), ip_reach.size());
    const Node& nd = solver.tree.nodes[node];
    if (!is_chance(nd)) norvik::panic("chance_class_step at node {}, which is not a chance node", node);
    const ChanceClasses& ch = chance_view(solver.tree, nd);
    if (cls >= ch.cards.size() || cls >= ch.weights.size() || cls >= ch.classes.size() || cls >= nd.child_count)
        norvik::panic("chance class {} out of range at node {}", cls, node);
    std::vector<float> ro(solver.oop.size()), ri(solver.ip.size());
    class_child_reaches(solver, ch, cls, oop_reach, ip_reach, ro, ri);
    const std::size_t child = child_of(solver.tree, node, nd, cls);
    const WalkMode m = update_walk(solver);
    return m.batch_river && solver.chance_free[child] ? river_batched_step(solver, child, ro, ri, m)
                                                      : cfr_traverse(solver, child, ro, ri, m);
}

void run_iteration(Solver& solver) {
    update_discounts(solver);
    run_update_traversal(solver);
}

void run_loop_step(Solver& solver, const LoopStep& step) {
    switch (step.kind) {
        case IterationKind::ChanceSampling:
            return run_mccfr_iteration(solver);
        case IterationKind::Dcfr:
            return run_iteration(solver);
        case IterationKind::CfrPlus:
            break;
    }
    if (solver.iteration == 0)
        std::fprintf(stderr, "[solver] CFR+ params: gamma=3 warmup=%llu  (override via CFR_PLUS_WARMUP env var)\n",
                     static_cast<unsigned long long>(step.cfr_plus_warmup));
    const double t = double(solver.iteration / 2);
    solver.pos_discount = 1.0f;
    solver.neg_discount = 1.0f;
    solver.strategy_weight = float(std::pow(t / (t + 1.0), 3.0));
    solver.warmup = solver.iteration < step.cfr_plus_warmup;
    solver.cfr_plus = true;
    solver.dcfr_plus = false;
    solver.traverser = std::uint8_t(solver.iteration & 1);
    run_update_traversal(solver);
}

void run_update_traversal(Solver& solver) {
    auto ws = workspace_pool().acquire();
    const std::size_t no = solver.oop.size(), ni = solver.ip.size();
    std::span<float> ro = ws->floats(no), ri = ws->floats(ni), vo = ws->floats(no), vi = ws->floats(ni);
    for (std::size_t h = 0; h < no; ++h) ro[h] = solver.oop[h].weight;
    for (std::size_t h = 0; h < ni; ++h) ri[h] = solver.ip[h].weight;
    // The root values are dropped here, so with one updating player the other player's
    // values need not be formed anywhere in the walk.
    WalkMode m = update_walk(solver);
    m.traverser_values_only = m.traverser < 2;
    cfr_traverse_into(solver, 0, ro, ri, vo, vi, *ws, m);
    solver.iteration += 1;
}

}  // namespace gto
