// Small spots for tests that run whole solves: narrow ranges, short stacks, one size per
// street, so a solve takes well under a second.
#pragma once

#include "src/solve/solver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace norvik::testing {

inline SolverInput small_solver_input(uint32_t max_iter, const char* oop = "AA,KK,QQ,AKs,AKo,JTs,76s",
                                      const char* ip = "TT,99,AQs,AQo,KQs,QJs,T9s") {
    SolverInput in;
    in.config = TreeConfig{};
    in.config.starting_pot = 1000;
    in.config.effective_stack = 1000;
    in.config.flop_bets = {"50", "50"};
    in.config.turn_bets = {"50", "50"};
    in.config.river_bets = {"50", "50"};
    in.config.flop_raises = {"", ""};
    in.config.turn_raises = {"", ""};
    in.config.river_raises = {"", ""};
    in.config.turn_donks = "";
    in.config.river_donks = "";
    in.config.max_raises_per_street = 1;
    in.config.max_iterations = max_iter;
    in.config.target_exploit_pct = 0;
    in.oop_range = parse_range(oop).value();
    in.ip_range = parse_range(ip).value();
    in.cores = 2;
    in.flop = {poker_eval::parse_card("Kh").value(), poker_eval::parse_card("7d").value(), poker_eval::parse_card("2c").value()};
    return in;
}

// Waits until the solve's thread has let go of its end of the channel, its last act, so a
// test never ends while the thread it started still runs (the thread is detached).
inline void wait_for_solver_thread(SolveHandle& h) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    SolverEvent ev;
    while (std::chrono::steady_clock::now() < deadline) {
        while (h.events.try_recv(ev) == RecvStatus::Value) {}
        if (h.events.closed()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the solver thread did not end";
}

// Runs the driver on the calling thread and returns the solved game.
inline gto::Solver solve_small_spot(SolverInput in) {
    auto [tx, rx] = Channel<SolverEvent>::make();
    std::atomic<bool> cancel{false};
    OutcomeSlot slot;
    run_solve(std::move(in), std::move(tx), cancel, slot);
    return std::move(*take_solve_outcome(slot));
}

}  // namespace norvik::testing
