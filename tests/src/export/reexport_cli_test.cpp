// The --reexport-norvik mode through the real executable, on a solution written by the
// solution writer (as norvik-bench --save writes it), read back by an independent reader:
// nlohmann-json over plain ZSTD_decompress of each frame.
#include "tests/src/run_command.h"
#include "common/fs.h"
#include "src/solution_io/writer.h"
#include "tests/src/export/small_solution.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace norvik;

namespace {

// The arguments travel as one string, so callers put paths in single quotes; one input below has a
// file name that starts with three spaces.
norvik::testing::AppRun run_norvik(const fs::path& appdata, const std::string& args) {
    return norvik::testing::run_in_appdata(NORVIK_BINARY, appdata, args);
}

// Each zstd frame holds one JSON document, so the result has one entry per frame, in file order,
// and is empty for an empty file. A bad frame records a test failure and ends the reading, but the
// documents before it are still returned.
std::vector<nlohmann::json> documents(const fs::path& path) {
    const std::string bytes = read_file(path).value();
    std::vector<nlohmann::json> docs;
    size_t at = 0;
    while (at < bytes.size()) {
        // The compressed size marks where the next frame starts: a first frame of 300 bytes puts
        // the second at offset 300. Decompressing one frame at a time keeps the documents apart.
        const size_t len = ZSTD_findFrameCompressedSize(bytes.data() + at, bytes.size() - at);
        if (ZSTD_isError(len)) {
            ADD_FAILURE() << path << ": " << ZSTD_getErrorName(len);
            break;
        }
        // The writer streams, so frames carry no content size: grow the buffer until it fits.
        std::string text(len * 4 + 1024, '\0');
        size_t got;
        // Only a too-small buffer is retried; any other error ends the loop and is reported below.
        // Each retry decompresses the whole frame again, so a 100-byte frame gets 1424 bytes, then
        // 2848, and so on.
        while (ZSTD_isError(got = ZSTD_decompress(text.data(), text.size(), bytes.data() + at, len)) &&
               ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall)
            text.resize(text.size() * 2);
        // On failure this value is an error code, not a length, so it has to be tested before it
        // sizes the text.
        if (ZSTD_isError(got)) {
            ADD_FAILURE() << path << ": " << ZSTD_getErrorName(got);
            break;
        }
        text.resize(got);
        docs.push_back(nlohmann::json::parse(text));
        at += len;
    }
    return docs;
}

// The solution is solved and written once, then shared by the tests of the suite. They also share
// the folder, so each test needs output names of its own, such as "out" and "cout".
class Reexport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running at the same time apart; the removal that
        // follows clears a folder left by an earlier process with the same id.
        dir_ = new fs::path(fs::temp_directory_path() / fmt::format("norvik-reexport-{}", ::getpid()));
        fs::remove_all(*dir_);
        fs::create_directories(*dir_ / "in");
        norvik::testing::write_small_srp_solution(*dir_ / "in" / "Small_SRP.nrx");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    // Set before the first test and freed after the last one, so tests may read it but must not
    // delete or replace it.
    static fs::path* dir_;
};
fs::path* Reexport::dir_ = nullptr;

}  // namespace

// Checks three counts against each other: the references in the manifest, the river documents on
// disk and the number the program prints.
TEST_F(Reexport, SingleFileToJsonReadsBackWhole) {
    const fs::path& d = *dir_;
    const fs::path out = d / "out";
    auto r = run_norvik(d, fmt::format("--reexport-norvik '{}' '{}' --export-format json", (d / "in" / "Small_SRP.nrx").string(),
                                       out.string()));
    ASSERT_EQ(r.code, 0) << r.log;
    // The folder takes the input's stem in lower case: Small_SRP.nrx becomes small_srp.
    const fs::path spot = out / "small_srp";
    const auto manifest = documents(spot / "manifest.json.zst");
    ASSERT_EQ(manifest.size(), 1u);
    const auto& m = manifest[0];
    EXPECT_EQ(m["kind"], "manifest");
    EXPECT_EQ(m["metadata"]["board"], nlohmann::json::array({"Kh", "7d", "2c"}));
    EXPECT_EQ(m["metadata"]["bet_sizing_profile"], "small");

    // Every runout the manifest refers to is a document of the file it names.
    std::map<std::string, std::vector<nlohmann::json>> files;
    for (const auto& e : fs::directory_iterator(spot))
        if (e.path().filename() != "manifest.json.zst") files[e.path().filename().string()] = documents(e.path());
    size_t referenced = 0, river_nodes = 0, on_disk = 0;
    for (const auto& [name, docs] : files) on_disk += docs.size();
    for (const auto& n : m["nodes"]) {
        if (n["type"] != "chance_external") continue;
        for (const auto& [river, file] : n["external_refs"].items()) {
            ++referenced;
            size_t found = 0;
            // A file name missing from the map gives an empty list here, so a dangling reference
            // shows up as zero matches. The documents on disk were counted earlier, so the entry
            // this inserts does not change that total.
            for (const auto& doc : files[file.get<std::string>()])
                if (doc["tree_id"] == n["id"] && doc["river_card"] == river) {
                    ++found;
                    river_nodes += doc["nodes"].size();
                    EXPECT_FALSE(doc["nodes"].empty());
                }
            // Zero matches would be a reference to nothing, two a document written twice.
            EXPECT_EQ(found, 1u) << file;
        }
    }
    // Without this, an export with no river documents would pass, as the loop would check nothing
    // and both totals would be 0.
    EXPECT_GT(referenced, 0u);
    EXPECT_EQ(on_disk, referenced);  // and no document is left unreferenced
    // Standard output is compared whole, so a log line straying into it fails the test.
    EXPECT_EQ(r.out, fmt::format("REEXPORT_OK river_trees={}\n", referenced));
    EXPECT_NE(r.log.find(fmt::format("[reexport] ok: {} river trees, {} river nodes, {} manifest nodes", referenced,
                                     river_nodes, m["nodes"].size())),
              std::string::npos)
        << r.log;
}

// The rows run in order and write into the same output folder, whose contents are checked once at
// the end.
TEST_F(Reexport, CompanionKindIsTheDefaultAndFoldersClaimNames) {
    const fs::path& d = *dir_;
    const fs::path nrx = d / "in" / "Small_SRP.nrx";
    struct Case {
        std::string args;
        int code;
        bool ok_line;  // the one REEXPORT_OK line on standard output
        std::vector<std::string> log_lines;
        // The log lines the user who typed the command also sees on the standard error stream.
        std::vector<std::string> terminal_lines = {};
    };
    // AsKd and asKD differ only in case, so they claim the same export name and the second is
    // refused. notes.NRX is not picked up: the listing is expected to report 2 spots, not 3.
    fs::create_directories(d / "folder");
    fs::copy_file(nrx, d / "folder" / "AsKd.nrx", fs::copy_options::overwrite_existing);
    fs::copy_file(nrx, d / "folder" / "asKD.nrx", fs::copy_options::overwrite_existing);
    fs::copy_file(nrx, d / "folder" / "notes.NRX", fs::copy_options::overwrite_existing);
    // This copy lies outside the folder above, so it does not add to the folder run's counts.
    fs::copy_file(nrx, d / "   .nrx", fs::copy_options::overwrite_existing);
    const std::string folder = (d / "folder").string(), out = (d / "cout").string();
    // Exit code 1 means that something failed, even if another spot of the folder succeeded; 2
    // means bad usage. Folder runs print no REEXPORT_OK line, not even when they succeed.
    const Case cases[] = {
        {fmt::format("--reexport-norvik '{}' '{}'", nrx.string(), out), 0, true, {"[reexport] ok: "}},
        {fmt::format("--reexport-norvik '{}' '{}' --export-format JSON", nrx.string(), out), 0, true,
         {"[reexport] ok: "}},
        {fmt::format("--reexport-norvik '{}' '{}' --export-format json", (d / "missing.nrx").string(), out), 1, false,
         {"[reexport] error: load: "}, {"[reexport] error: load: "}},
        {fmt::format("--reexport-norvik '{}' '{}' --export-format json", (d / "   .nrx").string(), out), 1, false,
         {"[reexport] error: export json: export: base_name is empty"},
         {"[reexport] error: export json: export: base_name is empty"}},
        {fmt::format("--reexport-norvik '{}' '{}'", (d / "   .nrx").string(), out), 1, false,
         {"[reexport] error: export norvik: export: base_name is empty"},
         {"[reexport] error: export norvik: export: base_name is empty"}},
        // A folder always gives companion files, whatever the format option says.
        {fmt::format("--reexport-norvik '{}' '{}' --export-format json", folder, out), 1, false,
         {fmt::format("[reexport] folder {}: 2 spots", folder),
          fmt::format("[reexport] FAILED {}/asKD.nrx: export name \"askd\" is already taken by {}/AsKd.nrx", folder,
                      folder),
          "[reexport] folder done: 1 ok, 1 failed"},
         {fmt::format("[reexport] FAILED {}/asKD.nrx: export name", folder), "[reexport] folder done: 1 ok, 1 failed"}},
        {fmt::format("--reexport-norvik '{}' '{}' --limit 0", folder, out), 0, false,
         {"[reexport] folder done: 0 ok, 0 failed"}},
        {"--reexport-norvik onlyone", 2, false, {"usage: --reexport-norvik <in.nrx|in_dir> <out_dir>"},
         {"usage: --reexport-norvik <in.nrx|in_dir> <out_dir>"}},
    };
    for (const auto& c : cases) {
        auto r = run_norvik(d, c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.log;
        if (c.ok_line) {
            EXPECT_EQ(r.out.rfind("REEXPORT_OK river_trees=", 0), 0u) << c.args;
        } else {
            EXPECT_EQ(r.out, "") << c.args;
        }
        for (const auto& line : c.log_lines) EXPECT_NE(r.log.find(line), std::string::npos) << c.args << "\n" << r.log;
        for (const auto& line : c.terminal_lines)
            EXPECT_NE(r.err.find(line), std::string::npos) << c.args << "\n" << r.err;
        // A run that succeeds must not show the word "error" on the terminal.
        if (c.code == 0) {
            EXPECT_EQ(r.err.find("error"), std::string::npos) << c.args << "\n" << r.err;
        }
    }
    // The two names cover all the rows. There is no small_srp folder, so the upper-case JSON row
    // also wrote a companion file, and the refused runs left nothing behind.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d / "cout")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"askd.norvik", "small_srp.norvik"}));
}
