// The records inside a companion file (.norvik): the CBOR of the metadata, the action
// table and the nodes (manifest and index frames), the packed binary form of a runout
// section, and the group dictionary its sections share. Per-hand numbers are bytes
// (0..255 for 0..1): the viewer shows nothing finer, and identical byte matrices, common
// on the river, are stored once per group.
#pragma once

#include "src/export/records.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvik {

using Bytes = std::vector<uint8_t>;

// 0 when x is not finite; else x × 255 rounded half away from zero, clamped to 0..255.
uint8_t quantize_u8(float x);

// 4 × rank + suit of a card text, suits in the order h, d, c, s ("Ah" 48, "As" 51,
// "2h" 0); an unknown rank or suit character counts as 0.
uint8_t companion_card_code(std::string_view card);

// The per-hand bytes of one decision node, hands in combos-map order.
struct DecisionBlobs {
    Bytes strategy;  // combo count × action count: quantize_u8(p[j]), 0 where p is short
    Bytes cards;     // two card codes per hand
    Bytes weights;   // quantize_u8(w) per hand
    Bytes equities;  // quantize_u8(eq) per hand
    uint32_t combo_count = 0;
};

// The strategy and card tables of the group being filled; entries are looked up by their
// matrix (card) bytes alone, so indices are only meaningful within their group.
struct GroupDictionary {
    std::vector<Bytes> strategy_table;  // u32 combo count, u8 action count, matrix
    std::vector<Bytes> card_table;      // u32 combo count, card bytes
    std::unordered_map<std::string, uint32_t> strategy_ids;
    std::unordered_map<std::string, uint32_t> card_ids;
};

// Appends the text `key` and then the metadata map (one pair of a map the caller opened).
void encode_metadata_cbor(Bytes& out, std::string_view key, const ExportMetadata& meta);
// Appends one action-table entry map.
void encode_action_cbor(Bytes& out, const ExportAction& action);
// Appends one node map; every f32 of a decision node is written as quantize_u8 of it.
void encode_node_cbor(const ExportNode& node, Bytes& out);

// One element per node, present exactly for decision nodes.
std::vector<std::optional<DecisionBlobs>> build_decision_blobs(std::span<const ExportNode> nodes);

// One packed section; adds the section's new matrices and card lists to `dict`. `blobs`
// matches `nodes` element by element; a decision node without blobs is a Panic ("decision
// node without encoded blobs"). Labels are cut to 255 bytes.
Bytes encode_packed_section(GroupDictionary& dict, uint32_t chance_id, uint8_t kind, std::string_view label1,
                            std::string_view label2, std::span<const ExportNode> nodes,
                            std::span<const std::optional<DecisionBlobs>> blobs);
// build_decision_blobs, then encode_packed_section with kind 1 and an empty second label.
Bytes encode_section_with_blobs(GroupDictionary& dict, uint32_t chance_id, std::string_view label,
                                std::span<const ExportNode> nodes);
// u32 strategy entry count, the entries, u32 card entry count, the entries.
Bytes encode_group_blob(const GroupDictionary& dict);

}  // namespace norvik
