// Solution files on disk: the header checks and their messages, write → read → write,
// both forms of the first record, version-2 fixtures, damaged files of every kind, and a
// failed save that leaves the previous file whole.
#include "solution_io_fixtures.h"

#include "src/solution_io/reader.h"
#include "src/solution_io/writer.h"

#include <gmock/gmock.h>

#include <cmath>
#include <fstream>

using namespace nrx_test;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// The file model of a loaded solution back as a version-3 solver record.
SerializableSolverV3 as_v3(const LoadedSolution& l) {
    // Covers what a version-3 file holds, so it suits solutions loaded from one. Float rows and EV
    // lists have no place in this record and are dropped; the meta travels separately.
    SerializableSolverV3 s;
    s.tree = l.tree;
    s.board = l.board;
    s.oop_combos = l.oop_combos;
    s.ip_combos = l.ip_combos;
    s.strategy_rows = l.byte_rows;
    s.iteration_counter = l.iteration_counter;
    return s;
}

const char* kNotNrx =
    "Not an NRX solution file (missing 'NRXV' magic). If this is a legacy .pfs file from the previous engine, it "
    "can't be loaded \u2014 please re-solve the spot.";

// The rows follow the order of the checks: nine header bytes present, magic, version, then
// compression flag. Several rows carry flag 1 over a payload that is not compressed, and version 0
// has no payload at all; they still get the version message, so the version is judged before the
// payload is opened.
TEST(SolutionIoFile, HeaderChecksGiveTheirMessagesInOrder) {
    auto dir = temp_dir("header");
    Bytes good = v3_payload(small_meta(), small_solver());
    struct Row {
        const char* name;
        Bytes bytes;
        std::string want;  // whole message, or a prefix when it ends with '*'
    } rows[] = {
        {"empty", {}, "read header: unexpected end of file"},
        {"8 bytes", Bytes{'N', 'R', 'X', 'V', 3, 0, 0, 0}, "read header: unexpected end of file"},
        {"wrong magic", file_bytes(3, 0, good), ""},
        {"version 4", file_bytes(4, 1, good),
         "NRX file version 4 is newer than supported version 3. Upgrade the app or re-save the file."},
        {"version max", file_bytes(4294967295u, 1, good),
         "NRX file version 4294967295 is newer than supported version 3. Upgrade the app or re-save the file."},
        {"version 1", file_bytes(1, 1, good),
         "NRX file version 1 predates R26 (current version 3). The storage layout changed and old files cannot be "
         "loaded; please re-solve from the original inputs."},
        {"version 0", file_bytes(0, 0, {}), "NRX file version 0 predates R26*"},
        {"v3 flag 2", file_bytes(3, 2, good), "payload decode (v3): unknown compression flag 2"},
        {"v2 flag 2", file_bytes(2, 2, good), "unknown compression flag 2"},
    };
    // Done after the table because the row needs a complete file to alter. Only the case of one
    // magic letter changes, which is enough for the file to be refused. The expected text must be
    // set before the loop, since the loop calls back() on it and that needs a non-empty string.
    rows[2].bytes[1] = 'r';
    rows[2].want = kNotNrx;
    for (const auto& r : rows) {
        auto p = dir / "h.nrx";
        write_raw(p, r.bytes);
        auto got = load_solution_file(p);
        ASSERT_FALSE(got.ok()) << r.name;
        if (r.want.back() == '*') {
            EXPECT_THAT(got.error(), StartsWith(r.want.substr(0, r.want.size() - 1))) << r.name;
        } else {
            EXPECT_EQ(got.error(), r.want) << r.name;
        }
    }
    auto missing = load_solution_file(dir / "none.nrx");
    ASSERT_FALSE(missing.ok());
    // The last part is the operating system's own text for the failed open, so a missing file is
    // told apart from one that is too short for a header.
    EXPECT_EQ(missing.error(), "open " + (dir / "none.nrx").string() + ": No such file or directory");
}

TEST(SolutionIoFile, WriteReadWriteGivesIdenticalPayloadBytes) {
    auto dir = temp_dir("roundtrip");
    auto meta = small_meta();
    meta.config.bucket_fallback = false;  // not stored: comes back true
    auto solver = small_solver();
    auto p1 = dir / "sub" / "deeper" / "a.nrx";  // missing folders are created
    auto st = write_solution_records(p1, meta, solver);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_GT(st->compressed_bytes, 0u);

    Bytes file = read_all(p1);
    // Nine header bytes and the four of the zstd magic. The slices below would run past the end of
    // a shorter file, so this has to stop the test.
    ASSERT_GE(file.size(), 13u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 9), (Bytes{'N', 'R', 'X', 'V', 3, 0, 0, 0, 1}));
    EXPECT_EQ(Bytes(file.begin() + 9, file.begin() + 13), (Bytes{0x28, 0xB5, 0x2F, 0xFD})) << "a zstd frame follows";
    Bytes payload = payload_of(p1);
    // The payload taken back out of the file is compared with one encoded directly from the
    // records, so the writer may compress as it likes but must not alter the content.
    EXPECT_EQ(payload, v3_payload(meta, solver));
    EXPECT_EQ(st->payload_bytes, payload.size());
    // The count covers the compressed payload alone; the header's nine bytes (magic 4, version 4,
    // flag 1) are not part of it.
    EXPECT_EQ(st->compressed_bytes, file.size() - 9);

    uint32_t version = 0;
    auto loaded = load_solution_file(p1, &version);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(version, 3u);
    EXPECT_TRUE(loaded->meta.config.bucket_fallback);
    EXPECT_EQ(loaded->meta.profile_name, meta.profile_name);
    EXPECT_EQ(loaded->meta.config.flop_bets, meta.config.flop_bets);
    EXPECT_EQ(loaded->iteration_counter, solver.iteration_counter);
    EXPECT_EQ(loaded->byte_rows, solver.strategy_rows);
    // Version 3 keeps strategies as bytes. Float rows and the two EV lists are filled from
    // version-2 files only, so they must come back empty here.
    EXPECT_TRUE(loaded->float_rows.empty());
    EXPECT_TRUE(loaded->ev_lists[0].empty() && loaded->ev_lists[1].empty());
    EXPECT_EQ(loaded->tree.nodes, solver.tree.nodes);

    auto p2 = dir / "b.nrx";
    // Writes from the loaded solution, not from the records at hand, so a field that got lost or
    // changed while loading shows up as a difference in the second payload.
    ASSERT_TRUE(write_solution_records(p2, loaded->meta, as_v3(*loaded)).ok());
    meta.config.bucket_fallback = true;
    EXPECT_EQ(payload_of(p2), v3_payload(meta, solver));
}

TEST(SolutionIoFile, PlainAndOlderLayoutsLoadLikeTheCurrentOne) {
    auto dir = temp_dir("layouts");
    auto meta = small_meta();
    auto solver = small_solver();
    struct Row {
        const char* name;
        uint8_t flag;
        MetaForm form;
        // Serves as both input and expected result. The current form does not store the setting,
        // so its rows can only expect true; the older form does store it, so there both values
        // must survive.
        bool bucket_fallback;
    } rows[] = {
        {"plain current", 0, MetaForm::Current, true},
        {"zstd current", 1, MetaForm::Current, true},
        {"plain older keeps false", 0, MetaForm::Older099, false},
        {"zstd older keeps false", 1, MetaForm::Older099, false},
        {"zstd older keeps true", 1, MetaForm::Older099, true},
    };
    for (const auto& r : rows) {
        meta.config.bucket_fallback = r.bucket_fallback;
        Bytes payload = v3_payload(meta, solver, r.form);
        auto p = dir / "l.nrx";
        // Both meta forms go out under header version 3. Nothing in the header tells them apart,
        // so the loader has to find the right form from the payload itself.
        write_raw(p, file_bytes(3, r.flag, r.flag ? zstd_compress(payload) : payload));
        auto got = load_solution_file(p);
        ASSERT_TRUE(got.ok()) << r.name << ": " << got.error();
        EXPECT_EQ(got->meta.config.bucket_fallback, r.bucket_fallback) << r.name;
        EXPECT_EQ(got->byte_rows, solver.strategy_rows) << r.name;
        EXPECT_EQ(got->meta.iterations, meta.iterations) << r.name;
    }
}

TEST(SolutionIoFile, TrailingBytesAndTruncationAreRefusedByBothAttempts) {
    auto dir = temp_dir("trailing");
    Bytes payload = v3_payload(small_meta(), small_solver());
    Bytes longer = payload;
    longer.push_back(0);
    // A version-3 payload must be used up exactly, because leftover bytes are the sign that it was
    // read with the wrong layout. Where the end of the message depends on the spot at which
    // decoding stopped, the row gives only its beginning.
    struct Row {
        const char* name;
        Bytes file;
        std::string want;
    } rows[] = {
        {"plain trailing byte", file_bytes(3, 0, longer), "payload decode (v3): payload has trailing bytes (layout mismatch)"},
        {"zstd trailing byte", file_bytes(3, 1, zstd_compress(longer)),
         "payload decode (v3): payload has trailing bytes (layout mismatch)"},
        {"plain truncated", file_bytes(3, 0, Bytes(payload.begin(), payload.begin() + payload.size() / 2)),
         "payload decode (v3): decode: "},
        {"byte after the zstd frame", file_bytes(3, 1, [&] { auto z = zstd_compress(payload); z.push_back(7); return z; }()),
         "payload decode (v3): "},
    };
    for (const auto& r : rows) {
        auto p = dir / "t.nrx";
        write_raw(p, r.file);
        auto got = load_solution_file(p);
        ASSERT_FALSE(got.ok()) << r.name;
        EXPECT_THAT(got.error(), StartsWith(r.want)) << r.name;
    }
}

// Every prefix of a small file, and every byte of it inverted, loads or fails with a
// message; nothing crashes (the sanitizer build runs this too).
TEST(SolutionIoFile, EveryTruncationAndFlippedByteEndsInAMessage) {
    auto dir = temp_dir("damage");
    Bytes payload = v3_payload(small_meta(), small_solver());
    for (uint8_t flag : {uint8_t(0), uint8_t(1)}) {
        Bytes whole = file_bytes(3, flag, flag ? zstd_compress(payload) : payload);
        auto p = dir / "d.nrx";
        // Stops one short of the full length, since the whole file would load. The ASSERT matters
        // for the next line as well: error() is asked for only once loading is known to have
        // failed.
        for (size_t len = 0; len < whole.size(); ++len) {
            write_raw(p, Bytes(whole.begin(), whole.begin() + len));
            auto got = load_solution_file(p);
            ASSERT_FALSE(got.ok()) << "flag " << int(flag) << " prefix " << len;
            EXPECT_FALSE(got.error().empty());
        }
        for (size_t at = 0; at < whole.size(); ++at) {
            Bytes b = whole;
            // Inverting all eight bits guarantees a different byte, whatever was there: 03 becomes
            // FC, for example.
            b[at] ^= 0xFF;
            write_raw(p, b);
            auto got = load_solution_file(p);
            if (!got.ok()) {
                EXPECT_FALSE(got.error().empty());
            } else {
                // A changed payload byte may still give a valid file, for instance within a number
                // or a text. In the nine header bytes each change must be caught: they are the
                // magic, the version and the flag, and none of them stays acceptable when
                // inverted.
                EXPECT_GE(at, 9u) << "header byte " << at;
            }
        }
    }
}

// Chosen damage with the message it must give.
TEST(SolutionIoFile, DamagedPayloadFieldsAreNamed) {
    auto dir = temp_dir("fields");
    auto meta = small_meta();
    auto solver = small_solver();
    PayloadWriter mw;
    encode_meta(mw, meta);
    // An offset into the payload, not into the file: the nine header bytes are added only when the
    // damaged copy is written.
    const size_t tree_at = mw.bytes_written();  // node count, then node 0's kind and player
    // Repeats by hand the order in which the meta is encoded, just to learn how many bytes come
    // before the flag. If a field is added or moved ahead of it in the encoder, this list has to
    // follow, or bool_at will point at some other field.
    PayloadWriter cw;  // meta bytes before `last_raise_is_all_in`
    cw.write_varint(meta.format_marker);
    cw.write_varint(meta.iterations);
    cw.write_f32(meta.exploitability);
    cw.write_zigzag_i32(meta.config.starting_pot);
    cw.write_zigzag_i32(meta.config.effective_stack);
    for (const auto* pr : {&meta.config.flop_bets, &meta.config.turn_bets, &meta.config.river_bets,
                           &meta.config.flop_raises, &meta.config.turn_raises, &meta.config.river_raises}) {
        const auto& [a, b] = *pr;
        cw.write_text(a);
        cw.write_text(b);
    }
    cw.write_text(meta.config.turn_donks);
    cw.write_text(meta.config.river_donks);
    cw.write_varint(meta.config.max_raises_per_street);
    const size_t bool_at = cw.bytes_written();

    Bytes payload = v3_payload(meta, solver);
    struct Row {
        const char* name;
        size_t at;
        uint8_t value;
        std::string want;
    } rows[] = {
        {"node count reserved marker", tree_at, 0xFF, "reserved"},
        {"node kind 7", tree_at + 1, 7, "bad variant index 7 for NodeKind (4 alternatives)"},
        {"player 2", tree_at + 2, 2, "bad variant index 2 for Player"},
        {"bool byte 2", bool_at, 2, "bad bool byte 2"},
    };
    for (const auto& r : rows) {
        // Each row starts from a good copy and changes one byte, so the message can come only from
        // that byte. The offsets of the kind and the player rely on the node count taking a single
        // byte, which holds for the nine nodes of the small tree. Writing the file uncompressed
        // keeps these offsets valid.
        Bytes b = payload;
        ASSERT_LT(r.at, b.size());
        b[r.at] = r.value;
        auto p = dir / "f.nrx";
        write_raw(p, file_bytes(3, 0, b));
        auto got = load_solution_file(p);
        ASSERT_FALSE(got.ok()) << r.name;
        EXPECT_THAT(got.error(), HasSubstr(r.want)) << r.name;
        EXPECT_THAT(got.error(), StartsWith("payload decode (v3): ")) << r.name;
    }

    // A text length far beyond the data: the profile name (the meta's last field) claims
    // 2^40 bytes. The stream reads what arrives and fails at its end.
    Bytes huge(payload.begin(), payload.begin() + tree_at);
    size_t name_len = meta.profile_name.size();
    // Cuts off the name and its length. The extra 1 is right only while the name is at most 250
    // bytes long, because a longer one would have a length of more than one byte.
    huge.resize(huge.size() - name_len - 1);
    for (uint8_t x : {0xFD, 0, 0, 0, 0, 1, 0, 0, 0}) huge.push_back(x);
    // The tree bytes are put back behind the false length, so the reader takes them as more of the
    // name and runs out of data far short of the declared size.
    huge.insert(huge.end(), payload.begin() + tree_at, payload.end());
    auto p = dir / "huge.nrx";
    write_raw(p, file_bytes(3, 0, huge));
    auto got = load_solution_file(p);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), HasSubstr("unexpected end of stream"));
}

// Files that decode cleanly but whose structure the engine could not trust.
TEST(SolutionIoFile, StructuralFaultsAreRefusedBeforeTheEngine) {
    auto dir = temp_dir("structure");
    struct Row {
        const char* name;
        // Changes a fresh copy of the small solver. The links between nodes must form one tree: a
        // child comes after its parent in the list, has no second parent, and no node is left
        // unreached. Together these rule out cycles.
        std::function<void(SerializableSolverV3&)> damage;
        // Part of the expected message. A node's pot must equal the starting pot plus both
        // contributions: node 6 has 1800 + 900 + 0 = 2700, so 2701 is refused. Lowering the
        // starting pot to 1700 makes the root, with nothing contributed, the first node to
        // disagree. Hands stop at 1326, the number of two-card pairs in 52 cards, so 1327 is one
        // too many.
        std::string want;
    } rows[] = {
        {"child past the end", [](auto& s) { s.tree.nodes[6].children[1] = 99; }, "node 6: child 99 is past the last node 8"},
        {"child backwards", [](auto& s) { s.tree.nodes[6].children[0] = 2; }, "node 6: child 2 does not come after it"},
        {"child shared", [](auto& s) { s.tree.nodes[6].children[1] = 7; }, "child 7 already has a parent"},
        {"unreached node", [](auto& s) { s.tree.nodes[0].children = {1}; s.tree.nodes[0].actions.pop_back(); },
         "node 6: no node leads to it"},
        {"actions vs children", [](auto& s) { s.tree.nodes[1].actions.pop_back(); }, "node 1: 1 actions but 2 children"},
        {"showdown card 52", [](auto& s) { s.tree.nodes[3].cards[1] = 52; }, "showdown card 1 is byte 52"},
        {"showdown of 3 cards", [](auto& s) { s.tree.nodes[3].cards.push_back(9); }, "node 3: showdown line of 3 cards"},
        {"showdown with child", [](auto& s) { s.tree.nodes[3].children = {4}; s.tree.nodes[2].children = {3};
                                              // Node 2 must stay consistent for the fault to be
                                              // found at node 3. It gives up node 4, which would
                                              // otherwise have two parents, and its cards, weights
                                              // and classes shrink to one entry to match its
                                              // single child.
                                              s.tree.nodes[2].cards = {40}; s.tree.nodes[2].weights = {1};
                                              s.tree.nodes[2].classes = {{40}}; }, "node 3: showdown with children"},
        {"chance cards short", [](auto& s) { s.tree.nodes[2].cards.pop_back(); }, "node 2: 1 dealt cards but 2 children"},
        {"chance weights long", [](auto& s) { s.tree.nodes[2].weights.push_back(1); }, "node 2: 3 class weights"},
        {"chance class card", [](auto& s) { s.tree.nodes[2].classes[1][2] = 200; }, "class card 2 is byte 200"},
        {"iso over asymmetric ranges", [](auto& s) { s.tree.isomorphic = true; },
         "damaged solution file: iso tree over ranges that are not suit-symmetric"},
        {"board short", [](auto& s) { s.board.pop_back(); }, "board: 2 cards"},
        {"board repeat", [](auto& s) { s.board[2] = 51; }, "board: a card repeats"},
        {"hand same cards", [](auto& s) { s.ip_combos[2].c2 = 30; }, "IP hand 2: cards 30 and 30"},
        {"hand card 60", [](auto& s) { s.oop_combos[0].c1 = 60; }, "OOP hand 0: cards 60 and 5"},
        {"hand weight NaN", [](auto& s) { s.oop_combos[1].weight = std::nanf(""); }, "OOP hand 1: weight"},
        {"too many hands", [](auto& s) { s.ip_combos.resize(1327, s.ip_combos[0]); }, "IP hands: 1327 entries"},
        {"missing row", [](auto& s) { s.strategy_rows.pop_back(); }, "strategy rows: 8 rows for 9 nodes"},
        {"row too short", [](auto& s) { s.strategy_rows[6].pop_back(); }, "node 6: strategy row of 7 bytes, 8 expected"},
        {"row on a fold", [](auto& s) { s.strategy_rows[5] = {1}; }, "node 5: strategy row of 1 bytes, 0 expected"},
        {"no nodes", [](auto& s) { s.tree.nodes.clear(); s.strategy_rows.clear(); }, "the tree has no nodes"},
        // Values no solve could have produced.
        {"pot at i32 max", [](auto& s) { s.tree.starting_pot = 2147483647; }, "starting pot 2147483647 is outside"},
        {"negative bet", [](auto& s) { s.tree.nodes[0].actions[1].amount = -900; }, "node 0: bet amount -900"},
        {"pot off its contributions", [](auto& s) { s.tree.nodes[6].pot = 2701; },
         "node 6: pot 2701 does not match its contributions (900 and 0 on a starting pot of 1800)"},
        {"contributions off the pot", [](auto& s) { s.tree.nodes[5].committed = {0, 800}; },
         "node 5: pot 2700 does not match its contributions"},
        {"root off the starting pot", [](auto& s) { s.tree.starting_pot = 1700; },
         "node 0: pot 1800 does not match its contributions (0 and 0 on a starting pot of 1700)"},
        {"infinite rake", [](auto& s) { s.tree.rake_rate = INFINITY; }, "rake rate inf is not a fraction"},
        {"hand on the board", [](auto& s) { s.oop_combos[0] = {1.0f, 0, 5}; }, "OOP hand 0 holds a board card"},
        {"hand twice", [](auto& s) { s.ip_combos[1] = s.ip_combos[0]; }, "IP hand 1 is listed twice"},
        {"chance card on the board", [](auto& s) { s.tree.nodes[2].cards[0] = 51; }, "node 2: dealt card 51 is on the board"},
        {"showdown card on the board", [](auto& s) { s.tree.nodes[3].cards = {47, 8}; }, "node 3: dealt card 47 is on"},
    };
    for (const auto& r : rows) {
        auto s = small_solver();
        r.damage(s);
        auto p = dir / "s.nrx";
        // Writing damaged records succeeds: the writer stores what it is given, and the structure
        // is judged when the file is loaded.
        ASSERT_TRUE(write_solution_records(p, small_meta(), s).ok()) << r.name;
        auto got = load_solution_file(p);
        ASSERT_FALSE(got.ok()) << r.name;
        EXPECT_THAT(got.error(), StartsWith("damaged solution file: ")) << r.name;
        EXPECT_THAT(got.error(), HasSubstr(r.want)) << r.name;
    }
}

TEST(SolutionIoFile, StreamsThatExpandPastTheBudgetAreRefused) {
    // A tree that claims 2^40 nodes, then 256 MiB of zeros: every zero node decodes, so only
    // the budget stops it. Compressed, the file is a few kilobytes.
    PayloadWriter w;
    encode_meta(w, small_meta(), MetaForm::Current);
    w.write_varint(uint64_t(1) << 40);
    Bytes head = w.take_bytes();
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Room for the head and for one more MiB, which is plenty for compressed zeros. The loops
    // below go on until zstd has taken all input, so the output must not fill up before that.
    Bytes body(ZSTD_compressBound(head.size()) + (size_t(1) << 20));
    ZSTD_outBuffer out{body.data(), body.size(), 0};
    ZSTD_inBuffer in{head.data(), head.size(), 0};
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
    const Bytes zeros(size_t(1) << 20, 0);
    for (int i = 0; i < 256; ++i) {
        // zstd advances pos as it reads, so each of the 256 rounds needs a new view of the same 1
        // MiB block.
        ZSTD_inBuffer z{zeros.data(), zeros.size(), 0};
        while (z.pos < z.size) ZSTD_compressStream2(cctx, &out, &z, ZSTD_e_continue);
    }
    ZSTD_inBuffer none{nullptr, 0, 0};
    // Ending a frame may take several calls. The return value is what is still to be flushed, and
    // 0 means the frame is complete.
    while (ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end) != 0) {}
    ZSTD_freeCCtx(cctx);
    body.resize(out.pos);
    // Makes sure the input really is small on disk, so that the refusals below are due to the
    // expanded size and not to the size of the file.
    EXPECT_LT(body.size(), 64u * 1024);

    auto dir = temp_dir("bomb");
    const auto p = dir / "bomb.nrx";
    write_raw(p, file_bytes(3, NRX_FLAG_ZSTD, body));
    const uint64_t budget = uint64_t(64) << 20;
    auto got = load_solution_file(p, nullptr, budget);
    ASSERT_FALSE(got.ok());
    // 67108864 is the 64 MiB passed in. Version 3 is decoded as it is decompressed, so the budget
    // runs out in the middle of a record and the message can name it.
    EXPECT_THAT(got.error(), HasSubstr("memory budget of 67108864 bytes in the tree"));
    // The version-2 path holds the whole payload: its decompression stops at the budget.
    write_raw(p, file_bytes(2, NRX_FLAG_ZSTD, body));
    got = load_solution_file(p, nullptr, budget);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), HasSubstr("expands past the memory budget of 67108864 bytes"));
    // A version-2 payload that fits decompressed still cannot decode past what is left.
    Bytes plain = head;
    plain.resize(head.size() + (size_t(16) << 20), 0);
    write_raw(p, file_bytes(2, NRX_FLAG_PLAIN, plain));
    got = load_solution_file(p, nullptr, budget);
    ASSERT_FALSE(got.ok());
    // The payload held in memory is charged first. About 16 of the 64 MiB are gone before decoding
    // starts, and the message gives the remainder, not the full budget.
    EXPECT_THAT(got.error(), HasSubstr("memory budget of " + std::to_string(budget - plain.size()) + " bytes in the tree"));
    // The default budget leaves part of the memory free: of the 100 MiB reported here, 85 may be
    // used.
    EXPECT_EQ(solution_read_budget(FixedMemoryInfo(uint64_t(100) << 20)), uint64_t(85) << 20);
}

TEST(SolutionIoFile, AShortReadNamesItsRecord) {
    PayloadWriter meta;
    encode_meta(meta, small_meta(), MetaForm::Current);
    Bytes payload = v3_payload(small_meta(), small_solver());
    auto dir = temp_dir("short");
    const auto p = dir / "short.nrx";
    // The meta is complete and five bytes follow it, so the data ends within the first nodes. The
    // error must name the record being read at that point, not the one before it.
    write_raw(p, file_bytes(3, NRX_FLAG_PLAIN, Bytes(payload.begin(), payload.begin() + std::ptrdiff_t(meta.bytes().size() + 5))));
    auto got = load_solution_file(p);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), HasSubstr("failed in the tree: unexpected end of stream")) << got.error();
}

TEST(SolutionIoFile, Version2FixturesLoadWithCountersAndEvRows) {
    auto dir = temp_dir("v2");
    auto meta = small_meta();
    auto v2 = small_v2();
    Bytes payload = v2_payload(meta, v2);
    Bytes with_tail = payload;
    // Three bytes too many. Version 2 ignores what comes after its last record, whereas version 3
    // refuses even a single extra byte.
    with_tail.insert(with_tail.end(), {1, 2, 3});
    struct Row {
        const char* name;
        Bytes file;
    } rows[] = {
        {"plain", file_bytes(2, 0, payload)},
        {"zstd", file_bytes(2, 1, zstd_compress(payload))},
        {"two zstd frames", [&] {
             // The cut at byte 40 pays no heed to field limits. A zstd file may consist of several
             // frames in a row, so the reader has to go on after the first one ends and join the
             // two outputs.
             Bytes half1(payload.begin(), payload.begin() + 40), half2(payload.begin() + 40, payload.end());
             Bytes z = zstd_compress(half1), z2 = zstd_compress(half2);
             z.insert(z.end(), z2.begin(), z2.end());
             return file_bytes(2, 1, z);
         }()},
        {"trailing bytes ignored", file_bytes(2, 0, with_tail)},
    };
    for (const auto& r : rows) {
        auto p = dir / "v2.nrx";
        write_raw(p, r.file);
        uint32_t version = 0;
        auto got = load_solution_file(p, &version);
        ASSERT_TRUE(got.ok()) << r.name << ": " << got.error();
        EXPECT_EQ(version, 2u);
        EXPECT_EQ(got->iteration_counter, v2.iteration_counter) << r.name;
        // Version 2 stores strategy sums as floats, so they land in float_rows and byte_rows stays
        // empty, the reverse of a version-3 file.
        EXPECT_EQ(got->float_rows, v2.strategy_sum_rows) << r.name;
        EXPECT_TRUE(got->byte_rows.empty());
        EXPECT_EQ(got->ev_lists[0], v2.first_ev_rows) << r.name;
        EXPECT_EQ(got->ev_lists[1], v2.second_ev_rows) << r.name;
        EXPECT_EQ(got->meta.profile_name, meta.profile_name);
        EXPECT_TRUE(got->meta.config.bucket_fallback);
    }
}

TEST(SolutionIoFile, DamagedVersion2FilesAreRefused) {
    auto dir = temp_dir("v2bad");
    auto meta = small_meta();
    Bytes payload = v2_payload(meta, small_v2());
    struct Row {
        const char* name;
        // A function, so each file is built only when its row runs, and a row can alter its own
        // copy of the records or of the bytes.
        std::function<Bytes()> file;
        std::string want;
    } rows[] = {
        {"ends inside the last EV rows", [&] { return file_bytes(2, 0, Bytes(payload.begin(), payload.end() - 3)); },
         "payload decode (v2): input too short"},
        {"zstd damaged", [&] { auto z = zstd_compress(payload); z[z.size() / 2] ^= 0x55; z.resize(z.size() - 2); return file_bytes(2, 1, z); },
         "zstd decode: "},
        {"bad discarded rows", [&] {
             auto s = small_v2();
             Bytes b = v2_payload(meta, s);
             // Find the discarded table: it follows the IP hands; rebuild with a length marker FF there.
             PayloadWriter w;
             encode_meta(w, meta, MetaForm::Current);
             encode_stored_tree(w, s.tree);
             w.write_byte_list(s.board);
             encode_combos(w, s.oop_combos);
             encode_combos(w, s.ip_combos);
             // Encoding all that precedes the table gives its offset, and the byte found there
             // starts its row count. FF is no valid length marker, so the load fails even though
             // the table's contents would be thrown away: the rows still have to be decoded to
             // find where the next record begins.
             b[w.bytes_written()] = 0xFF;
             return file_bytes(2, 0, b);
         }, "payload decode (v2): bad integer marker: expected list length"},
        {"more strategy rows than nodes", [&] { auto s = small_v2(); s.strategy_sum_rows.push_back({}); return file_bytes(2, 0, v2_payload(meta, s)); },
         "damaged solution file: strategy rows: 10 rows for 9 nodes"},
        {"strategy row length", [&] { auto s = small_v2(); s.strategy_sum_rows[0].push_back(1); return file_bytes(2, 0, v2_payload(meta, s)); },
         "damaged solution file: node 0: strategy row of 7 values, 6 expected"},
        {"EV list short", [&] { auto s = small_v2(); s.first_ev_rows.pop_back(); return file_bytes(2, 0, v2_payload(meta, s)); },
         "damaged solution file: node EV rows: 8 rows for 9 nodes"},
        {"action EV row length", [&] { auto s = small_v2(); s.second_ev_rows[6].pop_back(); return file_bytes(2, 0, v2_payload(meta, s)); },
         "damaged solution file: node 6: action EV row of 7 values, 8 expected"},
    };
    for (const auto& r : rows) {
        auto p = dir / "b.nrx";
        write_raw(p, r.file());
        auto got = load_solution_file(p);
        ASSERT_FALSE(got.ok()) << r.name;
        EXPECT_THAT(got.error(), StartsWith(r.want)) << r.name;
    }
    // Every prefix of a plain version-2 file fails with a message.
    Bytes whole = file_bytes(2, 0, payload);
    for (size_t len = 0; len < whole.size(); ++len) {
        auto p = dir / "prefix.nrx";
        write_raw(p, Bytes(whole.begin(), whole.begin() + len));
        EXPECT_FALSE(load_solution_file(p).ok()) << "prefix " << len;
    }
}

TEST(SolutionIoFile, AFailedSaveLeavesThePreviousFileWhole) {
    auto dir = temp_dir("failsave");
    auto p = dir / "keep.nrx";
    ASSERT_TRUE(write_solution_records(p, small_meta(), small_solver()).ok());
    Bytes before = read_all(p);

    auto big = small_solver();
    big.strategy_rows[0].assign(6, 1);
    set_atomic_write_fail_after_for_tests(12);
    auto failed = write_solution_records(p, small_meta(), big);
    // Switched off before the first ASSERT. The setting outlives this call, so a test that
    // returned early would leave later writes failing too.
    set_atomic_write_fail_after_for_tests(-1);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error(), StartsWith("write payload: "));
    EXPECT_THAT(failed.error(), HasSubstr("No space left on device"));
    // The old file must still be there byte for byte, which shows that the failed save did not
    // write into it directly.
    EXPECT_EQ(read_all(p), before);
    // No temporary is left behind.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    // A failure while the payload is still being encoded (a bigger payload spills its
    // buffers to the file during the encode) names the encoder.
    std::vector<std::vector<uint8_t>> big_rows(12000, std::vector<uint8_t>(4096));
    // A fixed seed gives the same bytes on each run. The top byte of each step is used because the
    // low bits of such a generator repeat quickly. Rows that zstd could shrink to almost nothing
    // would not produce enough output during the encode to meet the failing write.
    uint32_t x = 1;
    for (auto& r : big_rows)
        for (auto& b : r) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    // One compression worker: its few job slots make the encoder wait for compressed output,
    // so the failing file write happens during the encode whatever the machine's speed.
    set_reported_processors_for_tests(1);
    set_atomic_write_fail_after_for_tests(4096);
    // Encodes only the rows, about 49 MB, without meta or tree. The result is not a loadable
    // solution and need not be, since the write is meant to fail and nothing reads it.
    auto spilled = write_nrx_file(p, [&](PayloadWriter& w) { encode_byte_rows(w, big_rows); });
    set_atomic_write_fail_after_for_tests(-1);
    // Reported count and write limit are both put back before the ASSERT below can leave the test.
    set_reported_processors_for_tests(0);
    ASSERT_FALSE(spilled.ok());
    EXPECT_THAT(spilled.error(), StartsWith("payload encode: write failed after "));
    EXPECT_THAT(spilled.error(), HasSubstr("No space left on device"));
    EXPECT_EQ(read_all(p), before);

    // A parent that is a file: the folder cannot be made.
    auto blocker = dir / "plainfile";
    write_raw(blocker, Bytes{1});
    auto under = write_solution_records(blocker / "x.nrx", small_meta(), small_solver());
    ASSERT_FALSE(under.ok());
    // The message names the folder that could not be made, not the file that was to go into it.
    EXPECT_THAT(under.error(), StartsWith("create dir " + blocker.string() + ": "));
}

// The worker count equals the reported processors up to a ceiling of 16, so 32 gives 16. A report
// of 0 gives no number to go by and falls back to 4.
TEST(SolutionIoFile, CompressionWorkersFollowTheProcessorCount) {
    struct Row {
        unsigned reported, want;
    } rows[] = {{0, 4}, {1, 1}, {8, 8}, {16, 16}, {32, 16}};
    for (auto r : rows) EXPECT_EQ(zstd_worker_count(r.reported), r.want) << r.reported;

    auto dir = temp_dir("threads");
    // The table calls the rule directly; this part shows that a real save applies it as well,
    // through the thread count in its statistics.
    set_reported_processors_for_tests(32);
    auto st = write_solution_records(dir / "t.nrx", small_meta(), small_solver());
    set_reported_processors_for_tests(0);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(st->zstd_threads, 16u);

    // Sizes are divided by 1,000,000 and printed without trailing zeros or an exponent: 3,000,000
    // bytes give 3 and 20 bytes give 0.00002. Times have one decimal; 1.25 lies exactly between
    // two of them and goes to the even digit, 1.2.
    NrxWriteStats stats{1'234'567, 512, 16};
    EXPECT_EQ(save_log_line("/x/a.nrx", 1.25f, 0.04f, stats),
              "[save] /x/a.nrx: quantize 1.2s, encode+compress+write 0.0s (1.234567 MB -> 0.000512 MB, 16 zstd threads)");
    stats = {3'000'000, 20, 4};
    EXPECT_EQ(save_log_line("b.nrx", 0.0f, 2.0f, stats),
              "[save] b.nrx: quantize 0.0s, encode+compress+write 2.0s (3 MB -> 0.00002 MB, 4 zstd threads)");
}

}  // namespace

namespace {

// The small records as committed bytes: the format is pinned by this file, not by the
// encoder that wrote it, so a change to any field's encoding fails here first.
Bytes golden_payload() {
    std::ifstream in(std::filesystem::path(NORVIK_TEST_DATA) / "solution" / "small_v3_payload.hex");
    Bytes out;
    std::string hex;
    // Reading word by word skips line breaks, so the layout of the hex file is free as long as no
    // byte is split between lines. A file that cannot be opened gives no words and so an empty
    // result, which the test checks first.
    while (in >> hex)
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(SolutionIoFile, SmallRecordsEncodeToTheCommittedPayload) {
    const Bytes golden = golden_payload();
    ASSERT_FALSE(golden.empty());
    // Setting the variable rewrites the hex file from the current encoder. The bytes in golden
    // were read before that, so the comparison in the same run is still against the earlier
    // content.
    if (std::getenv("NORVIK_WRITE_GOLDEN")) {
        std::ofstream out(std::filesystem::path(NORVIK_TEST_DATA) / "solution" / "small_v3_payload.hex");
        const Bytes now = v3_payload(small_meta(), small_solver());
        for (std::size_t i = 0; i < now.size(); ++i) out << fmt::format("{:02x}{}", now[i], i % 32 == 31 ? "\n" : "");
        out << "\n";
    }
    EXPECT_EQ(v3_payload(small_meta(), small_solver()), golden);
    // And the committed bytes open as those records.
    auto dir = temp_dir("golden");
    // Written uncompressed under a version-3 header, so the loader sees the committed bytes
    // exactly as they are. This covers the decoder too: a matching change in encoder and decoder
    // would pass a round trip, but not this.
    write_raw(dir / "golden.nrx", file_bytes(3, 0, golden));
    auto loaded = load_solution_file(dir / "golden.nrx");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->meta.iterations, small_meta().iterations);
    EXPECT_EQ(loaded->meta.profile_name, small_meta().profile_name);
    EXPECT_EQ(loaded->meta.config.flop_bets, small_meta().config.flop_bets);
    EXPECT_EQ(as_v3(*loaded).tree.nodes.size(), small_solver().tree.nodes.size());
    EXPECT_EQ(as_v3(*loaded).strategy_rows, small_solver().strategy_rows);
    EXPECT_EQ(as_v3(*loaded).iteration_counter, small_solver().iteration_counter);
}

}  // namespace
