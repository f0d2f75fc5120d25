// The export entry and the JSON directory export: the number and name tables, the golden
// texts of a small synthetic spot served by a fake source, the rollback of a failed river
// document, the swap that keeps an earlier export whole, and the re-export mode end to end.
#include "src/export/export_entry.h"
#include "src/export/json_export.h"

#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "src/grade_ev/grade.h"
#include "src/solution_io/writer.h"
#include "tests/src/export/temp_folders.h"
#include "tests/src/export/export_fixtures.h"
#include "tests/src/solve/solve_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>
#include <zstd_errors.h>

#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace norvik;
using norvik::testing::card_of;
using norvik::testing::fake_config;
using norvik::testing::fake_metadata;
using norvik::testing::FakeSpot;

namespace {

using norvik::testing::log_text;
using norvik::testing::temp_dir;
using norvik::testing::temp_root;

// The zstd frames of a file, each decompressed on its own (an independent reader: plain
// ZSTD_decompress, no streaming).
std::vector<std::string> frames_of(const fs::path& path) {
    const std::string bytes = read_file(path).value();
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t len = ZSTD_findFrameCompressedSize(bytes.data() + at, bytes.size() - at);
        EXPECT_FALSE(ZSTD_isError(len)) << path;
        if (ZSTD_isError(len)) break;
        // The writer streams, so frames carry no content size: grow the buffer until it fits.
        std::string text(len * 4 + 1024, '\0');
        size_t got;
        while (ZSTD_isError(got = ZSTD_decompress(text.data(), text.size(), bytes.data() + at, len)) &&
               ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall)
            text.resize(text.size() * 2);
        EXPECT_FALSE(ZSTD_isError(got)) << path;
        text.resize(ZSTD_isError(got) ? 0 : got);
        out.push_back(std::move(text));
        at += len;
    }
    return out;
}

const std::array<gto::Card, 3> kFlop{card_of("Ks"), card_of("7d"), card_of("2c")};

Result<ExportStats> export_fake(const FakeSpot& spot, const fs::path& out, std::string_view name = "spot") {
    return write_json_manifest(spot, fake_config(), kFlop, fake_metadata(), out, name);
}

std::string golden(const std::string& name) {
    return read_file(fs::path(NORVIK_TEST_DATA) / "export" / name).value();
}

// Set NORVIK_UPDATE_GOLDEN=1 to rewrite the golden texts (then review them by hand).
void expect_golden(const std::string& name, const std::string& text) {
    const fs::path path = fs::path(NORVIK_TEST_DATA) / "export" / name;
    if (std::getenv("NORVIK_UPDATE_GOLDEN")) {
        ASSERT_TRUE(write_file_atomic(path, text).ok());
    }
    EXPECT_EQ(text, golden(name)) << name;
}

std::vector<nlohmann::json> river_documents(const fs::path& file) {
    std::vector<nlohmann::json> docs;
    for (const auto& frame : frames_of(file)) {
        EXPECT_EQ(frame.back(), '\n');
        docs.push_back(nlohmann::json::parse(frame));
    }
    return docs;
}

nlohmann::json manifest_of(const fs::path& spot) {
    auto frames = frames_of(spot / "manifest.json.zst");
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? nlohmann::json() : nlohmann::json::parse(frames[0]);
}

}  // namespace

TEST(ExportJson, RoundedFloatsAndMetadataNumbers) {
    struct Case {
        float in;
        const char* out;
    };
    const Case cases[] = {
        {0.33333334f, "0.3333"}, {-0.00001f, "-0.0"},   {1.0f, "1.0"},       {0.0f, "0.0"},
        {0.66666669f, "0.6667"}, {0.12345f, "0.1235"},  {-0.12345f, "-0.1235"}, {250.0f, "250.0"},
        {std::nanf(""), "null"}, {INFINITY, "null"},
    };
    for (const auto& c : cases) {
        json::Writer w(json::Writer::Style::Compact);
        const float one[] = {c.in};
        write_rounded_floats(w, one);
        EXPECT_EQ(w.finish().value(), fmt::format("[{}]", c.out)) << c.out;
    }
    ExportMetadata m = fake_metadata();
    m.solver_target_pct = 1e-7;
    m.rake_cap = std::nan("");
    EXPECT_EQ(metadata_json(m).value(),
              R"({"board":["Ks","7d","2c"],"starting_pot":1000,"effective_stack":9000,"rake_rate":0.05000000074505806,)"
              R"("rake_cap":null,"bet_sizing_profile":"tiny \"test\"","oop_range":"AA,KQs,QJo","ip_range":"88,AKo",)"
              R"("solver_iterations":200,"solver_target_pct":1e-7})");
    m.oop_range = "\xff";
    EXPECT_FALSE(metadata_json(m).ok());
}

TEST(ExportJson, RoundedTextAgreesWithTheGeneralForm) {
    // A slow, obvious reference: round4 through the general shortest-f64 layout.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    std::vector<float> values{0.0f, -0.0f, 1.0f, -1.0f, 0.99995f, 0.00005f, -0.00004f, 1e8f, 1e9f, -3e12f, 1e30f};
    for (int i = 0; i < 200000; ++i) {
        const float scale = std::array{1.0f, 10.0f, 1000.0f, 1e7f}[next() % 4];
        values.push_back(float(int64_t(next() % 2000001) - 1000000) / 1000000.0f * scale);
    }
    for (int i = 0; i < 20000; ++i) {
        uint32_t bits = uint32_t(next());
        float f;
        std::memcpy(&f, &bits, 4);
        values.push_back(f);
    }
    for (float v : values) {
        const double r = round4(v);
        ASSERT_EQ(round4_text(v), std::isfinite(r) ? ryu_f64(r) : "null") << v;
    }
}

TEST(ExportJson, FormatCombo) {
    struct Case {
        const char* a;
        const char* b;
        const char* out;
    };
    const Case cases[] = {
        {"Kd", "Ah", "AhKd"}, {"Ah", "Kd", "AhKd"}, {"Kd", "Ks", "KsKd"},
        {"2c", "2d", "2d2c"}, {"Th", "9h", "Th9h"}, {"As", "Ac", "AsAc"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_combo(card_of(c.a), card_of(c.b)), c.out) << c.out;
}

TEST(ExportJson, ActionIdsAreDenseByFirstUse) {
    using K = gto::ActionKind;
    using norvik::testing::edge;
    const auto oop = gto::Player::Oop, ip = gto::Player::Ip;
    struct Case {
        gto::ActionEdge e;
        uint32_t id;
    };
    auto with_display = [](gto::ActionEdge e, const char* d) {
        e.display = d;
        return e;
    };
    const Case cases[] = {
        {edge(K::Check, "X", "Check", 0, oop), 0},
        {edge(K::Bet, "B50", "Bet 500", 500, oop), 1},
        {edge(K::Check, "X", "Check", 0, ip), 2},  // the player is part of the key
        {edge(K::Check, "X", "Check", 0, oop), 0},
        {with_display(edge(K::Bet, "B50", "Bet 500", 500, oop), "Bet 50%"), 1},  // the display text is not
        {edge(K::Bet, "B50", "Bet 510", 510, oop), 3},                        // the amount is
        {edge(K::Raise, "B50", "Raise", 500, oop), 4},                        // the kind is
        {edge(K::Bet, "B51", "Bet 500", 500, oop), 5},                        // the label is
    };
    ActionTable table;
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(intern_action(table, cases[i].e), cases[i].id) << i;
    ASSERT_EQ(table.actions.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(table.actions[i].id, i);
    EXPECT_EQ(actions_json({table.actions[0], table.actions[2]}).value(),
              R"([{"id":0,"kind":"Check","label":"X","amount":0,"player":"OOP"},)"
              R"({"id":2,"kind":"Check","label":"X","amount":0,"player":"IP"}])");
}

TEST(ExportEntry, BaseNamesAreLowerCasedStems) {
    struct Case {
        const char* path;
        const char* out;  // nullptr: "invalid filename"
    };
    const Case cases[] = {
        {"/in/AsKdQh_SRP.nrx", "askdqh_srp"},
        {"AsKdQh.nrx", "askdqh"},
        {"/in/Spot.v2.nrx", "spot.v2"},
        {"ÄÖÜ ΣΑΣ.nrx", "äöü σας"},  // full mapping: a final sigma
        {"İSTANBUL.nrx", "i̇stanbul"},
        {"   .nrx", "   "},
        {"/in/", nullptr},
        {"..nrx", nullptr},
        {"/in/\xff\xfe.nrx", nullptr},
    };
    for (const auto& c : cases) {
        auto r = export_base_name(c.path);
        if (c.out) {
            ASSERT_TRUE(r.ok()) << c.path;
            EXPECT_EQ(*r, c.out) << c.path;
        } else {
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_EQ(r.error(), "invalid filename");
        }
    }
    ExportNameClaims claims;
    EXPECT_TRUE(claims.claim("/in/AsKd.nrx").ok());
    EXPECT_TRUE(claims.claim("/in/QhJh.nrx").ok());
    auto second = claims.claim("/in/asKD.nrx");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "export name \"askd\" is already taken by /in/AsKd.nrx in this listing");
}

// Each chance_external node names exactly the river files holding a document for it.
void expect_refs_match_files(const fs::path& spot_dir, const nlohmann::json& manifest) {
    for (const auto& n : manifest["nodes"]) {
        if (n["type"] != "chance_external") continue;
        for (const auto& [river, file] : n["external_refs"].items()) {
            size_t found = 0;
            for (const auto& doc : river_documents(spot_dir / file.get<std::string>()))
                if (doc["tree_id"] == n["id"]) {
                    ++found;
                    EXPECT_EQ(doc["river_card"], river);
                }
            EXPECT_EQ(found, 1u) << file;
        }
    }
}

TEST(ExportJson, SyntheticSpotMatchesGoldenTexts) {
    const fs::path out = temp_dir("golden");
    FakeSpot spot;
    auto stats = export_fake(spot, out);
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(stats->path, out / "spot");
    // Root, IP after the check, IP facing the bet; per line and turn card a chance node
    // above two turn nodes and a river chance node: 3 + 2 × (1 + 2 × 3).
    EXPECT_EQ(stats->manifest_nodes, 17u);
    EXPECT_EQ(stats->river_trees, 8u);
    EXPECT_EQ(stats->river_nodes, 16u);

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out / "spot")) names.insert(e.path().filename().string());
    const std::set<std::string> expected{"manifest.json.zst", "river_Ah_9c.json.zst", "river_Ah_4h.json.zst",
                                         "river_3d_9c.json.zst", "river_3d_4h.json.zst"};
    EXPECT_EQ(names, expected);
    // Nothing is left beside the spot folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

    const auto manifest = frames_of(out / "spot" / "manifest.json.zst");
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_NE(manifest[0].back(), '\n');
    expect_golden("manifest.json", manifest[0]);

    for (const char* river : {"river_Ah_9c", "river_3d_4h"}) {
        const auto frames = frames_of(out / "spot" / (std::string(river) + ".json.zst"));
        ASSERT_EQ(frames.size(), 2u) << river;
        expect_golden(std::string(river) + ".json", frames[0] + frames[1]);
    }
    // Every file holds one document per turn line, each naming its own chance node.
    const auto m = manifest_of(out / "spot");
    for (const auto& name : expected) {
        if (name == "manifest.json.zst") continue;
        std::set<uint64_t> ids;
        for (const auto& doc : river_documents(out / "spot" / name)) {
            EXPECT_EQ(doc["kind"], "river_tree");
            ids.insert(doc["tree_id"].get<uint64_t>());
        }
        EXPECT_EQ(ids.size(), 2u) << name;
    }
    expect_refs_match_files(out / "spot", m);
}

TEST(ExportJson, FailedRiverDocumentIsRolledBack) {
    struct Case {
        const char* line;   // the node that faults, on every board with a 9c river
        size_t river_trees;
        size_t refs_to_9c;  // chance_external nodes still naming a 9c file
    };
    log_text();  // open the log before the exports write to it
    const Case cases[] = {
        {"X,X,X,X", 6, 2},      // the first document of each 9c file: the file goes, then comes back
        {"B50,C,X,X", 6, 2},    // the second: each 9c file is cut back to its first document
        {"B50,C,X,X,X", 6, 2},  // deeper in the subtree
    };
    for (const auto& c : cases) {
        const fs::path out = temp_dir("rollback");
        FakeSpot spot;
        spot.panic_line = c.line;
        spot.panic_river = "9c";
        auto stats = export_fake(spot, out);
        ASSERT_TRUE(stats.ok()) << stats.error();
        EXPECT_EQ(stats->river_trees, c.river_trees) << c.line;
        EXPECT_EQ(river_documents(out / "spot" / "river_Ah_9c.json.zst").size(), 1u) << c.line;
        EXPECT_EQ(river_documents(out / "spot" / "river_Ah_4h.json.zst").size(), 2u) << c.line;
        const auto m = manifest_of(out / "spot");
        size_t refs = 0;
        for (const auto& n : m["nodes"])
            if (n["type"] == "chance_external" && n["external_refs"].contains("9c")) ++refs;
        EXPECT_EQ(refs, c.refs_to_9c) << c.line;
        expect_refs_match_files(out / "spot", m);
        const std::string log = log_text();
        EXPECT_NE(log.find("[export] river Ah 9c: panic during river tree walk — omitting from external_refs"),
                  std::string::npos);
        EXPECT_NE(log.find("[export] suppressed 2 engine panics during tree walk (those branches are omitted "
                           "from the output)"),
                  std::string::npos);
    }
    // Every river document of a chance node failed: the node stays, with no references.
    const fs::path out = temp_dir("rollback-all");
    FakeSpot spot;
    spot.panic_line = "X,X,X,X";
    ASSERT_TRUE(export_fake(spot, out).ok());
    const auto m = manifest_of(out / "spot");
    size_t empty = 0;
    for (const auto& n : m["nodes"])
        if (n["type"] == "chance_external" && n["external_refs"].empty()) ++empty;
    EXPECT_EQ(empty, 2u);
}

// The decompressed texts of a spot folder, by file name.
std::map<std::string, std::string> folder_texts(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string all;
        for (const auto& f : frames_of(e.path())) all += f;
        out[e.path().filename().string()] = all;
    }
    return out;
}

TEST(ExportJson, ReExportReplacesItsOwnOutputWhole) {
    const fs::path out = temp_dir("twice");
    FakeSpot spot;
    ASSERT_TRUE(export_fake(spot, out).ok());
    const auto first = folder_texts(out / "spot");
    ASSERT_TRUE(export_fake(spot, out).ok());
    EXPECT_EQ(folder_texts(out / "spot"), first);  // one document per river chance node, not two
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

    struct Case {
        const char* name;
        const char* panic_line;
        const char* error;
    };
    const Case cases[] = {
        {"   ", "", "export: base_name is empty"},
        {"spot", "", nullptr},
        {"spot", "X", "panic during manifest tree walk (nothing replaced)"},
    };
    for (const auto& c : cases) {
        FakeSpot faulty;
        faulty.panic_line = c.panic_line;
        auto r = export_fake(faulty, out, c.name);
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << c.name;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error);
        // The earlier export is untouched and nothing else was created.
        EXPECT_EQ(folder_texts(out / "spot"), first);
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    }
}

TEST(ExportJsonDeathTest, KilledExportLeavesTheEarlierOneWhole) {
    // The default death-test style forks here, so the child writes into this very folder
    // (the export runs on this one thread).
    const fs::path out = temp_dir("killed");
    // The process dies half-way through the walk, before anything is swapped in.
    auto killed_export = [&] {
        FakeSpot spot;
        spot.on_view = [](int n) {
            if (n == 20) std::_Exit(7);
        };
        (void)export_fake(spot, out);
        std::_Exit(0);
    };
    auto leftovers = [&] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().filename().string().rfind(".spot.partial-", 0) == 0) ++n;
        return n;
    };
    EXPECT_EXIT(killed_export(), ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(leftovers(), 1u);  // the half-written folder, under its temporary name
    EXPECT_FALSE(is_already_exported(out, "/in/Spot.nrx", false));
    EXPECT_FALSE(fs::exists(out / "spot"));

    FakeSpot spot;
    ASSERT_TRUE(export_fake(spot, out).ok());  // clears the killed export's leftovers
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    const auto good = folder_texts(out / "spot");
    EXPECT_TRUE(is_already_exported(out, "/in/Spot.nrx", false));
    EXPECT_FALSE(is_already_exported(out, "/in/Spot.nrx", true));

    EXPECT_EXIT(killed_export(), ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(leftovers(), 1u);
    EXPECT_EQ(folder_texts(out / "spot"), good);
    EXPECT_TRUE(is_already_exported(out, "/in/Spot.nrx", false));

    // A swap cut short between its renames left the good export aside: it comes back.
    fs::rename(out / "spot", out / ".spot.old-1-2");
    EXPECT_FALSE(is_already_exported(out, "/in/Spot.nrx", false));
    FakeSpot faulty;
    faulty.panic_line = "X";
    EXPECT_FALSE(export_fake(faulty, out).ok());
    EXPECT_EQ(folder_texts(out / "spot"), good);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}
