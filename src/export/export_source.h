// What an export reads from a solved game, and nothing more: the view of the decision node
// a line reaches and the cards a chance node deals. The export walks only through this, so
// the real one is a thin layer over the engine's walker and node views, and tests serve a
// small synthetic spot through a fake without solving anything.
#pragma once

#include "common/result.h"
#include "gto-engine/src/node_view.h"
#include "gto-engine/src/walker.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvik {

class ExportSource {
public:
    virtual ~ExportSource() = default;
    // The view of the decision node that `line` and the board's turn and river reach, with
    // `pot` chips in the middle; an error text when a step or a card cannot be played.
    // May throw Panic (an engine fault); the export counts it and leaves that branch out.
    virtual Result<gto::NodeView> view(std::span<const gto::ActionEdge> line, const gto::NavBoard& board,
                                       int32_t pot) const = 0;
    // The cards dealt at the chance node that ends `line`, into board slot `slot` (3 turn,
    // 4 river; that slot of `board` is empty), in the tree's child order; empty when the
    // line ends at no chance node.
    virtual std::vector<gto::Card> runout(std::span<const gto::ActionEdge> line, const gto::NavBoard& board,
                                          size_t slot) const = 0;
};

// The solved game itself, read through navigate, build_node_view and navigate_runout.
// Reads only; the solver must outlive it.
class SolverExportSource final : public ExportSource {
public:
    explicit SolverExportSource(const gto::Solver& solver) : solver_(&solver) {}
    Result<gto::NodeView> view(std::span<const gto::ActionEdge> line, const gto::NavBoard& board,
                               int32_t pot) const override;
    std::vector<gto::Card> runout(std::span<const gto::ActionEdge> line, const gto::NavBoard& board,
                                  size_t slot) const override;

private:
    const gto::Solver* solver_;
};

}  // namespace norvik
