// encode_solution_node: the engine side of the row quantisation (strategy_rows.h).
#include "gto-engine/src/cfr/solver.h"
#include "src/solution_io/strategy_rows.h"

namespace norvik {

std::vector<uint8_t> encode_solution_node(const gto::Solver& solver, size_t node) {
    std::vector<float> sums = gto::read_node(solver.strategy_sum, node);
    if (node >= solver.tree.nodes.size()) return {};
    const gto::Node& n = solver.tree.nodes[node];
    const bool decision = n.kind == gto::NodeKind::Decision;
    if (!decision) return quantize_strategy_row(sums, false, 0);
    const size_t actions = n.child_count;
    // A live single-action node holds no row: its strategy is 1 for every hand.
    if (actions == 1 && sums.empty()) sums.assign(gto::decision_row_width(solver, node), 1.0f);
    if (auto rb = gto::lookup_river_buckets(solver, node, n.player)) {
        BucketMap map{rb->map, rb->count};
        return quantize_strategy_row(sums, true, actions, &map);
    }
    return quantize_strategy_row(sums, true, actions);
}

}  // namespace norvik
