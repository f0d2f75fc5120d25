// The records of one exported spot, shared by both export formats: what an export
// reports (`ExportStats`), the spot's description (`ExportMetadata`), the action table
// (`ExportAction`) and the nodes of the exported tree (`ExportNode`). The JSON directory
// export serialises them as it walks; the companion file encodes the same records.
#pragma once

#include "gto-engine/src/action_edge.h"
#include "gto-engine/src/tree.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norvik {

// The result of one successful export.
struct ExportStats {
    std::filesystem::path path;  // the spot folder (JSON) or the .norvik file
    size_t manifest_nodes = 0;   // nodes written to the manifest
    size_t river_trees = 0;      // river documents (JSON) or runout sections written
    size_t river_nodes = 0;      // nodes inside those documents or sections
};

// One spot as the companion viewer shows it; fields in their written order.
struct ExportMetadata {
    std::vector<std::string> board;  // the flop's card texts, in board order
    int32_t starting_pot = 0;
    int32_t effective_stack = 0;
    double rake_rate = 0.0;  // the stored f32 widened, so 0.05f reads 0.05000000074505806
    double rake_cap = 0.0;
    std::string bet_sizing_profile;
    std::string oop_range;
    std::string ip_range;
    uint32_t solver_iterations = 0;
    double solver_target_pct = 0.0;
};

// One entry of a document's action table; ids are dense, in order of first use.
struct ExportAction {
    uint32_t id = 0;
    gto::ActionKind::Tag kind = gto::ActionKind::Check;
    std::string label;
    int32_t amount = 0;
    gto::Player player = gto::Player::Oop;
};

// One two-card hand at a decision node.
struct ComboEntry {
    std::string c;         // format_combo: higher card first
    std::vector<float> p;  // probability of each available action
    float w = 0.0f;        // the hand's reach at the node (always above 0)
    float eq = 0.0f;       // equity from the node view; 0 when the view has none
};

// The variants of ExportNode (kept outside it so each is a complete type for std::variant).
struct ExportDecisionNode {
    std::optional<std::string> via_card;  // the card dealt just before this node
    std::string street;
    std::string to_act;
    int32_t pot = 0;
    std::vector<uint32_t> available;                        // action ids, in view order
    std::map<std::string, std::vector<float>> strategy;     // class → per-action frequency
    std::map<std::string, std::vector<ComboEntry>> combos;  // class → hands, in view order
    std::vector<float> freqs;
};
// A chance node whose children are in the same document.
struct ExportChanceNode {
    std::string from_street;
    std::string to_street;
    std::map<std::string, uint32_t> children;  // card text → child id
};
// A chance node whose children are written elsewhere (river files, sections).
struct ExportChanceExternalNode {
    std::string from_street;
    std::string to_street;
    std::map<std::string, std::string> external_refs;  // card text → file or section name
};

// One node of the exported tree.
struct ExportNode {
    using Decision = ExportDecisionNode;
    using Chance = ExportChanceNode;
    using ChanceExternal = ExportChanceExternalNode;

    uint32_t id = 0;
    std::optional<uint32_t> parent;
    std::optional<uint32_t> via_action;
    std::variant<Decision, Chance, ChanceExternal> body;
};

}  // namespace norvik
