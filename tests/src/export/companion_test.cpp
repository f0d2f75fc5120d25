// The companion file (.norvik): the byte tables of its records, the container's groups and
// index, and whole files of the small synthetic spot read back by an independent reader
// (companion_reader.h): goldens of every decompressed frame, the index followed to every
// runout, dictionary sharing, order independence of the river jobs, dropped sections and
// failures that leave nothing behind.
#include "src/export/cbor.h"
#include "src/export/companion_export.h"
#include "src/export/export_entry.h"
#include "src/solution_io/rebuild.h"

#include "common/fs.h"
#include "common/log.h"
#include "tests/src/export/temp_folders.h"
#include "tests/src/export/companion_reader.h"
#include "tests/src/export/export_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace norvik;
using norvik::testing::card_of;
using norvik::testing::fake_config;
using norvik::testing::fake_metadata;
using norvik::testing::CompanionView;
using norvik::testing::FakeSpot;
using norvik::testing::Json;

namespace {

using norvik::testing::log_text;
using norvik::testing::temp_dir;
using norvik::testing::temp_root;

// Upper-case pairs with single spaces between them and none at the ends, the form that spaced()
// produces, so the two can be compared as text.
std::string hex(std::span<const uint8_t> b) {
    std::string s;
    for (uint8_t x : b) s += fmt::format("{}{:02X}", s.empty() ? "" : " ", x);
    return s;
}
std::string hex(std::string_view b) { return hex({reinterpret_cast<const uint8_t*>(b.data()), b.size()}); }
// "01 | 05 00" as the layouts are written out: separators dropped.
std::string spaced(std::string_view text) {
    // Dropping the bar leaves two spaces in a row, which the second loop folds into one: "01 | 05
    // 00" becomes "01  05 00" and then "01 05 00".
    std::string s;
    for (char c : text)
        if (c != '|') s += c;
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == ' ' && (out.empty() || out.back() == ' '))) out += s[i];
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

const std::array<gto::Card, 3> kFlop{card_of("Ks"), card_of("7d"), card_of("2c")};

// The plain runner, one job after another in index order. The order test takes its bytes as the
// reference for the other runners.
void sequential(size_t n, const std::function<void(size_t)>& job) {
    for (size_t i = 0; i < n; ++i) job(i);
}

// Config, flop and metadata are fixed here, so two exports through this helper can differ only by
// the spot, the target path or the runner.
Result<ExportStats> export_fake(const ExportSource& spot, const fs::path& file,
                                const RiverJobRunner& runner = sequential) {
    return write_companion_file(file, 3, spot, fake_config(), kFlop, fake_metadata(), runner);
}

// Set NORVIK_UPDATE_GOLDEN=1 to rewrite the golden texts (then review them by hand).
void expect_golden(const std::string& name, const std::string& text) {
    // In update mode the text is written first and then read back through the same path, so the
    // comparison below passes on what was just stored.
    const fs::path path = fs::path(NORVIK_TEST_DATA) / "export" / name;
    if (std::getenv("NORVIK_UPDATE_GOLDEN")) {
        ASSERT_TRUE(write_file_atomic(path, text).ok());
    }
    auto golden = read_file(path);
    ASSERT_TRUE(golden.ok()) << golden.error();
    EXPECT_EQ(text, *golden) << name;
}

// Counts whatever is in the folder, so a forgotten temporary file raises the number.
size_t entries_in(const fs::path& dir) { return size_t(std::distance(fs::directory_iterator(dir), {})); }

}  // namespace

TEST(CompanionRecords, QuantizeU8) {
    // The value is clamped to 0..1, multiplied by 255 and rounded: 0.5 gives 127.5 and so 128,
    // 0.25 gives 63.75 and so 64, 0.002 gives 0.51 and so 1. Infinity does not clamp like 1.5
    // does; it becomes 0, as NaN does.
    const std::pair<float, int> cases[] = {
        {0.5f, 128}, {1.0f, 255},  {1.5f, 255},  {0.002f, 1}, {0.001f, 0},  {-0.3f, 0}, {0.0f, 0},
        {0.25f, 64}, {0.75f, 191}, {std::numeric_limits<float>::quiet_NaN(), 0}, {INFINITY, 0}, {-INFINITY, 0},
    };
    // Cast to int so that a failure prints a number and not a character.
    for (auto [in, out] : cases) EXPECT_EQ(int(quantize_u8(in)), out) << in;
}

TEST(CompanionRecords, CborScalarsTakeTheirShortestForm) {
    struct Case {
        const char* name;
        std::function<void(CborWriter&)> write;
        const char* hex;
    };
    // F9, FA and FB introduce half, single and double floats. The narrowest one that keeps the
    // exact value is expected: 0.05 needs all eight bytes, while 0.05f widened to double fits in
    // four. 2^-24 is the smallest half subnormal, so 2^-25 moves up to single. For integers,
    // values up to 23 sit in the first byte, and -25 is stored as 24 behind the negative type,
    // giving 38 18.
    const Case cases[] = {
        {"0.5", [](CborWriter& w) { w.float64(0.5); }, "F9 38 00"},
        {"0.0", [](CborWriter& w) { w.float64(0.0); }, "F9 00 00"},
        {"-0.0", [](CborWriter& w) { w.float64(-0.0); }, "F9 80 00"},
        {"0.25", [](CborWriter& w) { w.float64(0.25); }, "F9 34 00"},
        {"250", [](CborWriter& w) { w.float64(250.0); }, "F9 5B D0"},
        {"65504", [](CborWriter& w) { w.float64(65504.0); }, "F9 7B FF"},
        {"2^-24 (half subnormal)", [](CborWriter& w) { w.float64(std::ldexp(1.0, -24)); }, "F9 00 01"},
        {"2^-25", [](CborWriter& w) { w.float64(std::ldexp(1.0, -25)); }, "FA 33 00 00 00"},
        {"(f64)0.05f", [](CborWriter& w) { w.float64(double(0.05f)); }, "FA 3D 4C CC CD"},
        {"0.05", [](CborWriter& w) { w.float64(0.05); }, "FB 3F A9 99 99 99 99 99 9A"},
        {"inf", [](CborWriter& w) { w.float64(INFINITY); }, "F9 7C 00"},
        {"NaN", [](CborWriter& w) { w.float64(std::nan("")); }, "F9 7E 00"},
        {"-1", [](CborWriter& w) { w.signed_integer(-1); }, "20"},
        {"-25", [](CborWriter& w) { w.signed_integer(-25); }, "38 18"},
        {"24", [](CborWriter& w) { w.signed_integer(24); }, "18 18"},
        {"23", [](CborWriter& w) { w.unsigned_integer(23); }, "17"},
        {"256", [](CborWriter& w) { w.unsigned_integer(256); }, "19 01 00"},
        {"65536", [](CborWriter& w) { w.unsigned_integer(65536); }, "1A 00 01 00 00"},
        {"2^32", [](CborWriter& w) { w.unsigned_integer(1ull << 32); }, "1B 00 00 00 01 00 00 00 00"},
        {"null", [](CborWriter& w) { w.null(); }, "F6"},
        {"text", [](CborWriter& w) { w.text("ab"); }, "62 61 62"},
    };
    for (const auto& c : cases) {
        Bytes out;
        CborWriter w(out);
        c.write(w);
        EXPECT_EQ(hex(out), c.hex) << c.name;
    }
    // libcbor reads the floats back to the same value.
    for (double v : {0.5, 0.25, double(0.05f), 0.05, 65504.0, std::ldexp(1.0, -24), -0.0}) {
        Bytes out;
        CborWriter(out).float64(v);
        const Json j = norvik::testing::cbor_json({reinterpret_cast<const char*>(out.data()), out.size()});
        // -0.0 compares equal to 0.0, so the sign of zero is covered by the hex table above and
        // not by this line.
        EXPECT_EQ(j.get<double>(), v);
    }
}

TEST(CompanionRecords, CardCodesUseSuitsHDCS) {
    // The code is rank times 4 plus suit, with 2 as rank 0 and h, d, c, s as 0 to 3: Tc is 8 * 4 +
    // 2 = 34 and 9s is 7 * 4 + 3 = 31. An unknown rank gives 0 for the whole card, as "ah" shows,
    // while an unknown suit counts as h, so "Ax" is 48.
    const std::pair<const char*, int> cases[] = {
        {"Ah", 48}, {"As", 51}, {"Tc", 34}, {"Kd", 45}, {"2c", 2}, {"2h", 0},
        {"ah", 0},  {"Ax", 48}, {"", 0},    {"9s", 31},
    };
    for (auto [text, code] : cases) EXPECT_EQ(int(companion_card_code(text)), code) << text;

    // Cards read from combo texts: short or non-ASCII texts read as 2h 2h.
    struct Combo {
        const char* c;
        const char* cards;
    };
    // The last text is four bytes long, the length of a real combo, so a length check alone would
    // let it through. AhKd gives 48 and 45, which is 30 2D.
    const Combo combos[] = {{"AhKd", "30 2D"}, {"AsAh", "33 30"}, {"Ah", "00 00"}, {"\xc3\xa9\xc3\xa9", "00 00"}};
    for (const auto& c : combos) {
        ExportNode n;
        ExportNode::Decision d;
        d.available = {0};
        d.combos["x"] = {ComboEntry{c.c, {1.0f}, 0.5f, 0.5f}};
        n.body = d;
        // The result runs parallel to the nodes given, so blobs[0] belongs to n.
        const auto blobs = build_decision_blobs(std::span<const ExportNode>(&n, 1));
        EXPECT_EQ(hex(blobs[0]->cards), c.cards) << c.c;
    }
}

TEST(CompanionRecords, ChanceNodeExamples) {
    ExportNode n;
    n.id = 5;
    n.parent = 2;
    // Only a child card and its node id are given. via_action stays unset, which the two encodings
    // show in different ways below.
    n.body = ExportNode::Chance{"turn", "river", {{"2c", 7}}};
    Bytes cbor;
    encode_node_cbor(n, cbor);
    const Bytes expected = [] {
        // A7 opens a map of seven pairs: id, parent, via_action, type, from_street, to_street and
        // children.
        Bytes b{0xA7};
        auto text = [&](std::string_view t) {
            // A single length byte of 0x60 plus the size is right only for texts of up to 23
            // bytes, which holds for the ones used here.
            b.push_back(uint8_t(0x60 + t.size()));
            b.insert(b.end(), t.begin(), t.end());
        };
        text("id");
        b.push_back(0x05);
        text("parent");
        b.push_back(0x02);
        text("via_action");
        // The unset via_action is null in CBOR; the packed form writes FF FF FF FF for it.
        b.push_back(0xF6);
        text("type");
        text("chance");
        text("from_street");
        text("turn");
        text("to_street");
        text("river");
        text("children");
        b.push_back(0xA1);
        text("2c");
        b.push_back(0x07);
        return b;
    }();
    EXPECT_EQ(hex(cbor), hex(expected));
    const Json j = norvik::testing::cbor_json({reinterpret_cast<const char*>(cbor.data()), cbor.size()});
    EXPECT_EQ(j.dump(), R"({"id":5,"parent":2,"via_action":null,"type":"chance","from_street":"turn",)"
                        R"("to_street":"river","children":{"2c":7}})");

    GroupDictionary dict;
    // Blobs run parallel to the nodes, and a chance node's slot stays empty.
    const std::vector<std::optional<DecisionBlobs>> blobs(1);
    const Bytes section = encode_packed_section(dict, 9, 0, "Kh", "", std::span<const ExportNode>(&n, 1), blobs);
    // chance id, kind, "Kh", "", one node | the entry | no weights.
    const std::string head = "09 00 00 00 00 02 4B 68 00 01 00 00 00";
    // In order: tag, id, parent, via_action, the reserved byte, both street names, the number of
    // children, then the card and its target. The target is text, so child id 7 is written as 01
    // 37, a length of one and the character 7.
    const std::string entry = spaced("01 | 05 00 00 00 | 02 00 00 00 | FF FF FF FF | 00 | 04 74 75 72 6E | "
                                     "05 72 69 76 65 72 | 01 00 | 02 32 63 | 01 37");
    // The closing zeros are the weight count. With no combos, neither weights nor equities follow.
    EXPECT_EQ(hex(section), head + " " + entry + " 00 00 00 00");

    // No children: an empty map, and a count of 0.
    n.body = ExportNode::Chance{"turn", "river", {}};
    cbor.clear();
    encode_node_cbor(n, cbor);
    // "children" is the last key, so the empty map, A0, is the last byte.
    EXPECT_EQ(cbor.back(), 0xA0);
    EXPECT_EQ(hex(encode_packed_section(dict, 9, 0, "Kh", "", std::span<const ExportNode>(&n, 1), blobs)),
              head + " " + spaced("01 | 05 00 00 00 | 02 00 00 00 | FF FF FF FF | 00 | 04 74 75 72 6E | "
                                  "05 72 69 76 65 72 | 00 00") +
                  " 00 00 00 00");
}

TEST(CompanionRecords, DecisionEntryExample) {
    ExportNode n;
    n.id = 3;
    n.parent = 1;
    n.via_action = 4;
    ExportNode::Decision d;
    d.street = "river";
    d.to_act = "IP";
    d.pot = 10;
    d.available = {6, 7};
    d.freqs = {0.25f, 0.75f};
    d.combos["AA"] = {ComboEntry{"AsAh", {0.5f, 0.5f}, 1.0f, 0.5f}};
    // KsKd has one probability for two actions, to show how a short row is filled.
    d.combos["KK"] = {ComboEntry{"KsKd", {1.0f}, 0.5f, 0.0f}, ComboEntry{"KhKc", {0.0f, 1.0f}, 0.25f, 1.0f}};
    n.body = d;
    const auto blobs = build_decision_blobs(std::span<const ExportNode>(&n, 1));
    ASSERT_TRUE(blobs[0]);
    // One row per combo and one byte per action: 80 80 for AsAh, FF 00 for KsKd and 00 FF for
    // KhKc. The combos of AA come before those of KK.
    EXPECT_EQ(hex(blobs[0]->strategy), "80 80 FF 00 00 FF");  // the short p gets 0 for its second action
    // Two codes per combo, in the same combo order as the matrix: As is 51 or 33, Ah is 48 or 30,
    // and KsKd follows as 2F 2D.
    EXPECT_EQ(hex(blobs[0]->cards), "33 30 2F 2D 2C 2E");
    // One byte per combo in that order again: 1.0, 0.5 and 0.25 become FF, 80 and 40.
    EXPECT_EQ(hex(blobs[0]->weights), "FF 80 40");
    EXPECT_EQ(hex(blobs[0]->equities), "80 00 FF");
    // Indices 0 and 2: the card table already holds two other card lists.
    GroupDictionary dict;
    // A new entry's index is the table's size at that moment, so two fillers push the real card
    // list to index 2. The ids below hold the matching keys, and neither key equals the real list.
    dict.card_table = {Bytes{1}, Bytes{2}};
    dict.card_ids = {{"x", 0}, {"y", 1}};
    // Encoding a section also adds its matrices and card lists to the dictionary, so the group
    // blob checked further down has to be built after it.
    const Bytes section = encode_packed_section(dict, 1, 0, "Kh", "Qd", std::span<const ExportNode>(&n, 1), blobs);
    // After tag, id, parent and via_action come the pot of 10, to_act 01 for IP and street 03 for
    // the river. The action count follows as 02 and again as 02 00, then actions 6 and 7, strategy
    // index 0, card index 2, three combos and the frequencies 0.25 and 0.75 as 40 BF.
    const std::string entry = spaced("00 | 03 00 00 00 | 01 00 00 00 | 04 00 00 00 | 0A 00 00 00 | 01 | 03 | 02 | "
                                     "02 00 | 06 00 00 00 07 00 00 00 | 00 00 00 00 | 02 00 00 00 | 03 00 00 00 | "
                                     "40 BF");
    // The section ends with the combo count 3, then three weights and three equities.
    EXPECT_EQ(hex(section), "01 00 00 00 00 02 4B 68 02 51 64 01 00 00 00 " + entry +
                                " 03 00 00 00 FF 80 40 80 00 FF");
    // Table entries already hold their own combo and action counts and are copied out as they are,
    // which is why the fillers appear as a bare 01 and 02. The first part is one strategy of 3
    // combos and 2 actions; the second is three card entries.
    EXPECT_EQ(hex(encode_group_blob(dict)),
              "01 00 00 00 03 00 00 00 02 80 80 FF 00 00 FF 03 00 00 00 01 02 03 00 00 00 33 30 2F 2D 2C 2E");

    // The CBOR form carries quantised integers, never floats.
    d.strategy["AA"] = {0.5f, 0.5f};
    // The node holds a copy of the decision, so a change to d reaches it only through a new
    // assignment.
    n.body = d;
    Bytes cbor;
    encode_node_cbor(n, cbor);
    // via_card is written as null although nothing set it, so the key is present in decision nodes
    // either way. KsKd keeps its single probability here, since only the packed matrix pads short
    // rows.
    EXPECT_EQ(norvik::testing::cbor_json({reinterpret_cast<const char*>(cbor.data()), cbor.size()}).dump(),
              R"({"id":3,"parent":1,"via_action":4,"via_card":null,"type":"decision","street":"river","to_act":"IP",)"
              R"("pot":10,"available":[6,7],"strategy":{"AA":[128,128]},"combos":{"AA":[{"c":"AsAh","w":255,)"
              R"("p":[128,128],"eq":128}],"KK":[{"c":"KsKd","w":128,"p":[255],"eq":0},{"c":"KhKc","w":64,"p":[0,255],)"
              R"("eq":255}]},"freqs":[64,191]})");

    // A decision node without blobs is an internal fault.
    const std::vector<std::optional<DecisionBlobs>> none(1);
    EXPECT_THROW((void)encode_packed_section(dict, 1, 0, "", "", std::span<const ExportNode>(&n, 1), none), Panic);
}

TEST(CompanionRecords, LabelsAreCutAt255Bytes) {
    const std::string long_label(300, 'x');
    GroupDictionary dict;
    // Label lengths are stored in one byte, which makes 255 the longest that fits. One label is
    // over that limit and the other exactly on it, so a cut that is off by one would show in
    // either.
    const Bytes b = encode_packed_section(dict, 0, 1, long_label, std::string(255, 'y'), {}, {});
    const auto s = norvik::testing::parse_packed_section({reinterpret_cast<const char*>(b.data()), b.size()});
    EXPECT_EQ(s.label1, std::string(255, 'x'));
    EXPECT_EQ(s.label2, std::string(255, 'y'));
    // Four bytes of chance id and one of kind come first, so byte 5 is the length of the first
    // label.
    EXPECT_EQ(b[5], 0xFF);
}

TEST(CompanionRecords, DictionaryEntriesAreSharedWithinAGroup) {
    // An empty combo text builds a decision without combos. It still needs table entries: an empty
    // matrix and an empty card list.
    auto node = [](uint32_t id, std::vector<float> p, const char* combo) {
        ExportNode n;
        n.id = id;
        ExportNode::Decision d;
        d.available = {0, 1};
        if (*combo) d.combos["x"] = {ComboEntry{combo, std::move(p), 1.0f, 0.0f}};
        n.body = d;
        return n;
    };
    const std::vector<ExportNode> nodes{node(0, {1.0f, 0.0f}, "AhKd"), node(1, {1.0f, 0.0f}, "AhKd"),
                                        node(2, {0.0f, 1.0f}, "AhKd"), node(3, {}, "")};
    GroupDictionary dict;
    const Bytes a = encode_section_with_blobs(dict, 0, "Ah", nodes);
    const Bytes b = encode_section_with_blobs(dict, 0, "3d", nodes);  // same group: nothing new
    EXPECT_EQ(dict.strategy_table.size(), 3u);  // [FF 00], [00 FF], and the empty matrix
    // The list for AhKd, shared by three nodes, and the empty list of the node without combos.
    EXPECT_EQ(dict.card_table.size(), 2u);
    const auto s = norvik::testing::parse_packed_section({reinterpret_cast<const char*>(b.data()), b.size()});
    // Must stop the test on failure, because the lines below index the four nodes directly.
    ASSERT_EQ(s.nodes.size(), 4u);
    EXPECT_EQ(s.nodes[0].strategy_index, 0u);
    EXPECT_EQ(s.nodes[1].strategy_index, 0u);
    // Indices follow first appearance: nodes 0 and 1 share FF 00 at 0, node 2 brings 00 FF at 1,
    // and node 3 the empty matrix at 2.
    EXPECT_EQ(s.nodes[2].strategy_index, 1u);
    EXPECT_EQ(s.nodes[2].card_index, 0u);
    EXPECT_EQ(s.nodes[3].strategy_index, 2u);
    EXPECT_EQ(s.nodes[3].card_index, 1u);
    EXPECT_EQ(s.nodes[3].combo_count, 0u);
    GroupDictionary next;  // a later group starts over at index 0
    // Starts at node 2, whose matrix had index 1 in the first group and gets 0 here. An index is
    // therefore meaningful only together with its own group's tables.
    const Bytes c = encode_section_with_blobs(next, 0, "Ah", std::span<const ExportNode>(nodes).subspan(2));
    const auto t = norvik::testing::parse_packed_section({reinterpret_cast<const char*>(c.data()), c.size()});
    EXPECT_EQ(t.nodes[0].strategy_index, 0u);
    // A section refers to the tables by indices of fixed width, so its size is the same whether
    // its entries were new to the dictionary or already there. Both labels are two bytes long.
    EXPECT_EQ(a.size(), b.size());
}

TEST(CompanionContainer, GroupsHoldAHundredSectionsAndTheIndexSortsByName) {
    struct Case {
        size_t sections;
        size_t groups_when_queued;  // before the final flush
        std::vector<size_t> per_group;
    };
    // A group is written out as soon as it holds 100 sections, so 100 gives one group before the
    // final flush. 101 also shows one group at that point, with the last section still pending,
    // and a single section shows none.
    const Case cases[] = {{100, 1, {100}}, {101, 1, {100, 1}}, {1, 0, {1}}, {0, 0, {}}};
    for (const auto& c : cases) {
        const fs::path file = temp_dir("groups") / "g.bin";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Frames begin behind the 16-byte header. This test writes no header itself, so it moves
        // the position there by hand before the writer starts.
        ASSERT_EQ(::lseek(fd, 16, SEEK_SET), 16);
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        // The writer uses the descriptor and the compression context made here; the test releases
        // both once the last frame is written.
        CompanionWriter w(fd, cctx);
        // The content is the section's number in one byte, which fits because the highest number
        // is 100. The loop at the end uses it to tell the frames apart.
        for (size_t i = 0; i < c.sections; ++i) w.queue_section(fmt::format("s{}", i), Bytes{uint8_t(i)});
        EXPECT_EQ(w.groups().size(), c.groups_when_queued) << c.sections;
        w.flush_group();
        w.flush_group();  // nothing pending: no empty group
        // Stops on a wrong count, since the loop below uses group numbers as indices into a vector
        // of this size.
        ASSERT_EQ(w.groups().size(), c.per_group.size()) << c.sections;
        std::vector<size_t> per_group(c.per_group.size());
        for (const auto& [name, s] : w.sections()) ++per_group[s.group];
        EXPECT_EQ(per_group, c.per_group);
        w.write_manifest_section(fake_metadata(), {});
        // Taken between the manifest and the index, because this is where the index frame begins;
        // it runs from here to the end of the file.
        const uint64_t index_at = w.next_offset();
        w.write_index_section(fake_metadata());
        // A write error is kept by the writer, so one check after the last write covers the group,
        // section, manifest and index frames together.
        ASSERT_FALSE(w.first_error());
        ZSTD_freeCCtx(cctx);
        ::close(fd);

        const std::string bytes = read_file(file).value();
        const Json index = norvik::testing::cbor_json(
            norvik::testing::decompress_frame(bytes, index_at, bytes.size() - index_at));
        EXPECT_EQ(index["format_version"], 2);
        EXPECT_EQ(index["precision"], "u8");
        EXPECT_EQ(index["group_size"], 100);
        EXPECT_EQ(index["groups"].size(), c.per_group.size());
        std::vector<std::string> names;
        for (const auto& [name, e] : index["sections"]["rivers"].items()) names.push_back(name);
        // The order is that of the text and not of the numbers: s1, s10, s100, s11 and so on, with
        // s2 after them.
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << c.sections;
        // Skips the cases too small to hold a section named s10.
        if (c.sections > 10) {
            auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
            EXPECT_LT(at("s10"), at("s2"));
            EXPECT_LT(at("s1"), at("s10"));
        }
        // Each section's frame is the bytes it was queued with, in its group's run of frames.
        for (const auto& [name, e] : index["sections"]["rivers"].items()) {
            const std::string frame = norvik::testing::decompress_frame(bytes, e["offset"], e["length"]);
            // The name without its "s" is the number, which is also the one byte the section was
            // queued with.
            EXPECT_EQ(frame, std::string(1, char(std::stoi(name.substr(1))))) << name;
            // The group's table frame comes first in the file and its sections after it.
            EXPECT_GT(e["offset"].get<uint64_t>(), index["groups"][e["g"].get<size_t>()]["offset"].get<uint64_t>());
        }
    }
}

// The synthetic spot served with no turn cards at all.
class NoTurnSpot final : public ExportSource {
public:
    Result<gto::NodeView> view(std::span<const gto::ActionEdge> line, const gto::NavBoard& board,
                               int32_t pot) const override {
        return spot.view(line, board, pot);
    }
    // Without cards, no turn chance has a child, and so no section is started below it.
    std::vector<gto::Card> runout(std::span<const gto::ActionEdge>, const gto::NavBoard&, size_t) const override {
        return {};
    }
    FakeSpot spot;
};

TEST(CompanionFile, TreeWithoutTurnChancesHasNoSections) {
    const fs::path file = temp_dir("noturn") / "spot.norvik";
    NoTurnSpot spot;
    auto stats = export_fake(spot, file);
    ASSERT_TRUE(stats.ok()) << stats.error();
    // With turn cards the same tree has 5 manifest nodes. The two turn chances are missing here,
    // so a chance with no cards leaves no node behind, not even an empty one.
    EXPECT_EQ(stats->manifest_nodes, 3u);
    EXPECT_EQ(stats->river_trees, 0u);
    const auto v = CompanionView::open(file);
    EXPECT_EQ(v.index["groups"], Json::array());
    EXPECT_EQ(v.index["sections"]["rivers"], Json::object());
    // Header, manifest frame, index frame: nothing else.
    EXPECT_EQ(v.index["sections"]["manifest"]["offset"], 16);
    // The manifest starts right behind the header and ends where the index begins, which leaves no
    // room for a group frame.
    EXPECT_EQ(16 + v.index["sections"]["manifest"]["length"].get<uint64_t>(), v.index_offset);
    EXPECT_EQ(v.manifest["nodes"].size(), 3u);
}

namespace {

// Every frame of a companion file in file order, named, with its decompressed bytes; the
// frames must tile the file from byte 16 to its end.
std::vector<std::pair<std::string, std::string>> frames_in_order(const CompanionView& v) {
    // Keyed by offset, so walking the map gives file order, whatever order the index lists the
    // frames in.
    std::map<uint64_t, std::pair<std::string, Json>> by_offset;
    for (size_t g = 0; g < v.index["groups"].size(); ++g)
        by_offset[v.index["groups"][g]["offset"]] = {fmt::format("group {}", g), v.index["groups"][g]};
    for (const auto& [name, e] : v.index["sections"]["rivers"].items()) by_offset[e["offset"]] = {"section " + name, e};
    by_offset[v.index["sections"]["manifest"]["offset"]] = {"manifest", v.index["sections"]["manifest"]};
    // The position where the next frame has to start. Each step adds the frame's length, so both a
    // gap and an overlap fail at the next frame.
    uint64_t at = 16;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [offset, named] : by_offset) {
        EXPECT_EQ(offset, at) << named.first << " does not follow the previous frame";
        at = offset + named.second["length"].get<uint64_t>();
        out.emplace_back(named.first, v.frame(named.second));
    }
    // The last listed frame must end exactly where the index begins. The index doesn't list
    // itself, so it is added separately below.
    EXPECT_EQ(at, v.index_offset);
    out.emplace_back("index", norvik::testing::decompress_frame(v.bytes, v.index_offset, v.bytes.size() - v.index_offset));
    return out;
}

// Follows every chance_external reference from the manifest down to the river sections and
// checks what each section says about itself; returns the sections reached, by name.
std::map<std::string, int> follow_references(const CompanionView& v) {
    // Counts references and not just names, so the caller can compare with a map of ones and catch
    // a section that is referenced twice.
    std::map<std::string, int> reached;
    // Action numbers in the manifest and in the sections all refer to the one list in the
    // manifest, so this is the bound for both.
    const size_t n_actions = v.manifest["actions"].size();
    for (const auto& node : v.manifest["nodes"]) {
        if (node["type"] == "decision") {
            for (const auto& a : node["available"]) EXPECT_LT(a.get<size_t>(), n_actions);
        }
        if (node["type"] != "chance_external") continue;
        EXPECT_EQ(node["from_street"], "flop");
        for (const auto& [turn, name] : node["external_refs"].items()) {
            ++reached[name];
            const auto [section, group] = v.section(name);
            EXPECT_EQ(section.kind, 1);
            EXPECT_EQ(section.label1, turn);
            EXPECT_EQ(section.label2, "");
            // Ties the section back to the manifest node that referred to it.
            EXPECT_EQ(section.chance_id, node["id"]);
            // Decision nodes hold only their combo count. Added up over the section, the counts
            // must equal the length of the shared weights run.
            size_t weights = 0;
            for (const auto& pn : section.nodes) {
                if (pn.tag == 0) {
                    // In packed nodes the turn is street 2 and the river street 3.
                    EXPECT_EQ(pn.street, 2) << name;
                    EXPECT_LT(pn.strategy_index, group.strategy.size());
                    EXPECT_LT(pn.card_index, group.cards.size());
                    weights += pn.combo_count;
                    // What follows in the loop is for the river chance, the only kind of node with
                    // entries to follow.
                    continue;
                }
                EXPECT_EQ(pn.from_street, "turn");
                for (const auto& [river, river_name] : pn.entries) {
                    ++reached[river_name];
                    const auto [rs, rg] = v.section(river_name);
                    EXPECT_EQ(rs.kind, 0);
                    EXPECT_EQ(rs.label1, turn);
                    EXPECT_EQ(rs.label2, river);
                    // A river section names the chance node inside its turn section, not the one
                    // in the manifest.
                    EXPECT_EQ(rs.chance_id, pn.id);
                    size_t rw = 0;
                    for (const auto& rn : rs.nodes) {
                        // All cards are out by the river, so nothing but decision nodes may appear
                        // in such a section.
                        EXPECT_EQ(rn.tag, 0) << river_name;
                        EXPECT_EQ(rn.street, 3);
                        // The lines below index the tables with these numbers, so a bad one is
                        // reported and the node skipped. In the turn loop a plain expectation is
                        // enough, because nothing is looked up there.
                        if (rn.strategy_index >= rg.strategy.size() || rn.card_index >= rg.cards.size()) {
                            ADD_FAILURE() << river_name << ": dictionary index out of range";
                            continue;
                        }
                        // The combo count stands in the node, in the strategy entry and in the
                        // card entry, and the three must agree for rows, cards and weights to line
                        // up.
                        EXPECT_EQ(rg.strategy[rn.strategy_index].combos, rn.combo_count);
                        EXPECT_EQ(rg.strategy[rn.strategy_index].actions, rn.available.size());
                        EXPECT_EQ(rg.cards[rn.card_index].combos, rn.combo_count);
                        for (uint32_t a : rn.available) EXPECT_LT(a, n_actions);
                        rw += rn.combo_count;
                    }
                    // Checked only after the loop: a node skipped for a bad index adds nothing to
                    // the sum, so this can then fail as well.
                    EXPECT_EQ(rs.weights.size(), rw);
                }
            }
            EXPECT_EQ(section.weights.size(), weights);
        }
    }
    return reached;
}

}  // namespace

TEST(CompanionFile, SyntheticSpotReadsBackThroughItsIndex) {
    const fs::path dir = temp_dir("golden");
    const fs::path file = dir / "spot.norvik";
    FakeSpot spot;
    auto stats = export_fake(spot, file);
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(stats->path, file);
    // Root, IP after the check, IP facing the bet, and one turn chance per line.
    EXPECT_EQ(stats->manifest_nodes, 5u);
    // 4 turn sections of 3 nodes (two turn nodes and the river chance), 8 river sections of 2.
    EXPECT_EQ(stats->river_trees, 12u);
    // 4 * 3 + 8 * 2 = 28, so turn sections count here too.
    EXPECT_EQ(stats->river_nodes, 28u);
    EXPECT_EQ(entries_in(dir), 1u);  // no temporary file is left
    EXPECT_TRUE(is_complete_companion_file(file));

    const auto v = CompanionView::open(file);
    EXPECT_EQ(v.manifest["version"], 2);
    EXPECT_EQ(v.manifest["kind"], "manifest");
    EXPECT_EQ(v.manifest["metadata"], v.index["meta"]);
    // The rate is a float widened to double. Comparing with 0.05 would fail, because the two
    // differ after about eight digits.
    EXPECT_EQ(v.manifest["metadata"]["rake_rate"].get<double>(), double(0.05f));
    EXPECT_EQ(v.manifest["metadata"]["board"], Json::array({"Ks", "7d", "2c"}));
    EXPECT_EQ(v.index["groups"].size(), 1u);
    EXPECT_EQ(v.index["sections"]["rivers"].size(), 12u);

    // Depth-first numbering: a turn section before its river sections.
    const auto reached = follow_references(v);
    std::map<std::string, int> all;
    for (const auto& [name, e] : v.index["sections"]["rivers"].items()) all[name] = 1;
    EXPECT_EQ(reached, all);  // every section referenced exactly once: no orphans
    // Numbering is depth first, so the root is 0, IP after the check is 1, and the turn chance
    // below it is 2.
    const auto& chance = v.manifest["nodes"][2];
    // References are listed by card text, 3d before Ah, although Ah was walked first and got s0.
    // The section names s1 and s2 belong to its rivers, which makes 3d s3.
    EXPECT_EQ(chance["external_refs"], Json({{"3d", "s3"}, {"Ah", "s0"}}));
    const auto [s0, g0] = v.section("s0");
    // The river chance is the last node of the turn section. Its entries are sorted by card text
    // as well: 4h comes first but was numbered after 9c.
    EXPECT_EQ(s0.nodes.back().entries, (std::vector<std::pair<std::string, std::string>>{{"4h", "s2"}, {"9c", "s1"}}));

    // The river runouts of one chance node have identical matrices and cards here: one
    // dictionary entry serves them all.
    const auto [r1, g] = v.section("s1");
    const auto [r2, g2] = v.section("s2");
    ASSERT_EQ(r1.nodes.size(), 2u);
    ASSERT_EQ(r2.nodes.size(), 2u);
    // Equal indices mean shared entries only because both sections are in the same group; this
    // file has just one.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r1.nodes[i].strategy_index, r2.nodes[i].strategy_index);
        EXPECT_EQ(r1.nodes[i].card_index, r2.nodes[i].card_index);
    }
    // Of the 28 nodes, 4 are river chances, which leaves 24 decisions. Without sharing they would
    // need 24 matrices and 24 card lists, 48 entries, so fewer than that proves reuse.
    EXPECT_LT(g.strategy.size() + g.cards.size(), 2 * size_t(28 - 4));
    EXPECT_EQ(g.cards[r1.nodes[0].card_index].bytes, "\x33\x30\x2c\x28");  // AsAh KhQh: OOP once the turn came
    EXPECT_EQ(r1.nodes[0].pot, 1000);
    const auto [r7, g7] = v.section("s7");
    // s6 is the Ah turn section after the bet and call, and s7 its first river, 9c. The larger pot
    // shows that the bet line was carried down to the section.
    EXPECT_EQ(r7.nodes[0].pot, 2000);
    EXPECT_EQ(r7.label1 + r7.label2, "Ah9c");

    // Two lines per frame, its name and its bytes. Decompressed bytes are compared, so another
    // zstd version that compresses differently doesn't change the golden text.
    std::string golden;
    for (const auto& [name, bytes] : frames_in_order(v)) golden += name + "\n" + hex(bytes) + "\n";
    expect_golden("companion_frames.txt", golden);

    // The same export again replaces the file with identical bytes.
    ASSERT_TRUE(export_fake(spot, file).ok());
    // Equal bytes also mean that nothing in the file depends on the time of the export or on the
    // run.
    EXPECT_EQ(read_file(file).value(), v.bytes);
}

TEST(CompanionFile, RiverJobCompletionOrderDoesNotChangeTheBytes) {
    const fs::path dir = temp_dir("order");
    FakeSpot spot;
    spot.turn_bet = true;
    ASSERT_TRUE(export_fake(spot, dir / "seq.norvik").ok());
    const std::string expected = read_file(dir / "seq.norvik").value();
    // A fixed seed, so the delays drawn are the same from run to run.
    std::mt19937 rng(7);
    const std::pair<const char*, RiverJobRunner> runners[] = {
        {"reversed",
         [](size_t n, const std::function<void(size_t)>& job) {
             // Tests before it decrements, so an unsigned index can count down to 0: for n = 3 it
             // visits 2, 1, 0, and for n = 0 nothing.
             for (size_t i = n; i-- > 0;) job(i);
         }},
        {"threads finishing in shuffled order",
         [&rng](size_t n, const std::function<void(size_t)>& job) {
             // The delays are drawn before the first thread starts, so the generator is used by
             // one thread only.
             std::vector<int> delay(n);
             for (auto& d : delay) d = int(rng() % 20);
             std::vector<std::thread> threads;
             for (size_t i = 0; i < n; ++i)
                 threads.emplace_back([&, i] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(delay[i]));
                     job(i);
                 });
             // A runner may return only when its jobs are done. The threads also refer to the
             // delays and to the job, which go out of use after the return.
             for (auto& t : threads) t.join();
         }},
        {"compute pool", run_on_compute_pool},
    };
    for (const auto& [name, runner] : runners) {
        // Thread timing differs between runs, so the parallel runners get several tries. The
        // target is replaced in each round.
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(export_fake(spot, dir / "par.norvik", runner).ok()) << name;
            EXPECT_EQ(read_file(dir / "par.norvik").value(), expected) << name;
        }
    }
}

TEST(CompanionFile, AFaultDropsOnlyItsSection) {
    log_text();  // the log is open before the exports write to it
    struct Case {
        const char* what;
        const char* line;
        const char* turn;
        const char* river;
        const char* log;
        const char* missing;                     // the section no index entry names
        size_t written;
        std::vector<const char*> unreferenced;  // written, but no chance node names them
        const char* chance_without;             // "<manifest chance id> <card>" left out
    };
    // Sections are numbered depth first, so the Ah turn section on the bet line is s6 and its
    // rivers are s7 and s8. A fault at its root comes before the rivers are queued, so 12 - 3 = 9
    // are written. A fault deeper in that turn section comes after they were queued: only s6 is
    // lost, 11 remain, and s7 and s8 stay in the file with nothing pointing to them.
    const Case cases[] = {
        {"the third turn section's root", "B50,C", "Ah", "",
         "[norvik] DROPPED turn section Ah: panic during walk. The exported file is INCOMPLETE for that runout.", "s6",
         9, {}, "4 Ah"},
        {"a turn section after its river sections were queued", "B50,C,B50", "Ah", "",
         "[norvik] DROPPED turn section Ah: panic during walk. The exported file is INCOMPLETE for that runout.", "s6",
         11, {"s7", "s8"}, "4 Ah"},
        {"a river section", "X,X,X,X,X", "3d", "4h",
         "[norvik] DROPPED river section 3d4h: panic during walk. The exported file is INCOMPLETE for that runout.", "s5",
         11, {}, nullptr},
    };
    for (const auto& c : cases) {
        const fs::path file = temp_dir("dropped") / "spot.norvik";
        FakeSpot spot;
        spot.turn_bet = true;
        // The fault is placed by line, turn card and river card together. An empty river places it
        // in the turn section itself.
        spot.panic_line = c.line;
        spot.panic_turn = c.turn;
        spot.panic_river = c.river;
        auto stats = export_fake(spot, file);
        // A dropped section does not fail the export: the result is a valid file that lacks those
        // runouts, with the log as the record of it.
        ASSERT_TRUE(stats.ok()) << c.what << ": " << stats.error();
        EXPECT_NE(log_text().find(c.log), std::string::npos) << c.what;
        const auto v = CompanionView::open(file);
        const auto& rivers = v.index["sections"]["rivers"];
        EXPECT_FALSE(rivers.contains(c.missing)) << c.what;
        EXPECT_EQ(rivers.size(), c.written) << c.what;
        EXPECT_EQ(stats->river_trees, c.written) << c.what;  // every section written, referenced or not
        // Walks down from the manifest, so it also checks that the remaining sections are still
        // consistent after the drop.
        const auto reached = follow_references(v);
        std::set<std::string> unreferenced;
        for (const auto& [name, e] : rivers.items())
            if (!reached.count(name)) unreferenced.insert(name);
        EXPECT_EQ(unreferenced, std::set<std::string>(c.unreferenced.begin(), c.unreferenced.end())) << c.what;
        if (c.chance_without) {
            const std::string want = c.chance_without;
            // stoul stops at the space, so "4 Ah" gives the node id 4, and the text behind the
            // space gives the card.
            const uint32_t id = uint32_t(std::stoul(want));
            for (const auto& n : v.manifest["nodes"])
                if (n["id"] == id) {
                    EXPECT_EQ(n["type"], "chance_external");
                    EXPECT_FALSE(n["external_refs"].contains(want.substr(want.find(' ') + 1))) << c.what;
                    // The chance had two turn cards, Ah and 3d. One reference is left, so the
                    // fault did not take the other runout with it.
                    EXPECT_EQ(n["external_refs"].size(), 1u);
                }
        }
    }
}

TEST(CompanionFile, AChanceInsideARiverSubtreeDropsThatSection) {
    log_text();
    FakeSpot spot;
    // A job started one street early meets the river chance: a fault for that job alone.
    LineState turn = initial_line_state(fake_config());
    std::vector<gto::ActionEdge> line;
    // Two checks close the flop, OOP first and IP second. The empty line on the first step is what
    // selects OOP.
    for (const char* step : {"X", "X"}) {
        gto::ActionEdge e = norvik::testing::edge(gto::ActionKind::Check, step, "Check", 0,
                                                  line.empty() ? gto::Player::Oop : gto::Player::Ip);
        turn = apply_action(turn, e.kind.tag, 0);
        line.push_back(e);
    }
    // LineState counts the turn as 1, whereas packed nodes write it as 2. If the checks had not
    // closed the flop, the job below would meet another boundary than the intended one.
    ASSERT_EQ(turn.street, 1);
    // The fourth card is the turn. The river slot stays empty because the job receives the river
    // card as a separate argument.
    gto::NavBoard board{kFlop[0], kFlop[1], kFlop[2], card_of("Ah"), std::nullopt};
    const RiverJobResult r = river_section_job(spot, turn, line, board, card_of("9c"));
    // The fault comes back as a flag on the result and not as an exception, so one bad job can't
    // end the others.
    EXPECT_TRUE(r.dropped);
    EXPECT_NE(log_text().find("internal error: entered unreachable code: chance boundary inside a river subtree"),
              std::string::npos);
}

TEST(CompanionFile, AFailedExportLeavesNoFileAndKeepsTheEarlierOne) {
    const fs::path dir = temp_dir("failed");
    const fs::path file = dir / "spot.norvik";
    struct Case {
        const char* what;
        const char* panic_line;
        long long fail_after;  // bytes of frames written before the disk is full; -1 never
        const char* error;
    };
    // Ten bytes run out inside the first frame, the group's, which is why that error says "write
    // blob". A limit of 0 is a marker: the loop replaces it with a measured size, so that the
    // failure falls on the index frame.
    const Case cases[] = {
        {"a fault outside any section", "X", -1,
         "norvik walk: panic during .norvik tree walk (file may be partial)"},
        {"the root's fault", "", -1, nullptr},
        {"a full disk at the group frame", "", 10, "norvik write: write blob: No space left on device"},
        {"a full disk at the index", "", 0, "norvik write: write section: No space left on device"},
    };
    // Runs the cases once with an empty folder and once with a good file in place, because a
    // failure must neither leave a new file nor touch an old one.
    for (bool earlier : {false, true}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string good;
        if (earlier) {
            FakeSpot spot;
            ASSERT_TRUE(export_fake(spot, file).ok());
            good = read_file(file).value();
        }
        for (const auto& c : cases) {
            if (!c.error) continue;
            FakeSpot spot;
            spot.panic_line = c.panic_line;
            long long fail_after = c.fail_after;
            if (fail_after == 0) {
                // Everything but the index fits: measure the frames of a whole export first.
                const fs::path probe = temp_dir("probe") / "p.norvik";
                ASSERT_TRUE(export_fake(spot, probe).ok());
                const auto v = CompanionView::open(probe);
                // The limit counts bytes of frames, so the 16 header bytes are taken off. With an
                // index at offset 5000 the limit is 4984: all frames before the index fit and the
                // index itself does not.
                fail_after = (long long)v.index_offset - 16;
            }
            // The limit is global to the process, so it is set for this one export. It has to be
            // lifted before the assertions, because a failing ASSERT leaves the test at once and
            // later tests would then run with a full disk.
            set_companion_write_fail_after_for_tests(fail_after);
            auto r = export_fake(spot, file);
            set_companion_write_fail_after_for_tests(-1);
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
            if (earlier) EXPECT_EQ(read_file(file).value(), good) << c.what;
            else EXPECT_FALSE(fs::exists(file)) << c.what;
            // One entry is the earlier file; in an empty folder nothing may have appeared.
            EXPECT_EQ(entries_in(dir), earlier ? 1u : 0u) << c.what;  // no temporary file left either
        }
    }
}

TEST(CompanionFile, OnlyAWholeFileCountsAsExported) {
    const fs::path dir = temp_dir("probe-complete");
    FakeSpot spot;
    // The name is the one that /in/AsKd.nrx maps to, in lower case, as the probe below looks for
    // it.
    ASSERT_TRUE(export_fake(spot, dir / "askd.norvik").ok());
    const std::string good = read_file(dir / "askd.norvik").value();
    struct Case {
        const char* what;
        std::function<std::string(std::string)> damage;
        bool complete;
    };
    // Each entry damages a good file in one way. Byte 4 is the low byte of the version. The
    // missing and the extra last byte matter because the index has to be one frame that ends
    // exactly at the end of the file, which is how a cut copy is told from a whole one.
    const Case cases[] = {
        {"whole", [](std::string b) { return b; }, true},
        {"zero magic", [](std::string b) { return std::string(4, '\0') + b.substr(4); }, false},
        {"zero header", [](std::string b) { return std::string(16, '\0') + b.substr(16); }, false},
        {"short index", [](std::string b) { return b.substr(0, b.size() - 1); }, false},
        {"trailing byte", [](std::string b) { return b + "x"; }, false},
        {"version 3", [](std::string b) { b[4] = 3; return b; }, false},
        {"header only", [](std::string b) { return b.substr(0, 16); }, false},
        {"empty", [](std::string) { return std::string(); }, false},
    };
    for (const auto& c : cases) {
        // Replaces the file with a newly damaged copy of the good bytes, so the damage of one case
        // doesn't carry over to the next.
        ASSERT_TRUE(write_file_atomic(dir / "askd.norvik", c.damage(good)).ok());
        EXPECT_EQ(is_already_exported(dir, "/in/AsKd.nrx", true), c.complete) << c.what;
    }
    EXPECT_FALSE(is_already_exported(dir, "/in/Missing.nrx", true));

    // Levels are held to 1..22. 0 and -5 go up to 1, although zstd itself takes 0 as its default
    // and has negative levels.
    const std::pair<int, int> levels[] = {{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {19, 19}, {22, 22}, {30, 22}};
    for (auto [in, out] : levels) EXPECT_EQ(clamp_companion_level(in), out) << in;
}

TEST(CompanionFile, TheSolutionReaderRefusesACompanionFile) {
    const fs::path dir = temp_dir("not-a-solution");
    FakeSpot spot;
    ASSERT_TRUE(export_fake(spot, dir / "spot.norvik").ok());
    // The refusal comes as an error that tells the user which file to open, so it must recognise
    // the format and not merely fail to parse it.
    auto r = read_solution_file(dir / "spot.norvik");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "this is a .norvik companion export, not a solution file: open the .nrx solution it was "
                         "exported from");
}

TEST(CompanionFileDeathTest, AKilledExportKeepsTheEarlierFile) {
    const fs::path dir = temp_dir("killed");
    const fs::path file = dir / "spot.norvik";
    FakeSpot good_spot;
    ASSERT_TRUE(export_fake(good_spot, file).ok());
    const std::string good = read_file(file).value();
    auto killed_export = [&] {
        FakeSpot spot;
        // The counter is the number of view calls so far, so the process ends at the twelfth, in
        // the middle of the walk. _Exit runs no destructors, so the temporary file is left as
        // after a real kill.
        spot.on_view = [](int n) {
            if (n == 12) std::_Exit(7);
        };
        (void)export_fake(spot, file);
        // Reached only if the export finishes before the twelfth call. Code 0 then fails the
        // expectation of 7, so the test can't pass without the kill.
        std::_Exit(0);
    };
    // The export runs and dies in a child process. This process goes on and looks at the folder
    // the child left behind.
    EXPECT_EXIT(killed_export(), ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(entries_in(dir), 2u);  // the earlier file and the dead export's temporary file
    EXPECT_EQ(read_file(file).value(), good);
    // The half-written temporary file does not hide the finished one, so a folder run would still
    // skip this input.
    EXPECT_TRUE(is_already_exported(dir, "/x/Spot.nrx", true));
    ASSERT_TRUE(export_fake(good_spot, file).ok());  // clears the dead export's leftover
    EXPECT_EQ(entries_in(dir), 1u);
    EXPECT_EQ(read_file(file).value(), good);
}
