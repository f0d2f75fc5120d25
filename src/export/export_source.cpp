/*
 * Answers the export's two questions by replaying the action line in the solver: the walker it
 * ends on becomes a node view, a failed replay becomes its error text, and runout cards come
 * straight from the engine.
 */
#include "src/export/export_source.h"

namespace norvik {

Result<gto::NodeView> SolverExportSource::view(std::span<const gto::ActionEdge> line, const gto::NavBoard& board,
                                               int32_t pot) const {
    gto::CardSwaps swaps;
    auto walker = gto::navigate(*solver_, line, board, swaps);
    if (!walker.ok()) return err_text(walker.error());
    return gto::build_node_view(*walker, pot);
}

std::vector<gto::Card> SolverExportSource::runout(std::span<const gto::ActionEdge> line, const gto::NavBoard& board,
                                                  size_t slot) const {
    return gto::navigate_runout(*solver_, line, board, slot);
}

}  // namespace norvik
