/*
 * Reads a solution on a detached thread and sends back one result, holding either the opened game
 * or an error text. The receiver and the result carry the same generation, which lets the caller
 * tell an overtaken read from the current one.
 */
#include "src/app/solution_open.h"

#include "common/text.h"
#include "gto-engine/src/cfr/evs.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

namespace norvik {

// Compares each of the first three cards with those before it: 51, 3, 51 fails when the third
// meets the first. Later cards are not looked at.
bool solution_flop_is_sound(const std::vector<uint8_t>& board) {
    if (board.size() < 3) return true;  // nothing is copied into the slots
    for (size_t i = 0; i < 3; ++i) {
        if (board[i] >= 52) return false;
        for (size_t j = 0; j < i; ++j)
            if (board[i] == board[j]) return false;
    }
    return true;
}

PendingSolutionOpen start_solution_read(std::filesystem::path path, uint64_t generation, SolutionReader reader) {
    auto [tx, rx] = Channel<SolutionOpenResult>::make();
    // The thread owns its path and reader, so the caller's copies may go away while it runs.
    std::thread([tx = std::move(tx), path = std::move(path), generation, reader = std::move(reader)]() mutable {
        SolutionOpenResult out;
        out.generation = generation;
        out.path = path;
        // Nothing may escape the thread: every failure becomes the menu's failure text.
        try {
            auto r = reader(path);
            if (!r.ok()) {
                out.error = r.error();
            } else {
                OpenedSolution opened = std::move(r.value());
                // This stays on the reader thread because recomputing can take long enough to be
                // worth timing.
                if (opened.solver.action_values.row_count() == 0) {
                    auto t0 = std::chrono::steady_clock::now();
                    gto::compute_evs(opened.solver);
                    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    std::fprintf(stderr, "[solution-io] Recomputed EVs from loaded strategy in %s\n", format_elapsed(s).c_str());
                }
                out.opened = std::move(opened);
            }
        } catch (const std::exception& e) {
            out.opened.reset();
            out.error = e.what();
        } catch (...) {
            out.opened.reset();
            out.error = "unknown failure while reading";
        }
        tx.send(std::move(out));
    }).detach();
    return PendingSolutionOpen{generation, std::move(rx)};
}

}  // namespace norvik
