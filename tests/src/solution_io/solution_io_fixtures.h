// Small solution-file fixtures shared by the solution_io tests: a nine-node tree with both
// players' hands and rows, the version-2 encoder (nothing in the program writes version 2),
// and helpers that write raw files with any header.
#pragma once

#include "common/fs.h"
#include "src/solution_io/header.h"
#include "src/solution_io/layout_v3.h"
#include "src/solution_io/model.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace nrx_test {

using namespace norvik;
using Bytes = std::vector<uint8_t>;

inline StoredAction act(StoredActionKind k, std::string label, int32_t amount) { return {k, std::move(label), amount}; }

inline StoredNode decision(uint8_t player, std::vector<StoredAction> actions, std::vector<uint64_t> children,
                           int32_t pot, std::array<int32_t, 2> committed) {
    StoredNode n;
    n.kind = StoredNodeKind::Decision;
    n.player = player;
    n.actions = std::move(actions);
    n.children = std::move(children);
    n.pot = pot;
    n.committed = committed;
    return n;
}
inline StoredNode showdown(Bytes cards, int32_t pot, std::array<int32_t, 2> committed) {
    StoredNode n;
    n.kind = StoredNodeKind::Showdown;
    n.cards = std::move(cards);
    n.pot = pot;
    n.committed = committed;
    return n;
}
inline StoredNode fold(uint8_t winner, int32_t pot, std::array<int32_t, 2> committed) {
    StoredNode n;
    n.kind = StoredNodeKind::Fold;
    n.player = winner;
    n.pot = pot;
    n.committed = committed;
    return n;
}

// 0 OOP: check → 1, bet 900 → 6.  1 IP: check → 2 (chance), bet 900 → 5 (fold, IP wins).
// 2 chance: two classes → showdowns 3, 4.  6 IP: fold → 7, call 900 → 8 (showdown).
inline SerializableSolverV3 small_solver() {
    using K = StoredActionKind;
    SerializableSolverV3 s;
    StoredNode chance;
    chance.kind = StoredNodeKind::Chance;
    chance.cards = {40, 44};
    chance.weights = {1, 3};
    chance.classes = {{40}, {44, 45, 46}};
    chance.children = {3, 4};
    chance.pot = 1800;
    s.tree.nodes = {
        decision(0, {act(K::Check, "check", 0), act(K::Bet, "bet 900", 900)}, {1, 6}, 1800, {0, 0}),
        decision(1, {act(K::Check, "check", 0), act(K::Bet, "bet 900", 900)}, {2, 5}, 1800, {0, 0}),
        chance,
        showdown({40, 8}, 1800, {0, 0}),
        showdown({44, 8}, 1800, {0, 0}),
        fold(1, 2700, {0, 900}),
        decision(1, {act(K::Fold, "fold", 0), act(K::Call, "call 900", 900)}, {7, 8}, 2700, {900, 0}),
        fold(0, 2700, {900, 0}),
        showdown({40, 8}, 3600, {900, 900}),
    };
    s.tree.starting_pot = 1800;
    s.tree.rake_rate = 0.05f;
    s.tree.rake_cap = 300.0f;
    s.tree.isomorphic = false;
    s.board = {51, 47, 0};  // As Ks 2c
    s.oop_combos = {{1.0f, 4, 5}, {0.5f, 12, 20}, {0.25f, 30, 31}};
    s.ip_combos = {{1.0f, 4, 6}, {1.0f, 13, 21}, {0.75f, 30, 32}, {0.1f, 36, 37}};
    s.strategy_rows.assign(s.tree.nodes.size(), {});
    s.strategy_rows[0] = {255, 0, 128, 0, 255, 127};
    s.strategy_rows[1] = {1, 2, 3, 4, 254, 253, 252, 251};
    s.strategy_rows[6] = {0, 0, 100, 255, 0, 255, 155, 0};
    s.iteration_counter = 0x1'0000'0005ull;  // above 2^32
    return s;
}

// The small solver with its chance node dealing like the real game: every turn card off
// the board, then every river card, each runout ending in a showdown (the engine refuses a
// partial deal). Nodes 3 and 4 become the first two river deals; the rest is appended.
inline SerializableSolverV3 small_full_deal_solver() {
    SerializableSolverV3 s = small_solver();
    auto& nodes = s.tree.nodes;
    auto off_board = [&](std::vector<uint8_t> taken) {
        std::vector<uint8_t> out;
        for (uint8_t c = 0; c < 52; ++c)
            if (std::find(taken.begin(), taken.end(), c) == taken.end()) out.push_back(c);
        return out;
    };
    auto deal = [](StoredNode& n, const std::vector<uint8_t>& cards) {
        n.kind = StoredNodeKind::Chance;
        n.cards = cards;
        n.weights.assign(cards.size(), 1);
        n.classes.clear();
        for (uint8_t c : cards) n.classes.push_back({c});
        n.children.clear();
        n.pot = 1800;
        n.committed = {0, 0};
    };
    const std::vector<uint8_t> turns = off_board(s.board);
    deal(nodes[2], turns);
    for (std::size_t t = 0; t < turns.size(); ++t) {
        const std::size_t at = t == 0 ? 3 : t == 1 ? 4 : nodes.size();
        if (t >= 2) nodes.emplace_back();
        nodes[2].children.push_back(at);
        std::vector<uint8_t> taken = s.board;
        taken.push_back(turns[t]);
        deal(nodes[at], off_board(taken));
    }
    const auto turn_children = nodes[2].children;
    for (std::size_t t = 0; t < turn_children.size(); ++t) {
        const std::size_t at = std::size_t(turn_children[t]);
        const uint8_t turn = turns[t];
        for (uint8_t river : std::vector<uint8_t>(nodes[at].cards)) {
            nodes[at].children.push_back(nodes.size());
            nodes.push_back(showdown({turn, river}, 1800, {0, 0}));
        }
    }
    s.strategy_rows.resize(nodes.size());
    return s;
}

inline SolutionMeta small_meta() {
    SolutionMeta m;
    m.format_marker = 1;
    m.iterations = 300;
    m.exploitability = 0.25f;
    m.config.flop_bets = {"33,75", "50"};
    m.config.river_donks = "25,50";
    m.oop_range = "AA,KK:0.5";
    m.ip_range = "QQ-99,AKs";
    m.profile_name = "profil \xC3\xA9";
    return m;
}

inline Bytes v3_payload(const SolutionMeta& m, const SerializableSolverV3& s, MetaForm form = MetaForm::Current) {
    PayloadWriter w;
    encode_v3_payload(w, m, s, form);
    return w.take_bytes();
}

// Version-2 encoder: meta (current form) and the nine solver fields.
inline Bytes v2_payload(const SolutionMeta& m, const SerializableSolverV2& s) {
    PayloadWriter w;
    encode_meta(w, m, MetaForm::Current);
    encode_stored_tree(w, s.tree);
    w.write_byte_list(s.board);
    encode_combos(w, s.oop_combos);
    encode_combos(w, s.ip_combos);
    encode_f32_rows(w, s.discarded_rows);
    encode_f32_rows(w, s.strategy_sum_rows);
    w.write_varint(s.iteration_counter);
    encode_f32_rows(w, s.first_ev_rows);
    encode_f32_rows(w, s.second_ev_rows);
    return w.take_bytes();
}

// A version-2 record over the small tree: f32 sums and EV rows of the right lengths.
inline SerializableSolverV2 small_v2() {
    auto v3 = small_solver();
    SerializableSolverV2 s;
    s.tree = v3.tree;
    s.board = v3.board;
    s.oop_combos = v3.oop_combos;
    s.ip_combos = v3.ip_combos;
    s.discarded_rows = {{9.0f, 9.0f}, {}};
    s.strategy_sum_rows.assign(s.tree.nodes.size(), {});
    s.strategy_sum_rows[0] = {3, 0, 1.5f, 1, 2, 0.5f};
    s.strategy_sum_rows[6] = {0, 1, 2, 3, 4, 5, 6, 7};  // node 1 left empty: zero sums
    s.iteration_counter = 0x2'0000'0001ull;
    s.first_ev_rows.assign(s.tree.nodes.size(), {});
    s.second_ev_rows.assign(s.tree.nodes.size(), {});
    s.first_ev_rows[0] = {10, 20, 30};
    s.second_ev_rows[0] = {1, 2, 3, 4, 5, 6};
    s.first_ev_rows[6] = {-1, -2, -3, -4};
    s.second_ev_rows[6] = {0, 0, 0, 0, 7, 7, 7, 7};
    return s;
}

inline Bytes zstd_compress(const Bytes& b) {
    Bytes out(ZSTD_compressBound(b.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), b.data(), b.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// Plain write: fixtures need no durability, and the damage sweeps write hundreds of them.
// Always a new file: replacing one by truncation makes ext4 flush it on close, and the
// sweeps would wait on the disk.
inline void write_raw(const std::filesystem::path& p, const Bytes& bytes) {
    std::filesystem::remove(p);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << p;
}

// Header bytes then the body (already compressed when the flag says so).
inline Bytes file_bytes(uint32_t version, uint8_t flag, const Bytes& body) {
    auto h = encode_nrx_header(version, flag);
    Bytes b(h.begin(), h.end());
    b.resize(h.size() + body.size());
    std::copy(body.begin(), body.end(), b.begin() + std::ptrdiff_t(h.size()));
    return b;
}

inline Bytes read_all(const std::filesystem::path& p) {
    auto r = read_file(p);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return {};
    return Bytes(r->begin(), r->end());
}

// The payload inside a written file (header stripped, zstd undone).
inline Bytes payload_of(const std::filesystem::path& p) {
    Bytes b = read_all(p);
    if (b.size() < NRX_HEADER_LEN) return {};
    Bytes body(b.begin() + NRX_HEADER_LEN, b.end());
    if (b[8] == 0) return body;
    Bytes out;
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    Bytes chunk(1 << 16);
    while (in.pos < in.size) {
        ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
        size_t r = ZSTD_decompressStream(d, &o, &in);
        EXPECT_FALSE(ZSTD_isError(r));
        if (ZSTD_isError(r)) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + o.pos);
    }
    ZSTD_freeDCtx(d);
    return out;
}

// A fresh folder per test under the test temp dir.
inline std::filesystem::path temp_dir(const std::string& name) {
    auto d = std::filesystem::path(testing::TempDir()) / ("nrx-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

}  // namespace nrx_test
