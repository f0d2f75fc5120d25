/*
 * Walks a solved betting tree depth first and streams it as JSON into zstd frames, one node at a
 * time. write_json_manifest opens a staged folder and starts at the flop; visit_decision and
 * visit_chance then call each other, handing down the action path, the board and the parent's id.
 * When the manifest walk deals a river, write_river_document gives that subtree its own context,
 * so node and action ids restart from 0 there. ExportRun gathers counts and faults across the
 * documents, while JsonWriterContext keeps one document's first error. The folder is committed
 * last, once the manifest is closed and renamed.
 */
#include "src/export/json_export.h"

#include "common/log.h"
#include "common/text.h"
#include "poker_eval/card.h"
#include "src/spot/action_model.h"
#include "src/export/staged_folder.h"
#include "src/grade_ev/grade.h"

#include <cmath>
#include <system_error>

namespace norvik {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = "manifest.json.zst";
constexpr const char* kManifestPartial = "manifest.json.zst.partial";

// `street` counts from 0; a value of 3 or more reads as "river" instead of running off the table.
const char* street_name(uint8_t street) {
    static constexpr const char* names[] = {"flop", "turn", "river"};
    return street < 3 ? names[street] : "river";
}

const char* player_name(uint8_t p) { return p == 0 ? "OOP" : p == 1 ? "IP" : "—"; }

// The table is indexed by the tag's value, so its order must follow the enum, with Raise as the
// highest tag.
const char* kind_name(gto::ActionKind::Tag t) {
    static constexpr const char* names[] = {"Check", "Fold", "Call", "Bet", "Raise"};
    return t <= gto::ActionKind::Raise ? names[t] : "Check";
}

std::string card(gto::Card c) { return poker_eval::card_text(c); }

// The state of one export: its source, counts and the faults its walks caught.
struct ExportRun {
    const ExportSource& source;
    ExportStats stats;
    uint64_t faults = 0;
};

using Path = std::vector<gto::ActionEdge>;

// Pushes one step for the duration of a child's visit, popping it even when a fault
// unwinds the visit (a river walk shares the line with the manifest walk above it).
struct PathStep {
    PathStep(Path& p, const gto::ActionEdge& e) : path(p) { path.push_back(e); }
    ~PathStep() { path.pop_back(); }
    Path& path;
};

// Moves the text gathered in `doc` so far to the compressed file. The writer keeps its nesting, so
// callers go on inside the same open array or object, and the buffer holds about one node at a
// time.
Status put(JsonWriterContext& ctx) {
    auto piece = ctx.doc.take();
    if (!piece.ok()) return err_text(piece.error());
    return ctx.out->write(*piece);
}

// Numbers go in through raw because round4_text already returns finished JSON, "null" included.
void write_combo(json::Writer& w, const ComboEntry& e) {
    w.begin_object();
    w.key("c");
    w.string(e.c);
    w.key("w");
    w.raw(round4_text(e.w));
    w.key("p");
    write_rounded_floats(w, e.p);
    w.key("eq");
    w.raw(round4_text(e.eq));
    w.end_object();
}

void write_optional(json::Writer& w, const std::optional<uint32_t>& v) {
    if (v) w.unsigned_integer(*v);
    else w.null();
}

// Declared ahead because the two visitors call each other.
void visit_chance(ExportRun& run, const LineState& st, Path& path, const gto::NavBoard& board, uint32_t parent,
                  uint32_t action, JsonWriterContext& ctx, const fs::path* river_dir);

// Writes the node that `path` reaches, then its subtree, and returns the node's id. It returns
// nothing when the line is closed, an earlier write failed or the source has no view; a parent
// chance node then leaves the card out.
std::optional<uint32_t> visit_decision(ExportRun& run, const LineState& st, Path& path, const gto::NavBoard& board,
                                       std::optional<uint32_t> parent, std::optional<uint32_t> via_action,
                                       std::optional<gto::Card> via_card, JsonWriterContext& ctx,
                                       const fs::path* river_dir) {
    if (st.outcome != kLineOpen || ctx.error) return std::nullopt;
    // Chips already in the pot plus both players' contributions: with 100 in `pot` and
    // contributions of 30 and 60, the node shows 190.
    const int32_t pot = st.contrib[0] + st.contrib[1] + st.pot;
    ExportNode node;
    std::vector<gto::ActionEdge> edges;
    {
        // The view lives only while its node is built: the walk below needs just the actions.
        auto view = run.source.view(path, board, pot);
        if (!view.ok()) return std::nullopt;  // a node that cannot be reached is left out with its subtree
        const gto::NodeView& v = *view;

        // The id is taken only once the view exists, so an unreachable node uses none up.
        node.id = ctx.next_id++;
        node.parent = parent;
        node.via_action = via_action;
        ExportNode::Decision d = decision_record(v, st.street, st.to_act, pot, via_card);
        // `available` and `edges` are filled in step, so index a means the same action in both
        // during the walk below. Folds are listed here too, although no node follows them.
        for (const auto& [edge, child] : v.actions) {
            d.available.push_back(intern_action(ctx.actions, edge));
            edges.push_back(edge);
        }
        node.body = std::move(d);
    }
    const std::vector<uint32_t> ids = std::get<ExportNode::Decision>(node.body).available;
    // Written before the children, so a decision node precedes its subtree in the array.
    write_json_node(ctx, node);
    const uint32_t id = node.id;

    for (size_t a = 0; a < edges.size(); ++a) {
        // apply_action returns a new state and leaves `st` alone, so each sibling starts from the
        // same position.
        const LineState next = apply_action(st, edges[a].kind.tag, edges[a].amount);
        if (next.outcome != kLineOpen) continue;  // folds and showdowns are not written
        PathStep step(path, edges[a]);
        // An unchanged street means the other decision follows directly, with no card dealt. A
        // changed street means the betting round closed and a card comes first.
        if (next.street == st.street) visit_decision(run, next, path, board, id, ids[a], std::nullopt, ctx, river_dir);
        else visit_chance(run, next, path, board, id, ids[a], ctx, river_dir);
    }
    return id;
}

// One river subtree as its own document appended to river_{turn}_{river}.json.zst; a
// failure cuts the file back to its length before and leaves the card out of `refs`.
void write_river_document(ExportRun& run, const LineState& st, Path& path, const gto::NavBoard& board,
                          gto::Card turn, gto::Card river, uint32_t tree_id, const fs::path& dir,
                          std::map<std::string, std::string>& refs) {
    const std::string name = fmt::format("river_{}_{}.json.zst", card(turn), card(river));
    const fs::path file_path = dir / name;
    std::error_code ec;
    // Measured before the file is opened, as the length to return to on failure. If the file holds
    // 5000 bytes and a broken document adds 700, it is cut back to 5000; a file that did not exist
    // counts as 0 and is removed.
    const uintmax_t size_before = fs::exists(file_path, ec) ? fs::file_size(file_path, ec) : 0;
    ZstdFrameFile file;
    // A fresh context, so an error in this document does not stop the manifest's walk.
    JsonWriterContext ctx(file);
    auto attempt = [&]() -> Status {
        if (auto st = file.open(file_path, ZstdFrameFile::Mode::Append); !st) return st.context("open river file");
        if (auto st = file.start_frame(); !st) return st.context("create zstd encoder");
        ctx.doc.begin_object();
        ctx.doc.key("version");
        ctx.doc.unsigned_integer(2);
        ctx.doc.key("kind");
        ctx.doc.string("river_tree");
        ctx.doc.key("tree_id");
        ctx.doc.unsigned_integer(tree_id);
        ctx.doc.key("turn_card");
        ctx.doc.string(card(turn));
        ctx.doc.key("river_card");
        ctx.doc.string(card(river));
        ctx.doc.key("nodes");
        ctx.doc.begin_array();
        if (auto st = put(ctx); !st) return st.context("write river header");
        try {
            // `st` is the line state here: the Status variables of the same name end with their if
            // statements. The root has no parent in this document, and the null folder keeps the
            // walk from opening further river files.
            visit_decision(run, st, path, board, std::nullopt, std::nullopt, river, ctx, nullptr);
        } catch (const std::exception&) {
            // Turned into an ordinary error so that the roll-back below handles it like a failed
            // write.
            ++run.faults;
            return err_text("panic during river tree walk");
        }
        if (ctx.error) return err_text(*ctx.error);
        ctx.doc.end_array();
        ctx.doc.key("actions");
        if (auto st = put(ctx); !st) return st.context("write river footer");
        auto actions = actions_json(ctx.actions.actions);
        if (!actions.ok()) return actions.context("serialize river actions");
        ctx.doc.raw(*actions);
        if (auto st = put(ctx); !st) return st.context("write river footer");
        ctx.doc.end_object();
        if (auto st = put(ctx); !st) return st.context("write river footer");
        // The line feed goes inside the frame, so the decompressed file reads as one document per
        // line.
        if (auto st = file.write("\n"); !st) return st.context("write river footer");
        if (auto st = file.end_frame(); !st) return st.context("finalize river zstd");
        if (auto st = file.flush(); !st) return st.context("finalize river file");
        // Not synced one by one: the whole folder is synced once before it is swapped in.
        if (auto st = file.close_checked(); !st) return st.context("finalize river file");
        return {};
    };
    Status result;
    // Catches what is thrown outside the walk, such as while the header or the action table is
    // built; without it one bad river would end the whole export.
    try {
        result = attempt();
    } catch (const std::exception&) {
        ++run.faults;
        result = err_text("panic outside the walk during river write");
    }
    // Counts and the reference are recorded only after the file has closed without error, so the
    // manifest never names a document that was rolled back.
    if (result.ok()) {
        ++run.stats.river_trees;
        run.stats.river_nodes += ctx.nodes_written;
        refs[card(river)] = name;
        return;
    }
    // Closed first, so the length is changed only when this object no longer writes to the file.
    file.close();
    // Roll the file back to the documents it held before this one.
    if (fs::exists(file_path, ec)) {
        fs::resize_file(file_path, size_before, ec);
        if (size_before == 0) fs::remove(file_path, ec);
    }
    log_line("[export] river {} {}: {} — omitting from external_refs", card(turn), card(river), result.error());
}

// `st` is the state after the action that closed the round, so its street is the one about to be
// dealt: 1 fills board slot 3, 2 fills slot 4.
void visit_chance(ExportRun& run, const LineState& st, Path& path, const gto::NavBoard& board, uint32_t parent,
                  uint32_t action, JsonWriterContext& ctx, const fs::path* river_dir) {
    if (st.street == 0 || ctx.error) return;
    const size_t slot = st.street == 1 ? 3 : 4;
    gto::NavBoard query = board;
    // The source expects the slot it deals into to be empty.
    query[slot].reset();
    const std::vector<gto::Card> cards = run.source.runout(path, query, slot);
    if (cards.empty()) return;

    ExportNode node;
    // Taken before the children are visited, since they need it as their parent or tree id.
    node.id = ctx.next_id++;
    node.parent = parent;
    node.via_action = action;
    // Only the manifest walk passes a folder, and the file name needs the turn card. Otherwise the
    // children stay in the same document.
    if (slot == 4 && river_dir && board[3]) {
        ExportNode::ChanceExternal ext{"turn", "river", {}};
        for (gto::Card c : cards) {
            gto::NavBoard b = query;
            b[4] = c;
            write_river_document(run, st, path, b, *board[3], c, node.id, *river_dir, ext.external_refs);
        }
        node.body = std::move(ext);
    } else {
        ExportNode::Chance ch{slot == 4 ? "turn" : "flop", street_name(st.street), {}};
        for (gto::Card c : cards) {
            gto::NavBoard b = query;
            b[slot] = c;
            // Each card plays on its own copy of the board. A card whose node cannot be viewed
            // gets no entry, and the chance node is still written with the others.
            if (auto child = visit_decision(run, st, path, b, node.id, std::nullopt, c, ctx, river_dir))
                ch.children[card(c)] = *child;
        }
        node.body = std::move(ch);
    }
    // The child ids or file names are known only now, so a reader meets a chance node after its
    // children.
    write_json_node(ctx, node);  // after its subtree
}

}  // namespace

// Works in two passes over the hands: the first marks the grid cells worth aggregating, the second
// lists the hands one by one under their class name.
ExportNode::Decision decision_record(const gto::NodeView& v, uint8_t street, uint8_t to_act, int32_t pot,
                                    std::optional<gto::Card> via_card) {
    ExportNode::Decision d;
    if (via_card) d.via_card = card(*via_card);
    d.street = street_name(street);
    d.to_act = player_name(to_act);
    d.pot = pot;
    const size_t hands = v.combos.size();
    // Only cells holding a hand with reach can yield an aggregate: ask for those alone.
    std::array<bool, 169> live{};
    // `reach` may be shorter than `combos`; hands past its end are treated as absent.
    for (size_t h = 0; h < hands && h < v.reach.size(); ++h)
        if (v.reach[h] > 0.0f) {
            // Cells are numbered row by row across the 13 by 13 grid: row 2, column 5 is 2 * 13 +
            // 5 = 31.
            const auto [row, col] = gto::class_cell(v.combos[h][0], v.combos[h][1]);
            live[size_t(row * 13 + col)] = true;
        }
    // A live cell can still give no aggregate; its class is then missing from `strategy` while its
    // hands appear in `combos`.
    for (int row = 0; row < 13; ++row)
        for (int col = 0; col < 13; ++col)
            if (live[size_t(row * 13 + col)])
                if (auto agg = gto::aggregate_class_grid(v, row, col)) d.strategy[poker_eval::class_name(row, col)] = *agg;
    d.freqs = gto::compute_action_mix(v);
    for (size_t h = 0; h < hands && h < v.reach.size(); ++h) {
        // Written as a negated test so that a NaN reach is skipped as well.
        if (!(v.reach[h] > 0.0f)) continue;
        const auto [c1, c2] = v.combos[h];
        const auto [row, col] = gto::class_cell(c1, c2);
        ComboEntry e;
        e.c = format_combo(c1, c2);
        e.w = v.reach[h];
        for (size_t a = 0; a < v.actions.size(); ++a) {
            // The strategy is stored action by action, with one value per hand: with 4 hands,
            // action 2 of hand 1 is at 2 * 4 + 1 = 9. A position past the end gives 0, so `p`
            // keeps one entry per action.
            const size_t at = a * hands + h;
            e.p.push_back(at < v.strategy.size() ? v.strategy[at] : 0.0f);
        }
        e.eq = h < v.combo_equity.size() ? v.combo_equity[h] : 0.0f;
        d.combos[poker_eval::class_name(row, col)].push_back(std::move(e));
    }
    return d;
}

// Equal actions at different nodes of a document share one entry, found through the key in `ids`.
uint32_t intern_action(ActionTable& table, const gto::ActionEdge& edge) {
    auto key = std::make_tuple(uint8_t(edge.kind.tag), edge.amount, uint8_t(edge.player), edge.label);
    if (auto it = table.ids.find(key); it != table.ids.end()) return it->second;
    // The size before the push, so an id is also the entry's index: the third distinct action gets
    // 2.
    const uint32_t id = uint32_t(table.actions.size());
    table.actions.push_back({id, edge.kind.tag, edge.label, edge.amount, edge.player});
    table.ids.emplace(std::move(key), id);
    return id;
}

double round4(float x) { return std::round(double(x) * 10000.0) / 10000.0; }

std::string round4_text(float x) {
    const double t = std::round(double(x) * 10000.0);
    // A finite float cannot overflow when scaled as a double, so this catches only infinite and
    // NaN input.
    if (!std::isfinite(t)) return "null";
    // Below 1e12 the rounded value is a whole number that a double holds exactly, so the cast to
    // uint64_t loses nothing. Larger values take the general formatter.
    if (!(std::fabs(t) < 1e12)) return ryu_f64(t / 10000.0);
    // t / 10^4 has at most four decimals, far apart compared with a double's spacing
    // here, so those decimals with trailing zeros dropped are the shortest form.
    const uint64_t k = uint64_t(std::fabs(t));
    // The sign is read from `t` because `k` drops it, and a negative zero has to keep it: -0.00001
    // rounds to -0.0 and prints "-0.0".
    std::string out = std::signbit(t) ? "-" : "";
    out += std::to_string(k / 10000);
    out += '.';
    uint64_t frac = k % 10000;
    // Whole values keep one decimal, so 1 prints as "1.0".
    if (frac == 0) return out + '0';
    char digits[4];
    // Filled from the right to keep leading zeros: 0.05 gives frac 500, digits "0500", and "0.05"
    // once the trailing zeros go. The trimming stops in time because frac is not 0 here.
    for (int i = 3; i >= 0; --i, frac /= 10) digits[i] = char('0' + frac % 10);
    int len = 4;
    while (digits[len - 1] == '0') --len;
    out.append(digits, size_t(len));
    return out;
}

void write_rounded_floats(json::Writer& w, std::span<const float> values) {
    w.begin_array();
    for (float v : values) w.raw(round4_text(v));
    w.end_array();
}

// Builds the object in a writer of its own, so an error shows before any of it enters the
// manifest; the caller then inserts the text with raw.
Result<std::string> metadata_json(const ExportMetadata& m) {
    json::Writer w(json::Writer::Style::Compact);
    w.begin_object();
    w.key("board");
    w.begin_array();
    for (const auto& c : m.board) w.string(c);
    w.end_array();
    w.key("starting_pot");
    w.integer(m.starting_pot);
    w.key("effective_stack");
    w.integer(m.effective_stack);
    w.key("rake_rate");
    w.f64_or_null(m.rake_rate);
    w.key("rake_cap");
    w.f64_or_null(m.rake_cap);
    w.key("bet_sizing_profile");
    w.string(m.bet_sizing_profile);
    w.key("oop_range");
    w.string(m.oop_range);
    w.key("ip_range");
    w.string(m.ip_range);
    w.key("solver_iterations");
    w.unsigned_integer(m.solver_iterations);
    w.key("solver_target_pct");
    w.f64_or_null(m.solver_target_pct);
    w.end_object();
    return w.finish();
}

// Both links are null at a document's root. A node reached by a card has a parent but no action,
// and a decision's `via_card` is null unless a card was just dealt.
Result<std::string> node_json(const ExportNode& node) {
    json::Writer w(json::Writer::Style::Compact);
    w.begin_object();
    w.key("id");
    w.unsigned_integer(node.id);
    w.key("parent");
    write_optional(w, node.parent);
    w.key("via_action");
    write_optional(w, node.via_action);
    if (const auto* d = std::get_if<ExportNode::Decision>(&node.body)) {
        w.key("via_card");
        if (d->via_card) w.string(*d->via_card);
        else w.null();
        w.key("type");
        w.string("decision");
        w.key("street");
        w.string(d->street);
        w.key("to_act");
        w.string(d->to_act);
        w.key("pot");
        w.integer(d->pot);
        w.key("available");
        w.begin_array();
        for (uint32_t id : d->available) w.unsigned_integer(id);
        w.end_array();
        w.key("strategy");
        w.begin_object();
        // Maps are written in key order, so classes and cards come out sorted by text, not in grid
        // or deal order.
        for (const auto& [cls, values] : d->strategy) {
            w.key(cls);
            write_rounded_floats(w, values);
        }
        w.end_object();
        w.key("combos");
        w.begin_object();
        for (const auto& [cls, entries] : d->combos) {
            w.key(cls);
            w.begin_array();
            for (const auto& e : entries) write_combo(w, e);
            w.end_array();
        }
        w.end_object();
        w.key("freqs");
        write_rounded_floats(w, d->freqs);
    } else if (const auto* c = std::get_if<ExportNode::Chance>(&node.body)) {
        w.key("type");
        w.string("chance");
        w.key("from_street");
        w.string(c->from_street);
        w.key("to_street");
        w.string(c->to_street);
        w.key("children");
        w.begin_object();
        for (const auto& [cls, id] : c->children) {
            w.key(cls);
            w.unsigned_integer(id);
        }
        w.end_object();
    } else {
        // The one alternative left after the two tests above; a new variant in ExportNode needs
        // its own branch before this one.
        const auto& e = std::get<ExportNode::ChanceExternal>(node.body);
        w.key("type");
        w.string("chance_external");
        w.key("from_street");
        w.string(e.from_street);
        w.key("to_street");
        w.string(e.to_street);
        w.key("external_refs");
        w.begin_object();
        for (const auto& [c, file] : e.external_refs) {
            w.key(c);
            w.string(file);
        }
        w.end_object();
    }
    w.end_object();
    return w.finish();
}

// Entries are written in id order, because the table's index and id agree.
Result<std::string> actions_json(const std::vector<ExportAction>& actions) {
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& a : actions) {
        w.begin_object();
        w.key("id");
        w.unsigned_integer(a.id);
        w.key("kind");
        w.string(kind_name(a.kind));
        w.key("label");
        w.string(a.label);
        w.key("amount");
        w.integer(a.amount);
        w.key("player");
        w.string(player_name(uint8_t(a.player)));
        w.end_object();
    }
    w.end_array();
    return w.finish();
}

// Does nothing once an error is set, which lets the walk unwind without checking each write. The
// node is turned into text first, so one that fails to serialise leaves the document's text
// unchanged.
void write_json_node(JsonWriterContext& ctx, const ExportNode& node) {
    if (ctx.error) return;
    auto text = node_json(node);
    if (!text.ok()) {
        ctx.error = fmt::format("serialize node: {}", text.error());
        return;
    }
    ctx.doc.raw(*text);
    if (auto st = put(ctx); !st) {
        ctx.error = fmt::format("write: {}", st.error());
        return;
    }
    // Counts only nodes whose write succeeded.
    ++ctx.nodes_written;
}

Result<ExportStats> write_json_manifest(const ExportSource& source, const TreeConfig& config,
                                        const std::array<gto::Card, 3>& flop, const ExportMetadata& meta,
                                        const fs::path& out_dir, std::string_view base_name) {
    // With an empty name the target would be `out_dir` itself, and the swap would act on the whole
    // output folder.
    if (trim_unicode_whitespace(base_name).empty()) return err_text("export: base_name is empty");
    ExportRun run{source, {}, 0};
    // The steps sit in a lambda so that early returns still pass through the fault report at the
    // end.
    auto written = [&]() -> Result<ExportStats> {
        const fs::path target = out_dir / std::string(base_name);
        // Declared before `file`, so on an early return the file object is destroyed first and the
        // staged folder after it.
        auto staged = StagedFolder::create(target);
        if (!staged.ok()) return err("create spot dir {}: {}", target.string(), staged.error());
        const fs::path dir = staged->path();

        ZstdFrameFile file;
        if (auto st = file.open(dir / kManifestPartial, ZstdFrameFile::Mode::Truncate); !st)
            return st.context("create manifest");
        if (auto st = file.start_frame(); !st) return st.context("create zstd encoder");
        JsonWriterContext ctx(file);
        ctx.doc.begin_object();
        ctx.doc.key("version");
        ctx.doc.unsigned_integer(2);
        ctx.doc.key("kind");
        ctx.doc.string("manifest");
        ctx.doc.key("metadata");
        if (auto st = put(ctx); !st) return st.context("write manifest header");
        auto meta_text = metadata_json(meta);
        if (!meta_text.ok()) return meta_text.context("serialize metadata");
        ctx.doc.raw(*meta_text);
        ctx.doc.key("nodes");
        ctx.doc.begin_array();
        if (auto st = put(ctx); !st) return st.context("write manifest header");

        LineState root = initial_line_state(config);
        gto::NavBoard board{};
        // Slots 3 and 4 stay empty; visit_chance fills them in its own copies of the board.
        for (size_t i = 0; i < 3; ++i) board[i] = flop[i];
        Path path;
        try {
            visit_decision(run, root, path, board, std::nullopt, std::nullopt, std::nullopt, ctx, &dir);
        } catch (const std::exception&) {
            // A fault here ends the export, unlike one in a river subtree: the manifest stops
            // partway through its nodes, and without it the river files have no index.
            ++run.faults;
            return err_text("panic during manifest tree walk (nothing replaced)");
        }
        if (ctx.error) return err_text(*ctx.error);

        ctx.doc.end_array();
        // The action table follows the nodes because the walk adds to it until the last one.
        ctx.doc.key("actions");
        auto actions = actions_json(ctx.actions.actions);
        if (!actions.ok()) return actions.context("serialize manifest actions");
        ctx.doc.raw(*actions);
        ctx.doc.end_object();
        if (auto st = put(ctx); !st) return st.context("write manifest footer");
        // The order matters: the frame is ended, its bytes flushed and the file synced and closed
        // before the rename gives it its final name.
        if (auto st = file.end_frame(); !st) return st.context("finalize manifest zstd");
        if (auto st = file.flush(); !st) return st.context("finalize manifest file");
        if (auto st = file.sync_and_close(); !st) return st.context("sync manifest file");
        // The manifest under its own name is the mark of a complete folder: it comes last.
        std::error_code ec;
        fs::rename(dir / kManifestPartial, dir / kManifestName, ec);
        if (ec) return err("finish manifest: {}", ec.message());
        if (auto st = staged->commit(); !st) return err("replace spot dir {}: {}", target.string(), st.error());

        // River counts were gathered during the walk; the path and the node count are added only
        // after the swap has succeeded.
        ExportStats stats = run.stats;
        stats.path = target;
        stats.manifest_nodes = ctx.nodes_written;
        return stats;
    };
    Result<ExportStats> result = err_text("");
    try {
        result = written();
    } catch (const std::exception&) {
        ++run.faults;
        result = err_text("export panicked outside the tree walk (likely IO or setup)");
    }
    // Reported on success too, since a fault in a river subtree drops that document and lets the
    // export go on.
    if (run.faults > 0)
        log_line("[export] suppressed {} engine panics during tree walk (those branches are omitted from the output)",
                 run.faults);
    return result;
}

}  // namespace norvik
