/*
 * Prices played decisions by replaying each one's action path through a solved game and reading
 * the EV row of the hand held. The run parses the session, takes the solution files one after
 * another, fills the EV cache where a file has none, and gathers one outcome per decision before
 * it changes the document. Trouble with a solution file or a decision becomes an outcome with an
 * error text; trouble with the session text or the output ends the run. The part of an error text
 * before its first colon is its category in the totals.
 */
#include "src/grade_ev/grade.h"

#include "common/alloc.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "gto-engine/src/cfr/evs.h"
#include "gto-engine/src/node_view.h"
#include "gto-engine/src/walker.h"
#include "src/spot/action_model.h"
#include "src/grade_ev/tokens.h"
#include "src/solution_io/rebuild.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace norvik {

namespace {

// Positions in these two strings are the rank and suit numbers parse_rep_card computes with, so
// their order must not change.
constexpr char kRanks[] = "23456789TJQKA";
constexpr char kSuits[] = "cdhs";

// Keeps the node's action order, because an index into this list is also used as an index into the
// hand's EV row.
std::vector<gto::ActionEdge> view_actions(const gto::NodeView& view) {
    std::vector<gto::ActionEdge> out;
    out.reserve(view.actions.size());
    for (const auto& a : view.actions) out.push_back(a.first);
    return out;
}

// The contributions are held apart from the pot, so all three are added: a pot of 600 with 200
// from each side gives 1000.
int32_t pot_total(const LineState& s) { return s.pot + s.contrib[0] + s.contrib[1]; }

GradeOutcome failed(size_t index, std::string text) {
    GradeOutcome o;
    o.decision_index = index;
    o.error = std::move(text);
    return o;
}

// Lays out the board, replays the path, then reads the row. It may throw Panic from the tree walk,
// which price_item turns into a failed outcome.
GradeOutcome price_checked(const gto::Solver& solver, const TreeConfig& config, const GradeItem& item) {
    const size_t idx = item.decision_index;
    gto::NavBoard board{};
    // The first three slots come from the solved game and the rep cards fill the next two. Slots
    // without a card keep their zero value, and rep cards past the second are ignored.
    for (size_t i = 0; i < 3 && i < solver.board.size(); ++i) board[i] = solver.board[i];
    for (size_t i = 0; i < 2 && i < item.rep_cards.size(); ++i) {
        auto c = parse_rep_card(item.rep_cards[i]);
        if (!c) return failed(idx, fmt::format("badcard: rep card '{}'", item.rep_cards[i]));
        board[3 + i] = *c;
    }

    std::vector<gto::ActionEdge> line;
    LineState state = initial_line_state(config);
    for (const auto& element : item.node_path) {
        size_t slash = element.find('/');
        std::string_view token = element;
        // Cuts through the first slash: "a/b" gives "b", and an element without a slash is the
        // token as it stands.
        if (slash != std::string::npos) token.remove_prefix(slash + 1);
        if (token == "offtree") return failed(idx, "offtree: path contains offtree marker");
        gto::CardSwaps swaps;
        // Each step walks again from the root along the edges picked so far, so a path of three
        // elements navigates three times here and once more for the decision node.
        auto walker = gto::navigate(solver, line, board, swaps);
        if (!walker.ok()) return failed(idx, "nav: navigate failed mid-path");
        // The view needs the pot as it was before this action, so the state advances only after
        // the token has been looked up.
        auto view = gto::build_node_view(*walker, pot_total(state));
        auto actions = view_actions(view);
        auto pick = find_token_action(actions, token);
        if (!pick) return failed(idx, fmt::format("action: '{}' not at node", token));
        const auto& edge = actions[*pick];
        line.push_back(edge);
        state = apply_action(state, edge.kind.tag, edge.amount);
        // The path has to end at a decision, so an action that closes the line leaves no node to
        // price.
        if (state.outcome != kLineOpen) return failed(idx, "terminal: path walked into a terminal state");
    }

    gto::CardSwaps swaps;
    auto walker = gto::navigate(solver, line, board, swaps);
    if (!walker.ok()) return failed(idx, "nav: navigate failed at decision node");
    auto view = gto::build_node_view(*walker, pot_total(state));

    // Hands are compared as text, so the session must write them in format_combo's order: "AhKd"
    // is found, "KdAh" is not.
    std::optional<size_t> hand;
    for (size_t h = 0; h < view.combos.size(); ++h)
        if (format_combo(view.combos[h][0], view.combos[h][1]) == item.combo_mapped) {
            hand = h;
            break;
        }
    if (!hand) return failed(idx, fmt::format("combo: {} not at node", item.combo_mapped));
    // EV rows run parallel to the combos; the hand's index is checked because the list of rows may
    // be shorter.
    if (*hand >= view.combo_action_evs.size()) return failed(idx, "ev: no combo_action_evs at node");
    const auto& row = view.combo_action_evs[*hand];
    if (row.empty()) return failed(idx, "ev: empty EV row");

    auto actions = view_actions(view);
    auto chosen = find_token_action(actions, item.token);
    if (!chosen) return failed(idx, fmt::format("action: chosen '{}' not at node", item.token));
    // The row may hold fewer entries than the node has actions, so finding the token does not
    // prove that it has an EV.
    if (*chosen >= row.size()) return failed(idx, "ev: chosen index out of range");

    auto best = best_row_value(row);
    GradeOutcome o;
    o.decision_index = idx;
    o.priced = true;
    // Row entries are hundredths of a big blind: 250 becomes 2.5.
    o.ev_chosen_bb = double(row[*chosen]) / 100.0;
    // A row without numbers gives NaN here, which cents_value later writes as null.
    o.ev_best_bb = best ? double(*best) / 100.0 : std::numeric_limits<double>::quiet_NaN();
    // Stops at the shorter of the two lists, so an action without an EV entry is left out.
    for (size_t i = 0; i < actions.size() && i < row.size(); ++i)
        o.ev_by_token.emplace_back(format_action_token(actions[i]), double(row[i]) / 100.0);
    return o;
}

}  // namespace

std::string format_combo(poker_eval::Card a, poker_eval::Card b) {
    // Ordering the cards first gives the same text whichever way round the pair is passed.
    if (a < b) std::swap(a, b);
    return poker_eval::card_text(a) + poker_eval::card_text(b);
}

std::optional<poker_eval::Card> parse_rep_card(std::string_view text) {
    if (text.size() != 2) return std::nullopt;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    // Minus one marks a character that was not found; both must be found for a card to be
    // returned.
    int rank = -1, suit = -1;
    for (int r = 0; r < 13; ++r)
        if (upper(text[0]) == kRanks[r]) rank = r;
    for (int s = 0; s < 4; ++s)
        if (lower(text[1]) == kSuits[s]) suit = s;
    if (rank < 0 || suit < 0) return std::nullopt;
    // "Ah" has rank 12 and suit 2, so it becomes 4 * 12 + 2 = 50; "2c" becomes 0.
    return poker_eval::Card(4 * rank + suit);
}

std::optional<float> best_row_value(std::span<const float> row) {
    // A row without any number has no best value (written as null), not the lowest float.
    std::optional<float> best;
    // NaN is left out before comparing, since std::max with a NaN depends on the argument order. A
    // row of NaN, 1.5 and -2 gives 1.5.
    for (float v : row)
        if (!std::isnan(v)) best = best ? std::max(*best, v) : v;
    return best;
}

bool has_action_evs(const gto::Solver& solver) { return solver.action_values.has_rows(); }

GradeOutcome price_item(const gto::Solver& solver, const TreeConfig& config, const GradeItem& item) {
    try {
        return price_checked(solver, config, item);
    } catch (const Panic& p) {
        // A broken tree walk spoils only this decision.
        return failed(item.decision_index, fmt::format("ev: {}", p.what()));
    }
}

Status run_grade_ev(const std::string& input, const std::string& output) {
    auto text = read_file(input);
    if (!text.ok()) return err("read json: {}", text.error());
    if (!json::valid_utf8(*text)) return err("read json: stream did not contain valid UTF-8");
    auto doc = parse_session_text(*text);
    if (!doc.ok()) return err("parse json: {}", doc.error());
    auto groups = collect_grade_items(*doc);
    // Passed on without a prefix, so the caller sees the collector's own text.
    if (!groups.ok()) return Error{groups.error()};

    size_t items = 0;
    for (const auto& [path, list] : *groups) items += list.size();
    log_line("[grade-ev] {} decisions across {} .nrx files", items, groups->size());

    std::vector<GradeOutcome> outcomes;
    outcomes.reserve(items);
    size_t k = 0;
    for (const auto& [path, list] : *groups) {
        ++k;
        log_line("[grade-ev] [{}/{}] {} ({} decisions)", k, groups->size(), path.string(), list.size());
        // Gives every decision of the file its own failure, so a file with seven decisions that
        // cannot be opened counts as seven.
        auto fail_all = [&](const std::string& why) {
            for (const auto& it : list) outcomes.push_back(failed(it.decision_index, why));
        };
        auto opened = read_solution_file(path);
        if (!opened.ok()) {
            fail_all(fmt::format("load: {}", opened.error()));
            continue;
        }
        {
            // The inner block destroys the solved game before release_free_memory() runs and
            // before the next file is loaded.
            OpenedSolution sol = std::move(opened).value();
            // EVs already present are used as they are; the computation fills only the copy in
            // memory.
            if (!has_action_evs(sol.solver)) {
                auto t0 = std::chrono::steady_clock::now();
                try {
                    gto::compute_evs(sol.solver);
                } catch (const Panic& p) {
                    fail_all(fmt::format("ev: {}", p.what()));
                    continue;
                }
                auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
                log_line("[grade-ev]   compute_evs in {}", format_elapsed_ns(uint64_t(ns.count())));
            }
            // price_checked would otherwise leave flop slots at zero and navigate with cards that
            // are not on the board.
            if (sol.solver.board.size() < 3) {
                fail_all("root board < 3");
                continue;
            }
            for (const auto& it : list) outcomes.push_back(price_item(sol.solver, sol.meta.config, it));
        }
        release_free_memory();
    }

    bool replaced = false;
    // Outcomes point at decisions by index, so the document must still have the order it had when
    // the items were collected.
    GradeTotals totals = apply_outcomes(*doc, outcomes, &replaced);
    if (replaced) write_log_line("[grade-ev] grading_totals was not an object; replaced by the totals");
    // The whole text is built before the output is touched, so a value that cannot be written
    // leaves the file as it was.
    auto out = write_session_text(*doc);
    if (!out.ok()) return err("ser: {}", out.error());
    // Atomic replace: a failed write leaves the previous file (often the input) whole.
    if (auto st = write_file_atomic(output, *out); !st.ok()) return err("write: {}", st.error());
    // The one line a user running the mode wants to see, so it reaches the terminal too.
    const std::string summary = fmt::format("[grade-ev] priced {} / {} decisions, total EV lost {:.2f} bb; failures: {}",
                                            totals.ev_priced, items, totals.ev_loss_total,
                                            format_failure_counts(totals.failures));
    write_log_line(summary);
    std::fprintf(stdout, "%s\n", summary.c_str());
    std::fflush(stdout);
    return {};
}

}  // namespace norvik
