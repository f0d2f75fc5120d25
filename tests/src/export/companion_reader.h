// A test-only reader of companion files (.norvik), independent of the writer: libcbor
// decodes the manifest and index, plain ZSTD_decompress each frame (which must carry its
// content size and no checksum), and the packed sections and group tables are parsed here
// byte by byte from their layout, with every read bounds-checked.
#pragma once

#include "common/fs.h"

#include <cbor.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvik::testing {

using Json = nlohmann::ordered_json;

// libcbor's item as JSON (floats as doubles); fails the test on indefinite lengths, tags,
// byte strings or trailing bytes.
inline Json cbor_item_json(const cbor_item_t* item) {
    // Arrays and maps recurse into their elements. A failed expectation marks the test as failed
    // but does not stop the conversion, so callers still get a value back.
    switch (cbor_typeof(item)) {
        case CBOR_TYPE_UINT: return Json(cbor_get_int(item));
        // CBOR stores a negative number n as the unsigned value -1 - n, so a stored 24 reads as
        // -25.
        case CBOR_TYPE_NEGINT: return Json(-1 - int64_t(cbor_get_int(item)));
        case CBOR_TYPE_STRING:
            EXPECT_TRUE(cbor_string_is_definite(item));
            return Json(std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item)));
        case CBOR_TYPE_ARRAY: {
            EXPECT_TRUE(cbor_array_is_definite(item));
            Json a = Json::array();
            for (size_t i = 0; i < cbor_array_size(item); ++i) a.push_back(cbor_item_json(cbor_array_handle(item)[i]));
            return a;
        }
        case CBOR_TYPE_MAP: {
            EXPECT_TRUE(cbor_map_is_definite(item));
            // Json is the ordered variant, so keys stay in file order. Tests that compare dump()
            // or check that names are sorted rely on this.
            Json m = Json::object();
            for (size_t i = 0; i < cbor_map_size(item); ++i) {
                const cbor_pair& p = cbor_map_handle(item)[i];
                const Json key = cbor_item_json(p.key);
                EXPECT_TRUE(key.is_string());
                // Checked before the assignment below, which would otherwise overwrite the earlier
                // value and hide the duplicate.
                EXPECT_FALSE(m.contains(key.get<std::string>())) << "duplicate key " << key;
                m[key.get<std::string>()] = cbor_item_json(p.value);
            }
            return m;
        }
        case CBOR_TYPE_FLOAT_CTRL:
            // CBOR puts floats and simple values under one major type. Of the simple values only
            // null is accepted, so true, false and undefined fail the test.
            if (cbor_float_ctrl_is_ctrl(item)) {
                EXPECT_TRUE(cbor_is_null(item));
                return Json(nullptr);
            }
            // Returns a double whether the item was stored as a half, single or double, so a
            // caller can't tell the width from the result.
            return Json(cbor_float_get_float(item));
        default: ADD_FAILURE() << "unexpected CBOR type " << int(cbor_typeof(item)); return Json();
    }
}

inline Json cbor_json(std::string_view bytes) {
    cbor_load_result res;
    cbor_item_t* item = cbor_load(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &res);
    // The item is reference counted and owned here, so both the failure path and the normal one
    // must release it. The Json holds its own copies and outlives it.
    if (!item || res.error.code != CBOR_ERR_NONE) {
        ADD_FAILURE() << "CBOR decode failed at " << res.error.position;
        if (item) cbor_decref(&item);
        return Json();
    }
    // cbor_load stops after one complete item and does not object to bytes behind it, so the count
    // read is compared with the input size.
    EXPECT_EQ(res.read, bytes.size()) << "trailing bytes after the CBOR item";
    Json out = cbor_item_json(item);
    cbor_decref(&item);
    return out;
}

// One frame: exactly one zstd frame of `length` bytes with its content size and no checksum.
inline std::string decompress_frame(std::string_view file, uint64_t offset, uint64_t length) {
    // The offset is tested first so that the subtraction can't wrap. With 16 bytes and offset 10,
    // a length of 7 exceeds the remaining 6 and is refused. Adding offset and length instead could
    // overflow on a damaged index.
    if (offset > file.size() || length > file.size() - offset || length == 0) {
        ADD_FAILURE() << "frame " << offset << "+" << length << " outside the file of " << file.size();
        return {};
    }
    const char* at = file.data() + offset;
    // This gives the size of the first frame only, so a second frame or padding inside the stated
    // length shows up as a difference.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(at, length), length) << "frame at " << offset;
    // The frame header descriptor (RFC 8878): bit 2 the checksum flag, bits 0-1 the
    // dictionary id's size.
    EXPECT_EQ(uint8_t(at[4]) & 0x07, 0) << "frame at " << offset << " has a checksum or a dictionary";
    // The buffer below is allocated from this size, so a frame that doesn't state it can't be
    // decompressed here.
    const unsigned long long size = ZSTD_getFrameContentSize(at, length);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
        ADD_FAILURE() << "frame at " << offset << " has no content size";
        return {};
    }
    std::string out(size_t(size), '\0');
    const size_t got = ZSTD_decompress(out.data(), out.size(), at, length);
    EXPECT_EQ(got, size) << (ZSTD_isError(got) ? ZSTD_getErrorName(got) : "");
    return out;
}

// A bounds-checked little-endian cursor.
struct Cursor {
    // Only a view: the bytes must outlive the cursor.
    std::string_view b;
    size_t at = 0;
    // Stays set after the first read past the end. Later reads then return 0 or an empty string
    // without a second failure message, and the parsing loops stop on it, so a damaged count can't
    // keep them running.
    bool bad = false;
    bool need(size_t n) {
        // The position moves only after this check passes, so it stays within the view and the
        // subtraction can't wrap.
        if (bad || n > b.size() - at) {
            if (!bad) ADD_FAILURE() << "read of " << n << " bytes past the end at " << at;
            bad = true;
            return false;
        }
        return true;
    }
    // Reads up to 8 bytes, lowest first: E8 03 00 00 gives 0xE8 + 0x03 * 256 = 1000.
    uint64_t le(size_t n) {
        if (!need(n)) return 0;
        uint64_t v = 0;
        // The cast through uint8_t keeps a byte of 0x80 or more from being sign-extended into the
        // higher bits.
        for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(b[at + i])) << (8 * i);
        at += n;
        return v;
    }
    std::string bytes(size_t n) {
        if (!need(n)) return {};
        std::string s(b.substr(at, n));
        at += n;
        return s;
    }
    // One length byte and then that many bytes: 02 4B 68 reads as "Kh".
    std::string text8() { return bytes(size_t(le(1))); }
    bool done() const { return !bad && at == b.size(); }
};

// One struct serves both node kinds. Tag 1 fills the chance fields and tag 0 the decision fields;
// the other half keeps its defaults.
struct PackedNode {
    uint8_t tag = 0;
    // A node with no action leading to it has via_action FF FF FF FF, since 0 is a valid action
    // index.
    uint32_t id = 0, parent = 0, via_action = 0;
    // chance
    std::string from_street, to_street;
    // Card text first, then the text naming the child: a section name such as "s2", or a node id
    // written in decimal.
    std::vector<std::pair<std::string, std::string>> entries;
    // decision
    int32_t pot = 0;
    uint8_t to_act = 0, street = 0;
    std::vector<uint32_t> available;
    // The two indices point into the GroupTables of the section's group and mean nothing with
    // another group's tables.
    uint32_t strategy_index = 0, card_index = 0, combo_count = 0;
    std::string freqs;
};

// Weights and equities are held for the whole section, one byte per combo, while matrices and
// cards live in the group tables.
struct PackedSection {
    uint32_t chance_id = 0;
    // 1 for a turn section and 0 for a river section.
    uint8_t kind = 0;
    std::string label1, label2;
    std::vector<PackedNode> nodes;
    std::string weights, equities;
};

inline PackedSection parse_packed_section(std::string_view bytes) {
    Cursor c{bytes};
    PackedSection s;
    s.chance_id = uint32_t(c.le(4));
    s.kind = uint8_t(c.le(1));
    s.label1 = c.text8();
    s.label2 = c.text8();
    const uint64_t n = c.le(4);
    for (uint64_t i = 0; i < n && !c.bad; ++i) {
        PackedNode node;
        node.tag = uint8_t(c.le(1));
        node.id = uint32_t(c.le(4));
        node.parent = uint32_t(c.le(4));
        node.via_action = uint32_t(c.le(4));
        if (node.tag == 1) {
            EXPECT_EQ(c.le(1), 0u);  // reserved
            node.from_street = c.text8();
            node.to_street = c.text8();
            const uint64_t k = c.le(2);
            for (uint64_t j = 0; j < k && !c.bad; ++j) {
                // Read in a statement of its own: as two arguments of one call, the order of the
                // two reads would be unspecified and card and name could swap.
                std::string key = c.text8();
                node.entries.emplace_back(std::move(key), c.text8());
            }
        } else {
            EXPECT_EQ(node.tag, 0u);
            node.pot = int32_t(uint32_t(c.le(4)));
            node.to_act = uint8_t(c.le(1));
            node.street = uint8_t(c.le(1));
            const uint64_t n8 = c.le(1), n16 = c.le(2);
            // The action count is written twice, and the one-byte form is the low byte of the
            // two-byte form: 300 actions give 44 and 300. The loop and freqs use the wider one.
            EXPECT_EQ(n8, n16 & 0xFF);
            for (uint64_t j = 0; j < n16 && !c.bad; ++j) node.available.push_back(uint32_t(c.le(4)));
            node.strategy_index = uint32_t(c.le(4));
            node.card_index = uint32_t(c.le(4));
            node.combo_count = uint32_t(c.le(4));
            node.freqs = c.bytes(size_t(n16));
        }
        s.nodes.push_back(std::move(node));
    }
    // One length serves both runs, so it is written once and the equities follow the weights
    // directly.
    const uint64_t wl = c.le(4);
    s.weights = c.bytes(size_t(wl));
    s.equities = c.bytes(size_t(wl));
    EXPECT_TRUE(c.done()) << "packed section has trailing bytes";
    return s;
}

struct GroupTables {
    // For a strategy the bytes are a matrix of combos times actions; for cards they are two card
    // codes per combo.
    struct Entry {
        uint32_t combos = 0;
        uint8_t actions = 0;  // strategy entries only
        std::string bytes;
    };
    std::vector<Entry> strategy, cards;
};

inline GroupTables parse_group(std::string_view bytes) {
    Cursor c{bytes};
    GroupTables g;
    const uint64_t ns = c.le(4);
    for (uint64_t i = 0; i < ns && !c.bad; ++i) {
        GroupTables::Entry e;
        e.combos = uint32_t(c.le(4));
        e.actions = uint8_t(c.le(1));
        // Three combos with two actions take 6 bytes. The product is formed in size_t so that a
        // large combo count isn't cut to 32 bits.
        e.bytes = c.bytes(size_t(e.combos) * e.actions);
        g.strategy.push_back(std::move(e));
    }
    const uint64_t nc = c.le(4);
    for (uint64_t i = 0; i < nc && !c.bad; ++i) {
        GroupTables::Entry e;
        e.combos = uint32_t(c.le(4));
        e.bytes = c.bytes(size_t(e.combos) * 2);
        g.cards.push_back(std::move(e));
    }
    EXPECT_TRUE(c.done()) << "group frame has trailing bytes";
    return g;
}

// A whole companion file, opened the way the viewer opens it: header, index, manifest.
struct CompanionView {
    std::string bytes;
    uint64_t index_offset = 0;
    Json index, manifest;

    static CompanionView open(const std::filesystem::path& path) {
        CompanionView v;
        v.bytes = read_file(path).value();
        Cursor c{v.bytes};
        // The header is 16 bytes: four of magic, four of version and eight for the index offset.
        EXPECT_EQ(c.bytes(4), "NRXV");
        EXPECT_EQ(c.le(4), 2u);
        v.index_offset = c.le(8);
        // The header gives no length for the index. It runs from its offset to the end of the
        // file, so the offset must lie before that end.
        if (c.bad || v.index_offset >= v.bytes.size()) {
            ADD_FAILURE() << "bad header";
            return v;
        }
        v.index = cbor_json(decompress_frame(v.bytes, v.index_offset, v.bytes.size() - v.index_offset));
        // The manifest's place is known only from the index, so the index has to be decoded first.
        const auto& m = v.index["sections"]["manifest"];
        v.manifest = cbor_json(decompress_frame(v.bytes, m["offset"], m["length"]));
        return v;
    }
    std::string frame(const Json& location) const {
        return decompress_frame(bytes, location["offset"].get<uint64_t>(), location["length"].get<uint64_t>());
    }
    // The section named `name` and the group tables it refers to.
    std::pair<PackedSection, GroupTables> section(const std::string& name) const {
        // The name must be in the index, because the const lookup of nlohmann's json doesn't add a
        // missing key and requires it to exist.
        const Json& e = index["sections"]["rivers"][name];
        const size_t g = e["g"].get<size_t>();
        EXPECT_LT(g, index["groups"].size());
        // Decompresses and parses both frames on each call and keeps nothing, so two calls for one
        // group give separate but equal tables.
        return {parse_packed_section(frame(e)), parse_group(frame(index["groups"][g]))};
    }
};

}  // namespace norvik::testing
