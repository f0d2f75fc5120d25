// The tree walk of a companion export: the flop part of the tree goes to the manifest,
// every turn card dealt after a flop line becomes a turn section, every river card dealt
// after a turn line a river section. Turn sections are walked one after another on the
// exporting thread; the river sections of one chance node run as parallel jobs and are
// then numbered, given global action ids and queued in card order, so the file's bytes do
// not depend on which job finished first. A fault (Panic) inside one section drops that
// section with a "[norvik] DROPPED …" log line; a fault elsewhere propagates.
#pragma once

#include "src/export/companion_file.h"
#include "src/export/export_source.h"
#include "src/spot/action_model.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace norvik {

// Runs job(i) once for every i in [0, n) and returns when all have finished; jobs may run
// in any order, on any threads. Jobs never throw.
using RiverJobRunner = std::function<void(size_t n, const std::function<void(size_t)>& job)>;

// The default runner: the process-wide compute pool (oneTBB's arena, sized at start-up).
void run_on_compute_pool(size_t n, const std::function<void(size_t)>& job);

// One river subtree walked on its own: local node ids and a local action table.
struct RiverJobResult {
    gto::Card river = 0;
    bool dropped = false;
    ActionTable actions;  // local ids, in order of first use
    std::vector<ExportNode> nodes;
    std::vector<std::optional<DecisionBlobs>> blobs;
};

// Walks the river subtree that `river` opens after `line` reaching `state` on `board`
// (flop and turn set). Reads only the source; safe on any thread. A fault, or a street
// change inside the subtree, gives a dropped result (the fault is logged as a panic).
RiverJobResult river_section_job(const ExportSource& source, const LineState& state,
                                 std::span<const gto::ActionEdge> line, const gto::NavBoard& board, gto::Card river);

// Walks the whole tree from `root` on `flop` into `writer`, appending the manifest's nodes
// to `manifest`. `stats.river_trees` and `river_nodes` count every section queued, turn
// and river alike. Blocking; may throw Panic from outside any section.
void walk_export_tree(const ExportSource& source, const LineState& root, const std::array<gto::Card, 3>& flop,
                      CompanionWriter& writer, std::vector<ExportNode>& manifest, ExportStats& stats,
                      const RiverJobRunner& runner = run_on_compute_pool);

}  // namespace norvik
