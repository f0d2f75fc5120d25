// The --reexport-norvik mode's companion kind through the real executable, on a solution
// written by the solution writer (as norvik-bench --save writes it), read back by the
// independent reader of companion_reader.h: every runout the index lists is reached from
// the manifest, and the counts on standard output and in the log are the index's.
#include "common/fs.h"
#include "src/solution_io/writer.h"
#include "tests/src/export/companion_reader.h"
#include "tests/src/export/small_solution.h"
#include "tests/src/run_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace norvik;
using norvik::testing::CompanionView;
using norvik::testing::Json;

namespace {

// The returned code, standard output and log text are what the tests below compare. The app data
// folder is passed in, so the log read back belongs to this run's folder.
norvik::testing::AppRun run_norvik(const fs::path& appdata, const std::string& args) {
    return norvik::testing::run_in_appdata(NORVIK_BINARY, appdata, args);
}

// Both tests share one input folder, built once for the suite. They write to different output
// folders, so neither depends on the other having run first.
class CompanionCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps two test runs on one machine apart, and the remove_all below clears
        // what an earlier process with the same id may have left.
        dir_ = new fs::path(fs::temp_directory_path() / fmt::format("norvik-companion-cli-{}", ::getpid()));
        fs::remove_all(*dir_);
        fs::create_directories(*dir_ / "in");
        norvik::testing::write_small_srp_solution(*dir_ / "in" / "Small_SRP.nrx");
        // A second input with the same content gives the folder test something for --limit 1 to
        // leave out.
        fs::copy_file(*dir_ / "in" / "Small_SRP.nrx", *dir_ / "in" / "Other.nrx");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    static fs::path* dir_;
};
fs::path* CompanionCli::dir_ = nullptr;

}  // namespace

TEST_F(CompanionCli, SingleFileReadsBackThroughItsIndex) {
    const fs::path& d = *dir_;
    const fs::path out = d / "out";
    // Level 30 is above zstd's highest level, 22, and the run must still succeed. The paths are
    // quoted because the arguments are passed as one string.
    auto r = run_norvik(d, fmt::format("--reexport-norvik '{}' '{}' --zstd 30", (d / "in" / "Small_SRP.nrx").string(),
                                       out.string()));
    ASSERT_EQ(r.code, 0) << r.log;
    // The output takes the input's stem in lower case: Small_SRP.nrx becomes small_srp.norvik.
    const fs::path file = out / "small_srp.norvik";
    const auto v = CompanionView::open(file);
    EXPECT_EQ(v.manifest["metadata"]["board"], Json::array({"Kh", "7d", "2c"}));
    EXPECT_EQ(v.manifest["metadata"]["bet_sizing_profile"], "small");
    EXPECT_EQ(v.manifest["metadata"], v.index["meta"]);

    // Manifest → turn sections → river sections; each reached once, none left over.
    std::multiset<std::string> reached;
    // Counts the nodes of turn sections as well as river sections, because the log's "river nodes"
    // figure covers both.
    size_t river_nodes = 0;
    for (const auto& node : v.manifest["nodes"]) {
        if (node["type"] != "chance_external") continue;
        for (const auto& [turn, name] : node["external_refs"].items()) {
            reached.insert(name);
            const auto [section, group] = v.section(name);
            EXPECT_EQ(section.label1, turn);
            river_nodes += section.nodes.size();
            for (const auto& pn : section.nodes)
                for (const auto& [river, river_name] : pn.entries) {
                    reached.insert(river_name);
                    const auto [rs, rg] = v.section(river_name);
                    // A river section carries the turn card in label1 and the river card in
                    // label2, so the two joined must equal the path followed to reach it.
                    EXPECT_EQ(rs.label1 + rs.label2, turn + river);
                    EXPECT_FALSE(rs.nodes.empty());
                    river_nodes += rs.nodes.size();
                    for (const auto& rn : rs.nodes) {
                        // Dictionary indices count within one group, so they are checked against
                        // rg, the tables of the river section's own group, which need not be the
                        // turn section's group.
                        EXPECT_LT(rn.strategy_index, rg.strategy.size());
                        EXPECT_LT(rn.card_index, rg.cards.size());
                    }
                }
        }
    }
    std::multiset<std::string> listed;
    for (const auto& [name, e] : v.index["sections"]["rivers"].items()) listed.insert(name);
    // Both sides are multisets: a section named by two chance nodes would appear twice in reached
    // and once in listed, and the comparison would fail.
    EXPECT_EQ(reached, listed);
    EXPECT_GT(listed.size(), 100u);  // more than one group
    // Rounds up at 100 sections a group: 200 sections make 2 groups, and 201 make 3.
    EXPECT_EQ(v.index["groups"].size(), (listed.size() + 99) / 100);
    // The whole of standard output is this one line. Its river_trees figure includes the turn
    // sections, since the index lists both kinds under "rivers".
    EXPECT_EQ(r.out, fmt::format("REEXPORT_OK river_trees={}\n", listed.size()));
    EXPECT_NE(r.log.find(fmt::format("[reexport] ok: {} river trees, {} river nodes, {} manifest nodes", listed.size(),
                                     river_nodes, v.manifest["nodes"].size())),
              std::string::npos)
        << r.log;

    // The export is not a solution: reading it back as one fails clearly.
    auto again = run_norvik(d, fmt::format("--reexport-norvik '{}' '{}'", file.string(), (d / "out2").string()));
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.log.find("[reexport] error: load: this is a .norvik companion export, not a solution file"),
              std::string::npos)
        << again.log;
}

TEST_F(CompanionCli, FolderFormHonoursTheLimit) {
    const fs::path& d = *dir_;
    const fs::path out = d / "folder-out";
    auto r = run_norvik(d, fmt::format("--reexport-norvik '{}' '{}' --limit 1", (d / "in").string(), out.string()));
    ASSERT_EQ(r.code, 0) << r.log;
    // Unlike the single-file form, the folder form prints no REEXPORT_OK line; its summary is
    // found in the log.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.log.find("[reexport] folder done: 1 ok, 0 failed"), std::string::npos) << r.log;
    std::set<std::string> names;
    // Comparing the full set of names also shows that the second input was not exported and that
    // no temporary file stayed behind.
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"other.norvik"});  // sorted listing: Other.nrx first
    const auto v = CompanionView::open(out / "other.norvik");
    EXPECT_FALSE(v.index["sections"]["rivers"].empty());
}
