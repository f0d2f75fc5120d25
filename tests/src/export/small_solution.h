// The small spot solved for 20 iterations and written as a solution file, as norvik-bench
// --save writes one: the input of the tests that run the export modes on the executable.
#pragma once

#include "src/solution_io/writer.h"
#include "tests/src/solve/solve_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace norvik::testing {

inline void write_small_srp_solution(const std::filesystem::path& file) {
    SolutionMeta meta;
    auto in = small_solver_input(20);
    in.config.turn_bets = {"", ""};  // two turn lines into each river: fewer documents, same shapes
    meta.iterations = 20;
    meta.config = in.config;
    meta.oop_range = "AA,KK,QQ,AKs,AKo,JTs,76s";
    meta.ip_range = "TT,99,AQs,AQo,KQs,QJs,T9s";
    meta.profile_name = "small";
    gto::Solver game = solve_small_spot(std::move(in));
    ASSERT_TRUE(write_solution_file(game, meta, file).ok());
}

}  // namespace norvik::testing
