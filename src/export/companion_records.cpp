/*
 * Encodes export nodes in two forms: CBOR maps for the manifest and a packed little-endian layout
 * for runout sections. For the packed form, build_decision_blobs reduces each decision node to
 * byte arrays, encode_packed_section writes the nodes and puts their strategy and card bytes into
 * the shared GroupDictionary, and encode_group_blob writes those tables. A dictionary therefore
 * has to be encoded after the last section that adds to it.
 */
#include "src/export/companion_records.h"

#include "common/result.h"
#include "src/export/cbor.h"

#include <algorithm>
#include <cmath>

namespace norvik {

namespace {

const char* kind_text(gto::ActionKind::Tag t) {
    static constexpr const char* names[] = {"Check", "Fold", "Call", "Bet", "Raise"};
    // The table is indexed by the tag, so its order must follow the enumerators' values. A tag
    // above Raise reads as "Check" instead of running off the end.
    return t <= gto::ActionKind::Raise ? names[t] : "Check";
}

void put_u16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put_text8(Bytes& out, std::string_view s) {
    // The length has a single byte, so a 300-byte text is stored as the length 255 and its first
    // 255 bytes.
    const size_t n = std::min<size_t>(s.size(), 255);
    out.push_back(uint8_t(n));
    out.insert(out.end(), s.begin(), s.begin() + long(n));
}
void put_bytes(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

void optional_id(CborWriter& w, const std::optional<uint32_t>& v) {
    // Null keeps a missing id distinct from id 0.
    if (v) w.unsigned_integer(*v);
    else w.null();
}

void quantized_array(CborWriter& w, std::span<const float> values) {
    w.array(values.size());
    for (float v : values) w.unsigned_integer(quantize_u8(v));
}

// A card's two bytes of a combo text, or "2h" when they are not two whole characters
// (a multi-byte character's lead or continuation byte among them).
std::string_view card_at(std::string_view combo, size_t at) {
    // The four-byte test covers both positions in use: "AhKd" gives "Ah" at 0 and "Kd" at 2. Apart
    // from the literal, the view points into combo and must not outlive it.
    if (combo.size() < 4) return "2h";
    const auto a = uint8_t(combo[at]), b = uint8_t(combo[at + 1]);
    if (a >= 0x80 || b >= 0x80) return "2h";
    return combo.substr(at, 2);
}

// Returns the index of the entry stored under key, appending the entry when the key is new and
// dropping it when the key is known. An id is the table position at insertion, so entries must not
// be reordered or removed later.
uint32_t lookup_or_add(std::unordered_map<std::string, uint32_t>& ids, std::vector<Bytes>& table, const Bytes& key,
                       Bytes entry) {
    std::string k(key.begin(), key.end());
    if (auto it = ids.find(k); it != ids.end()) return it->second;
    const uint32_t id = uint32_t(table.size());
    table.push_back(std::move(entry));
    ids.emplace(std::move(k), id);
    return id;
}

}  // namespace

uint8_t quantize_u8(float x) {
    if (!std::isfinite(x)) return 0;
    const float r = std::round(x * 255.0f);
    // The clamp comes before the cast because converting an out-of-range float to uint8_t is
    // undefined. 0.5 gives 127.5 and so 128; 1.5 gives 383 and so 255.
    if (r <= 0.0f) return 0;
    if (r >= 255.0f) return 255;
    return uint8_t(r);
}

uint8_t companion_card_code(std::string_view card) {
    static constexpr std::string_view ranks = "23456789TJQKA", suits = "hdcs";
    if (card.size() < 2) return 0;
    const size_t r = ranks.find(card[0]), s = suits.find(card[1]);
    // "Kd" has rank index 11 and suit index 1, so its code is 4 × 11 + 1 = 45. The search is
    // case-sensitive: a lower-case "k" counts as rank 0.
    return uint8_t(4 * (r == std::string_view::npos ? 0 : r) + (s == std::string_view::npos ? 0 : s));
}

void encode_metadata_cbor(Bytes& out, std::string_view key, const ExportMetadata& m) {
    CborWriter w(out);
    w.text(key);
    // Must match the number of pairs written below, since a reader takes exactly that many; a new
    // field means raising it.
    w.map(10);
    w.text("board");
    w.array(m.board.size());
    for (const auto& c : m.board) w.text(c);
    w.text("starting_pot");
    w.signed_integer(m.starting_pot);
    w.text("effective_stack");
    w.signed_integer(m.effective_stack);
    w.text("rake_rate");
    w.float64(m.rake_rate);
    w.text("rake_cap");
    w.float64(m.rake_cap);
    w.text("bet_sizing_profile");
    w.text(m.bet_sizing_profile);
    w.text("oop_range");
    w.text(m.oop_range);
    w.text("ip_range");
    w.text(m.ip_range);
    w.text("solver_iterations");
    w.unsigned_integer(m.solver_iterations);
    w.text("solver_target_pct");
    w.float64(m.solver_target_pct);
}

void encode_action_cbor(Bytes& out, const ExportAction& a) {
    CborWriter w(out);
    w.map(5);
    w.text("id");
    w.unsigned_integer(a.id);
    w.text("kind");
    w.text(kind_text(a.kind));
    w.text("label");
    w.text(a.label);
    w.text("amount");
    w.signed_integer(a.amount);
    w.text("player");
    w.text(a.player == gto::Player::Oop ? "OOP" : "IP");
}

void encode_node_cbor(const ExportNode& node, Bytes& out) {
    CborWriter w(out);
    const auto* d = std::get_if<ExportNode::Decision>(&node.body);
    // Three pairs are common to all nodes; a decision adds nine and either chance form adds four.
    // Each branch must write exactly its share.
    w.map(d ? 12 : 7);
    w.text("id");
    w.unsigned_integer(node.id);
    w.text("parent");
    optional_id(w, node.parent);
    w.text("via_action");
    optional_id(w, node.via_action);
    if (d) {
        w.text("via_card");
        if (d->via_card) w.text(*d->via_card);
        else w.null();
        w.text("type");
        w.text("decision");
        w.text("street");
        w.text(d->street);
        w.text("to_act");
        w.text(d->to_act);
        w.text("pot");
        w.signed_integer(d->pot);
        w.text("available");
        w.array(d->available.size());
        for (uint32_t id : d->available) w.unsigned_integer(id);
        w.text("strategy");
        w.map(d->strategy.size());
        for (const auto& [cls, values] : d->strategy) {
            w.text(cls);
            quantized_array(w, values);
        }
        w.text("combos");
        w.map(d->combos.size());
        for (const auto& [cls, entries] : d->combos) {
            w.text(cls);
            w.array(entries.size());
            for (const auto& e : entries) {
                w.map(4);
                w.text("c");
                w.text(e.c);
                w.text("w");
                w.unsigned_integer(quantize_u8(e.w));
                w.text("p");
                quantized_array(w, e.p);
                w.text("eq");
                w.unsigned_integer(quantize_u8(e.eq));
            }
        }
        w.text("freqs");
        quantized_array(w, d->freqs);
    } else if (const auto* c = std::get_if<ExportNode::Chance>(&node.body)) {
        w.text("type");
        w.text("chance");
        w.text("from_street");
        w.text(c->from_street);
        w.text("to_street");
        w.text(c->to_street);
        w.text("children");
        w.map(c->children.size());
        for (const auto& [card, id] : c->children) {
            w.text(card);
            w.unsigned_integer(id);
        }
    } else {
        const auto& e = std::get<ExportNode::ChanceExternal>(node.body);
        w.text("type");
        w.text("chance_external");
        w.text("from_street");
        w.text(e.from_street);
        w.text("to_street");
        w.text(e.to_street);
        w.text("external_refs");
        w.map(e.external_refs.size());
        for (const auto& [card, name] : e.external_refs) {
            w.text(card);
            w.text(name);
        }
    }
}

std::vector<std::optional<DecisionBlobs>> build_decision_blobs(std::span<const ExportNode> nodes) {
    std::vector<std::optional<DecisionBlobs>> out;
    out.reserve(nodes.size());
    for (const auto& node : nodes) {
        const auto* d = std::get_if<ExportNode::Decision>(&node.body);
        if (!d) {
            // The empty element keeps the result in step with nodes, which encode_packed_section
            // pairs with it by position.
            out.emplace_back();
            continue;
        }
        DecisionBlobs b;
        const size_t n = d->available.size();
        for (const auto& [cls, entries] : d->combos)
            for (const auto& e : entries) {
                // The matrix is stored hand by hand, so action j of hand k sits at k × n + j.
                // Padding keeps each row n wide: with three actions and p of {0.5, 0.5} the row is
                // 128, 128, 0.
                for (size_t j = 0; j < n; ++j) b.strategy.push_back(j < e.p.size() ? quantize_u8(e.p[j]) : 0);
                b.cards.push_back(companion_card_code(card_at(e.c, 0)));
                b.cards.push_back(companion_card_code(card_at(e.c, 2)));
                b.weights.push_back(quantize_u8(e.w));
                b.equities.push_back(quantize_u8(e.eq));
                ++b.combo_count;
            }
        out.emplace_back(std::move(b));
    }
    return out;
}

Bytes encode_packed_section(GroupDictionary& dict, uint32_t chance_id, uint8_t kind, std::string_view label1,
                            std::string_view label2, std::span<const ExportNode> nodes,
                            std::span<const std::optional<DecisionBlobs>> blobs) {
    // Weights and equities are gathered apart and appended after the nodes, in node order. Nodes
    // store no position into them, so a reader adds up earlier combo counts: if the first decision
    // node has 10 hands, the next one's weights begin at 10.
    Bytes out, weights, equities;
    put_u32(out, chance_id);
    out.push_back(kind);
    put_text8(out, label1);
    put_text8(out, label2);
    put_u32(out, uint32_t(nodes.size()));
    for (size_t i = 0; i < nodes.size(); ++i) {
        const ExportNode& node = nodes[i];
        // All ones stands for no parent or no action, which leaves 0 usable as an id.
        const uint32_t parent = node.parent.value_or(0xFFFFFFFFu), via = node.via_action.value_or(0xFFFFFFFFu);
        if (const auto* d = std::get_if<ExportNode::Decision>(&node.body)) {
            if (i >= blobs.size() || !blobs[i]) panic("decision node without encoded blobs");
            const DecisionBlobs& b = *blobs[i];
            const size_t n = d->available.size();
            put_bytes(weights, b.weights);
            put_bytes(equities, b.equities);
            Bytes strategy_entry;
            put_u32(strategy_entry, b.combo_count);
            strategy_entry.push_back(uint8_t(n));
            put_bytes(strategy_entry, b.strategy);
            const uint32_t si = lookup_or_add(dict.strategy_ids, dict.strategy_table, b.strategy, std::move(strategy_entry));
            Bytes card_entry;
            put_u32(card_entry, b.combo_count);
            put_bytes(card_entry, b.cards);
            const uint32_t ci = lookup_or_add(dict.card_ids, dict.card_table, b.cards, std::move(card_entry));

            // The leading byte gives the node's layout: 0 for a decision, 1 for either chance
            // form.
            out.push_back(0);
            put_u32(out, node.id);
            put_u32(out, parent);
            put_u32(out, via);
            put_u32(out, uint32_t(d->pot));
            // Any to_act other than "OOP" is coded 1, and any street other than the three compared
            // below is coded 3.
            out.push_back(d->to_act == "OOP" ? 0 : 1);
            out.push_back(d->street == "preflop" ? 0 : d->street == "flop" ? 1 : d->street == "turn" ? 2 : 3);
            out.push_back(uint8_t(n));
            // Repeats the count just written as one byte. Both belong to the layout, and dropping
            // either would shift the fields after it.
            put_u16(out, uint16_t(n));
            for (uint32_t a : d->available) put_u32(out, a);
            put_u32(out, si);
            put_u32(out, ci);
            put_u32(out, b.combo_count);
            // Padded with zeros or cut to n bytes, so no separate length is needed.
            for (size_t j = 0; j < n; ++j) out.push_back(j < d->freqs.size() ? quantize_u8(d->freqs[j]) : 0);
            continue;
        }
        out.push_back(1);
        put_u32(out, node.id);
        put_u32(out, parent);
        put_u32(out, via);
        out.push_back(0);
        if (const auto* c = std::get_if<ExportNode::Chance>(&node.body)) {
            put_text8(out, c->from_street);
            put_text8(out, c->to_street);
            put_u16(out, uint16_t(c->children.size()));
            for (const auto& [card, id] : c->children) {
                put_text8(out, card);
                // The id goes out as decimal text, 57 as the bytes 02 35 37 in hex, so children
                // and external references share one shape of length-prefixed text pairs.
                put_text8(out, std::to_string(id));
            }
        } else {
            const auto& e = std::get<ExportNode::ChanceExternal>(node.body);
            put_text8(out, e.from_street);
            put_text8(out, e.to_street);
            put_u16(out, uint16_t(e.external_refs.size()));
            for (const auto& [card, name] : e.external_refs) {
                put_text8(out, card);
                put_text8(out, name);
            }
        }
    }
    // One count serves both arrays, because each hand adds one byte to weights and one to
    // equities.
    put_u32(out, uint32_t(weights.size()));
    put_bytes(out, weights);
    put_bytes(out, equities);
    return out;
}

Bytes encode_section_with_blobs(GroupDictionary& dict, uint32_t chance_id, std::string_view label,
                                std::span<const ExportNode> nodes) {
    const auto blobs = build_decision_blobs(nodes);
    // This adds to dict, so the section belongs to the group whose frame is later encoded from
    // that same dictionary.
    return encode_packed_section(dict, chance_id, 1, label, "", nodes, blobs);
}

Bytes encode_group_blob(const GroupDictionary& dict) {
    Bytes out;
    put_u32(out, uint32_t(dict.strategy_table.size()));
    // Entries go out in id order without a byte length; their own counts give the size. For 10
    // hands and 3 actions a strategy entry takes 4 + 1 + 30 = 35 bytes and a card entry 4 + 20 =
    // 24.
    for (const auto& e : dict.strategy_table) put_bytes(out, e);
    put_u32(out, uint32_t(dict.card_table.size()));
    for (const auto& e : dict.card_table) put_bytes(out, e);
    return out;
}

}  // namespace norvik
