// The JSON directory export: one solved spot as a spot folder of zstd-compressed JSON,
// "manifest.json.zst" (the metadata, every flop and turn node and the river chance nodes;
// one frame, no final line feed) and "river_{turn}_{river}.json.zst" files (one frame per
// river subtree, one document per line, told apart by "tree_id").
//
// The walk reads the solved game only through an ExportSource and streams each node, as
// soon as it is built, into the compressed file: memory is the game, the views along the
// current line and the action tables, whatever the size of the output. Documents are
// compact JSON with fixed key order (common/json.h's compact writer); 32-bit values are
// rounded to four decimals, the metadata's 64-bit values written exactly.
//
// The whole folder is built under a temporary name and swapped in at the end (see
// staged_folder.h), so a failed or interrupted export never replaces a good one. Engine
// faults (Panic) are caught at the walks and counted for this export alone; a fault in a
// river subtree drops only that river document.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "src/export/export_source.h"
#include "src/export/records.h"
#include "src/export/zstd_file.h"
#include "src/spot/tree_config.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace norvik {

// A document's action table: ids dense from 0 in order of first use.
struct ActionTable {
    std::vector<ExportAction> actions;
    // kind, amount, player, label: the display text is neither part of the key nor exported.
    std::map<std::tuple<uint8_t, int32_t, uint8_t, std::string>, uint32_t> ids;
};

// The id of `edge` in `table`, appending it when new.
uint32_t intern_action(ActionTable& table, const gto::ActionEdge& edge);

// The decision record of a view, without its action ids: the grid cells' and the overall
// action mix, and every hand with reach above 0 (equity 0 when the view has none).
// `street` and `to_act` are the line state's (0 flop, 1 turn, 2 river; 0 OOP, 1 IP, 2 none).
ExportNode::Decision decision_record(const gto::NodeView& v, uint8_t street, uint8_t to_act, int32_t pot,
                                     std::optional<gto::Card> via_card);

// Combo texts ("AhKd", greater card code first) are grade_ev's format_combo.

// x widened to f64, times 10000, rounded half away from zero, divided by 10000.
double round4(float x);

// The JSON text of round4(x): the shortest round-trip form ("0.3333", "-0.0", "1.0"), or
// "null" when not finite. Exports write millions of these, so the usual case (|x| < 1e8)
// is laid out from the rounded integer directly; the result equals ryu_f64(round4(x)).
std::string round4_text(float x);

// "[" the round4 forms (null when not finite) separated by "," "]".
void write_rounded_floats(json::Writer& w, std::span<const float> values);

// One document being written: its stream, ids, action table and first error.
struct JsonWriterContext {
    explicit JsonWriterContext(ZstdFrameFile& file) : out(&file) {}
    ZstdFrameFile* out;
    json::Writer doc{json::Writer::Style::Compact};
    uint32_t next_id = 0;
    uint32_t nodes_written = 0;
    ActionTable actions;
    std::optional<std::string> error;  // only the first is kept; later nodes are skipped
};

// Serialises `node` on its own and appends it to the document's "nodes" array; a failure
// becomes the context's error ("serialize node: {}", "write: {}").
void write_json_node(JsonWriterContext& ctx, const ExportNode& node);

// The compact texts of the records (tests and the companion export read them too).
Result<std::string> metadata_json(const ExportMetadata& meta);
Result<std::string> node_json(const ExportNode& node);
Result<std::string> actions_json(const std::vector<ExportAction>& actions);

// Writes <out_dir>/<base_name> for the game behind `source`, whose tree starts on the flop
// `flop` with the config's starting pot. Blocking, on the caller's thread; river documents
// are written in walk order. Returns the counts with `path` the spot folder, or an error
// text; on error the previous export of that name (if any) is untouched.
Result<ExportStats> write_json_manifest(const ExportSource& source, const TreeConfig& config,
                                        const std::array<gto::Card, 3>& flop, const ExportMetadata& meta,
                                        const std::filesystem::path& out_dir, std::string_view base_name);

}  // namespace norvik
