// A small synthetic solved spot served through a fake ExportSource, so export tests run
// on fixed values without a solve. The tree: the flop root (OOP) checks or bets 500; IP
// checks behind or folds/calls; both lines reach the turn, dealt Ah or 3d; on the turn and
// on the river both players check; the river is dealt 9c or 4h. So each turn card closes
// into the river along two lines, and each river file gets two documents.
#pragma once

#include "common/result.h"
#include "poker_eval/card.h"
#include "src/export/export_source.h"
#include "src/spot/tree_config.h"
#include "src/export/records.h"

#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace norvik::testing {

// The metadata and tree configuration every fake-spot export writes.
inline ExportMetadata fake_metadata() {
    ExportMetadata m;
    m.board = {"Ks", "7d", "2c"};
    m.starting_pot = 1000;
    m.effective_stack = 9000;
    m.rake_rate = double(0.05f);
    m.rake_cap = 250.0;
    m.bet_sizing_profile = "tiny \"test\"";
    m.oop_range = "AA,KQs,QJo";
    m.ip_range = "88,AKo";
    m.solver_iterations = 200;
    m.solver_target_pct = double(0.3f);
    return m;
}

inline TreeConfig fake_config() {
    TreeConfig c;
    c.starting_pot = 1000;
    return c;
}

inline gto::Card card_of(const char* text) { return poker_eval::parse_card(text).value(); }

inline gto::ActionEdge edge(gto::ActionKind::Tag tag, const char* label, const char* display, int32_t amount,
                            gto::Player p) {
    gto::ActionEdge e;
    e.kind.tag = tag;
    e.kind.pct = tag == gto::ActionKind::Bet ? 50 : 0;
    e.label = label;
    e.display = display;
    e.amount = amount;
    e.player = p;
    return e;
}

class FakeSpot final : public ExportSource {
public:
    // A fault thrown while viewing the node after `line` (labels joined by ",") on a board
    // whose river is `river` ("" for any board).
    std::string panic_line;
    std::string panic_river;
    std::string panic_turn;  // and whose turn is this card ("" for any)
    // OOP may also bet 500 on the turn, which IP can only fold to (off: the JSON goldens).
    bool turn_bet = false;
    // Called before every view with the running count (a test stops the process here).
    std::function<void(int)> on_view;
    mutable int views = 0;

    Result<gto::NodeView> view(std::span<const gto::ActionEdge> line, const gto::NavBoard& board,
                               int32_t pot) const override {
        if (on_view) on_view(++views);
        const std::string key = join(line);
        if (!panic_line.empty() && key == panic_line &&
            (panic_river.empty() || (board[4] && poker_eval::card_text(*board[4]) == panic_river)) &&
            (panic_turn.empty() || (board[3] && poker_eval::card_text(*board[3]) == panic_turn)))
            panic("fake engine fault at {}", key);
        const size_t depth = line.size();
        const bool turn_dealt = board[3].has_value(), river_dealt = board[4].has_value();
        if (depth >= 2 && !turn_dealt) return err_text("missing turn card");
        if (depth >= 4 && !river_dealt) return err_text("missing river card");
        if (depth > 5) return err_text("terminal");
        using K = gto::ActionKind;
        const auto oop = gto::Player::Oop, ip = gto::Player::Ip;
        gto::NodeView v;
        std::vector<gto::ActionEdge> acts;
        if (key.empty()) {
            v.player = oop;
            acts = {edge(K::Check, "X", "Check", 0, oop), edge(K::Bet, "B50", "Bet 500", 500, oop)};
        } else if (key == "X") {
            v.player = ip;
            acts = {edge(K::Check, "X", "Check", 0, ip)};
        } else if (key == "B50") {
            v.player = ip;
            acts = {edge(K::Fold, "F", "Fold", 0, ip), edge(K::Call, "C", "Call 500", 500, ip)};
        } else {
            v.player = depth % 2 == 0 ? oop : ip;
            acts = {edge(K::Check, "X", "Check", 0, v.player)};
            if (turn_bet && depth == 2) acts.push_back(edge(K::Bet, "B50", "Bet 500", 500, oop));
            if (turn_bet && depth == 3 && line.back().label == "B50") acts = {edge(K::Fold, "F", "Fold", 0, ip)};
        }
        for (size_t i = 0; i < acts.size(); ++i) v.actions.push_back({acts[i], i});
        const bool is_oop = v.player == oop;
        if (is_oop) v.combos = {{card_of("As"), card_of("Ah")}, {card_of("Qh"), card_of("Kh")}, {card_of("Jc"), card_of("Qd")}};
        else v.combos = {{card_of("8s"), card_of("8h")}, {card_of("Kd"), card_of("Ac")}};
        const size_t n = v.combos.size(), na = acts.size();
        // Reach shrinks with depth; QdJc is out of OOP's range once a card has come.
        for (size_t h = 0; h < n; ++h) v.reach.push_back(float(1.0 / double(h + 1 + depth)));
        if (is_oop && turn_dealt) v.reach[2] = 0.0f;
        v.strategy.assign(n * na, 0.0f);
        for (size_t h = 0; h < n; ++h) {
            if (na == 1) {
                v.strategy[h] = 1.0f;
                continue;
            }
            v.strategy[h] = 1.0f / 3.0f;
            v.strategy[n + h] = 2.0f / 3.0f;
        }
        if (key.empty()) {
            v.strategy[2] = -0.00001f;  // a tiny negative rounds to -0.0
            v.strategy[n + 2] = std::numeric_limits<float>::quiet_NaN();
        }
        // The river's IP node has no equities: every hand reads 0.
        if (!(river_dealt && !is_oop))
            for (size_t h = 0; h < n; ++h) v.combo_equity.push_back(float(0.25 * double(h + 1)) + float(pot) / 1e6f);
        return v;
    }

    std::vector<gto::Card> runout(std::span<const gto::ActionEdge> line, const gto::NavBoard& board,
                                  size_t slot) const override {
        const std::string key = join(line);
        if (slot == 3 && !board[3] && (key == "X,X" || key == "B50,C")) return {card_of("Ah"), card_of("3d")};
        if (slot == 4 && board[3] && !board[4] && (key == "X,X,X,X" || key == "B50,C,X,X"))
            return {card_of("9c"), card_of("4h")};
        return {};
    }

    static std::string join(std::span<const gto::ActionEdge> line) {
        std::string s;
        for (const auto& e : line) s += (s.empty() ? "" : ",") + e.label;
        return s;
    }
};

}  // namespace norvik::testing
