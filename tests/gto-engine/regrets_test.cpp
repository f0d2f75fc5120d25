/*
 * Checks three ways of storing one row of floats per tree node: as f32, as half floats with a
 * scale per row, and as bytes. Row lengths become cumulative offsets, write_node encodes a row at
 * its offset, and read_node or decode_row turns it back into floats for comparison. The layers
 * beneath are tested by themselves: half conversion against the compiler and a scalar twin,
 * offsets at their width and word boundaries, and prefaulting by page residency. The switch that
 * forces the scalar path outlives a call, so the helper that sets it also clears it.
 */
#include "gto-engine/src/concurrent_regrets.h"

#include "gto-engine/src/cfr/lanes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <limits>
#include <random>
#include <vector>

namespace gto {
namespace {

using Lens = std::vector<std::uint64_t>;

// Runs `body` once on the SIMD path (when the machine has it) and once on the scalar twin.
template <typename F>
void on_both_paths(F body) {
    // The setting persists between calls, so the last line turns the SIMD path back on for the
    // tests that follow. The string passed to the body names the path in failure messages.
    lanes::set_force_scalar(false);
    body("simd");
    lanes::set_force_scalar(true);
    body("scalar");
    lanes::set_force_scalar(false);
}

// Returns the panic's message, or a marker text when nothing was thrown, so that a missing panic
// shows up as an ordinary string mismatch. Exceptions of other types pass through.
std::string panic_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const norvik::Panic& p) {
        return p.what();
    }
    return "<no panic>";
}

// ---------------------------------------------------------------------------------------
// Half conversion

TEST(HalfConversion, DecodeOfEveryHalfMatchesCompilerAndHardware) {
    // There are just 65536 halves, so all are tried. Comparing bit patterns tells -0 from +0,
    // which a float comparison would not. For NaN the scalar decoder only has to return some NaN,
    // as the payload may differ from the compiler's.
    for (std::uint32_t h = 0; h < 65536; ++h) {
        const float scalar = half::to_f32_scalar(std::uint16_t(h));
        const float reference = float(std::bit_cast<_Float16>(std::uint16_t(h)));
        if (std::isnan(reference)) {
            ASSERT_TRUE(std::isnan(scalar)) << h;
        } else {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(scalar), std::bit_cast<std::uint32_t>(reference)) << h;
        }
    }
    // The skip comes after the scalar check, so machines without the instructions still run that
    // half of the test.
    if (!half::f16c_available()) GTEST_SKIP() << "no F16C";
    std::vector<std::uint16_t> all(65536);
    for (std::uint32_t h = 0; h < 65536; ++h) all[h] = std::uint16_t(h);
    std::vector<float> hw(all.size()), sw(all.size());
    // A scale of 1 leaves the values alone, so this compares the bare conversion of the two paths.
    // NaN payloads must agree here as well.
    half::decode_scaled(hw.data(), all.data(), 1.0f, all.size());
    half::decode_scaled_scalar(sw.data(), all.data(), 1.0f, all.size());
    for (std::uint32_t h = 0; h < 65536; ++h)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(hw[h]), std::bit_cast<std::uint32_t>(sw[h])) << h;
}

std::vector<float> encode_samples() {
    // The values sit at the edges of the format. 65504 is the largest half; 65519.99 still rounds
    // down to it, while 65520 is halfway to the next step and becomes infinity. 0x1p-24 is the
    // smallest subnormal, 0x1p-25 is halfway to zero and goes to the even 0, and 0x1.8p-25 rounds
    // up. 0x1.002p0 lies halfway between 1 and the next half, 0x1.004p0.
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 65504.0f, 65519.99f, 65520.0f, 70000.0f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), std::bit_cast<float>(0x7f800001u),
                            std::bit_cast<float>(0xffc12345u), 0x1p-14f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f, 0x1p-26f,
                            0x1.004p0f, 0x1.006p0f, 0x1.002p0f, 1e-45f, 6.1e-5f, 0.33333334f};
    std::mt19937 rng(7);
    // Every exponent near the half range, with random mantissas (including exact ties).
    for (int i = 0; i < 200000; ++i) {
        std::uint32_t bits = rng();
        // Biased exponents 96 to 145 stand for 2^-31 to 2^18. That reaches below the smallest
        // subnormal half and above the largest finite one, so underflow and overflow are both
        // sampled.
        const std::uint32_t exp = 96 + rng() % 50;
        // Keeps the random sign and mantissa and replaces just the exponent field.
        bits = (bits & 0x807fffffu) | (exp << 23);
        // A float has 23 mantissa bits and clearing 12 leaves 11, one more than a half stores. A
        // value in the normal range is then either exact or exactly halfway, which random bits
        // would rarely produce.
        if (i % 4 == 0) bits &= ~0xfffu;  // many halfway and exact cases
        v.push_back(std::bit_cast<float>(bits));
    }
    return v;
}

TEST(HalfConversion, EncodeMatchesCompilerAndHardwareBitForBit) {
    const std::vector<float> in = encode_samples();
    for (float f : in) {
        const std::uint16_t scalar = half::from_f32_scalar(f);
        // A NaN must stay a NaN: exponent bits all set and a mantissa that is not zero, since a
        // zero mantissa would read as infinity. Which payload it carries is left open against the
        // compiler.
        if (std::isnan(f)) {
            ASSERT_EQ(scalar & 0x7c00u, 0x7c00u);
            ASSERT_NE(scalar & 0x3ffu, 0u);
        } else {
            ASSERT_EQ(scalar, std::bit_cast<std::uint16_t>(_Float16(f))) << f;
        }
    }
    if (!half::f16c_available()) GTEST_SKIP() << "no F16C";
    std::vector<std::uint16_t> hw(in.size()), sw(in.size());
    half::encode_scaled(hw.data(), in.data(), 1.0f, in.size());
    half::encode_scaled_scalar(sw.data(), in.data(), 1.0f, in.size());
    // Between the two library paths the bits must match for NaN too, so that stored rows do not
    // depend on the machine that wrote them.
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(hw[i], sw[i]) << "value " << in[i] << " bits " << std::bit_cast<std::uint32_t>(in[i]);
}

// Slow reference: the half whose value is nearest, ties to the even bit pattern.
std::uint16_t nearest_half_brute_force(float f) {
    std::uint16_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    // The search stops before 0x7c00, the pattern of infinity, so it fits only inputs within the
    // finite range. It walks all finite halves for one value, which is why the test feeds it a few
    // dozen numbers and not the large sample above.
    for (std::uint32_t h = 0; h < 0x7c00; ++h) {
        for (std::uint32_t sign : {0u, 0x8000u}) {
            const auto hh = std::uint16_t(h | sign);
            const double d = std::fabs(double(half::to_f32_scalar(hh)) - double(f));
            // On equal distance a candidate replaces the current best only if its last bit is 0
            // and the best one's is 1. This is ties-to-even, since neighbouring halves differ in
            // that bit.
            if (d < best_d || (d == best_d && (hh & 1u) == 0 && (best & 1u) == 1)) best_d = d, best = hh;
        }
    }
    return best;
}

TEST(HalfConversion, EncodeIsNearestHalfTiesToEven) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> in = {0.5f, -1.0f, 0.25f, 0x1.0018p0f /* halfway, odd below */, 0x1.0008p0f /* halfway, even below */};
    for (int i = 0; i < 60; ++i) in.push_back(u(rng));
    for (float f : in) {
        // Zero is left out because +0 and -0 are equally near and the search cannot tell which
        // sign is wanted.
        if (f == 0.0f) continue;
        ASSERT_EQ(half::from_f32_scalar(f), nearest_half_brute_force(f)) << f;
    }
}

TEST(HalfConversion, LaneTailsAgreeWithScalarTwin) {
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 100.0f);
    // Lengths 0 to 21 cover the empty row, rows shorter than an 8-wide lane and all remainders
    // after a full lane; 13, for example, is one lane and a tail of five.
    for (std::size_t n = 0; n <= 21; ++n) {
        std::vector<float> in(n);
        for (auto& x : in) x = g(rng);
        if (n > 3) in[2] = std::numeric_limits<float>::quiet_NaN();  // never the maximum
        // One extra element holds a marker value. If a tail were handled by a full-width store,
        // the marker would be overwritten and the check after the call would catch it.
        std::vector<std::uint16_t> ha(n + 1, 0xabcd), hb(n + 1, 0xabcd);
        half::encode_scaled(ha.data(), in.data(), 0.01f, n);
        half::encode_scaled_scalar(hb.data(), in.data(), 0.01f, n);
        EXPECT_EQ(ha, hb) << "n=" << n;
        EXPECT_EQ(ha[n], 0xabcd) << "encode wrote past the tail, n=" << n;
        std::vector<float> fa(n + 1, -7.0f), fb(n + 1, -7.0f);
        half::decode_scaled(fa.data(), ha.data(), 3.0f, n);
        half::decode_scaled_scalar(fb.data(), hb.data(), 3.0f, n);
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(fa[i]), std::bit_cast<std::uint32_t>(fb[i])) << n << "/" << i;
        EXPECT_EQ(fa[n], -7.0f) << "decode wrote past the tail, n=" << n;
        EXPECT_EQ(half::max_abs(in.data(), n), half::max_abs_scalar(in.data(), n)) << "n=" << n;
    }
}

// ---------------------------------------------------------------------------------------
// Encoding examples of the three forms

TEST(HalfRegrets, RowEncodingExamples) {
    struct Case {
        const char* name;
        std::vector<float> row;
        float scale;
        std::vector<std::uint16_t> halves;
        std::vector<float> read;
    };
    const float tiny = 1e-39f;  // subnormal maximum: its reciprocal overflows
    // In the mixed row the largest magnitude is 4, so the stored values are 2/4 = 0.5 (0x3800), -1
    // (0xbc00) and 0.25 (0x3400), and reading multiplies by 4 again. A row whose maximum has no
    // finite reciprocal is stored as zeros with scale 0. A NaN does not affect the scale but is
    // itself stored as a NaN.
    const Case cases[] = {
        {"zeros", {0, 0, 0}, 0.0f, {0, 0, 0}, {0, 0, 0}},
        {"mixed", {2, -4, 1}, 4.0f, {0x3800, 0xbc00, 0x3400}, {2, -4, 1}},
        {"single negative", {-3}, 3.0f, {0xbc00}, {-3}},
        {"subnormal max is zero", {tiny, -tiny / 2}, 0.0f, {0, 0}, {0, 0}},
        {"NaN ignored for scale", {std::numeric_limits<float>::quiet_NaN(), 8, -2}, 8.0f, {0x7e00, 0x3c00, 0xb400}, {}},
    };
    on_both_paths([&](const char* path) {
        for (const Case& c : cases) {
            // The row under test sits between two empty nodes, so the lookup of its scale has to
            // step over a node without one, and both neighbours must report 0.
            const Lens lens = {0, c.row.size(), 0};
            HalfRegrets s(lens);
            s.write_node(1, c.row);
            EXPECT_EQ(s.scale(1), c.scale) << path << ": " << c.name;
            EXPECT_EQ(std::vector<std::uint16_t>(s.halves(1), s.halves(1) + c.row.size()), c.halves) << path << ": " << c.name;
            // The NaN case has no expected values to read back, because NaN does not compare equal
            // to itself.
            if (!c.read.empty()) {
                EXPECT_EQ(s.read_node(1), c.read) << path << ": " << c.name;
            }
            EXPECT_EQ(s.scale(0), 0.0f);
            EXPECT_EQ(s.scale(2), 0.0f);
        }
    });
}

TEST(HalfRegrets, EmptyRowSetsScaleToZero) {
    const Lens lens = {3, 0};
    HalfRegrets s(lens);
    s.write_node(0, std::vector<float>{1, 2, 4});
    // An empty row may be written to a node of length 0. It has no stored scale, and the row
    // beside it must keep its own.
    s.write_node(1, std::vector<float>{});
    EXPECT_EQ(s.scale(1), 0.0f);
    EXPECT_EQ(s.scale(0), 4.0f);
    EXPECT_TRUE(s.read_node(1).empty());
    EXPECT_EQ(s.read_node(0), (std::vector<float>{1, 2, 4}));
}

// Scales are kept for non-empty rows only: each row finds its own among empty rows at any
// position (word boundaries of the rank included), and an all-zero row keeps scale 0.
TEST(HalfRegrets, ScalesOfRowsAmongEmptyOnes) {
    Lens lens(200, 0);
    const std::size_t rows[] = {0, 1, 63, 64, 65, 127, 128, 199};
    for (std::size_t n : rows) lens[n] = n % 3 + 1;
    HalfRegrets s(lens);
    // Eight of the 200 nodes have rows, so eight scales are stored, and a node finds its scale by
    // counting the rows before it. The nodes 63, 64, 65, 127 and 128 lie around the 64-bit word
    // limits where such a count goes wrong by one most easily.
    EXPECT_EQ(s.scales.size(), std::size(rows));
    EXPECT_EQ(s.offsets.rows(), std::size(rows));
    for (std::size_t n : rows) {
        std::vector<float> row(lens[n], 0.0f);
        // The last value is the row's maximum, so it is stored as 1, which a half holds exactly.
        // This lets the test compare scale and contents for equality; a scale taken from another
        // row would return the wrong n + 1.
        if (n != 64) row.back() = float(n + 1);  // node 64 stays zero
        s.write_node(n, row);
    }
    for (std::size_t n = 0; n < lens.size(); ++n) {
        const bool has = lens[n] != 0;
        EXPECT_EQ(s.scale(n), has && n != 64 ? float(n + 1) : 0.0f) << n;
        std::vector<float> want(lens[n], 0.0f);
        if (has && n != 64) want.back() = float(n + 1);
        EXPECT_EQ(s.read_node(n), want) << n;
    }
}

TEST(HalfRegrets, RoundTripStaysWithinHalfPrecisionOfTheScale) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 50.0f);
    const Lens lens = {37, 8, 1, 100};
    HalfRegrets s(lens);
    // Both passes write to the same store, so the second also shows that a write replaces the
    // earlier row and its scale completely.
    on_both_paths([&](const char* path) {
        for (std::size_t node = 0; node < lens.size(); ++node) {
            std::vector<float> row(lens[node]);
            for (auto& x : row) x = g(rng);
            s.write_node(node, row);
            const float scale = s.scale(node);
            EXPECT_EQ(scale, half::max_abs_scalar(row.data(), row.size())) << path;
            const std::vector<float> back = s.read_node(node);
            for (std::size_t i = 0; i < row.size(); ++i) {
                EXPECT_LE(std::fabs(back[i]), scale) << path;
                // A half in [-1, 1] keeps 11 significant bits; below 2^-14 it is subnormal.
                const float tol = std::max(std::fabs(row[i]) * 0x1p-11f, scale * 0x1p-24f) * 1.0001f;
                // The factor 1.0001 leaves room for the rounding of the scaling itself. For a
                // value of 50 in a row of scale 100 the bound is about 50 / 2048 = 0.024.
                EXPECT_NEAR(back[i], row[i], tol) << path << " node " << node << " i " << i;
            }
        }
    });
}

TEST(U8Rows, ByteEncodingExamples) {
    struct Case {
        const char* name;
        float value;
        std::uint8_t byte;
    };
    // Values are limited to 0 to 1, multiplied by 255 and rounded: 0.5 gives 127.5 and so 128, and
    // 0.1 gives 25.5 and so 26. NaN becomes 0, as the conversion of a NaN to an integer is
    // undefined in C++.
    const Case cases[] = {
        {"half rounds away from zero", 0.5f, 128}, {"zero", 0.0f, 0},   {"one", 1.0f, 255},
        {"above one", 1.7f, 255},                  {"negative", -0.2f, 0}, {"NaN", std::nanf(""), 0},
        {"a tenth", 0.1f, 26},      {"infinity", INFINITY, 255},
    };
    for (const Case& c : cases) {
        // The saved row is empty although the node has length 1. This is how a row that was not
        // yet written looks, and the first write gives it its bytes.
        auto made = U8Rows::create({{}}, {1});
        ASSERT_TRUE(made.ok());
        U8Rows s = std::move(made).value();
        s.write_node(0, std::vector<float>{c.value});
        ASSERT_EQ(s.rows[0].size(), 1u) << c.name;
        EXPECT_EQ(s.rows[0][0], c.byte) << c.name;
        EXPECT_EQ(s.read_node(0)[0], float(c.byte) * 0.003921569f) << c.name;
    }
    U8Rows s = U8Rows::create({{}}, {1}).value();
    s.write_node(0, std::vector<float>{0.5f});
    // Reading divides by 255, so 128 comes back as 0.50196 and not 0.5. Bytes are lossy even for
    // simple fractions.
    EXPECT_NEAR(s.read_node(0)[0], 0.50196f, 1e-5f);
}

TEST(U8Rows, CreateChecksSavedRowsAgainstTheTree) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> rows;
        Lens lens;
        const char* error;  // null: accepted
    };
    // The number of rows is compared first, then the length of each. A row must be empty or
    // exactly as long as its node, so a single byte at a node of length 0 is refused as well. The
    // message gives the saved length before the expected one.
    const Case cases[] = {
        {"fits", {{1, 2}, {}, {255}}, {2, 0, 1}, nullptr},
        {"never-written rows accepted", {{}, {}, {}}, {2, 0, 1}, nullptr},
        {"too few rows", {{1, 2}}, {2, 0}, "U8Rows::new: 1 saved rows vs 2 tree nodes"},
        {"too many rows", {{}, {}, {}}, {2, 0}, "U8Rows::new: 3 saved rows vs 2 tree nodes"},
        {"short row", {{}, {1, 2}}, {0, 3}, "U8Rows::new: length mismatch at node 1 (2 vs 3)"},
        {"row for an empty node", {{7}, {}}, {0, 3}, "U8Rows::new: length mismatch at node 0 (1 vs 0)"},
    };
    for (const Case& c : cases) {
        auto made = U8Rows::create(c.rows, c.lens);
        if (!c.error) {
            ASSERT_TRUE(made.ok()) << c.name << ": " << made.error();
            // The total comes from the node lengths, 2 + 0 + 1, and is the same when no row has
            // been written.
            EXPECT_EQ(made->total, 3u) << c.name;
            EXPECT_EQ(made->rows, c.rows) << c.name;
        } else {
            ASSERT_FALSE(made.ok()) << c.name;
            EXPECT_EQ(made.error(), c.error) << c.name;
        }
    }
}

TEST(U8Rows, NeverWrittenNodeReadsZerosOfItsLength) {
    U8Rows s = U8Rows::create({{}, {10, 20}}, {4, 2}).value();
    EXPECT_EQ(s.read_node(0), std::vector<float>(4, 0.0f));
    // The buffer starts with nines to show that decoding a row without bytes actively writes zeros
    // and does not just leave the output alone.
    std::vector<float> out(4, 9.0f);
    s.decode_row(0, out);
    EXPECT_EQ(out, std::vector<float>(4, 0.0f));
}

// ---------------------------------------------------------------------------------------
// Shape, length checks and the common interface

TEST(ConcurrentRegrets, OffsetsRowsAndZeroFill) {
    const Lens lens = {0, 6, 0, 3, 9};
    ConcurrentRegrets s(lens);
    // There is one more offset than nodes: node n's row runs from entry n to entry n + 1. Node 3
    // therefore covers 6 to 9, and equal neighbours mark an empty row.
    EXPECT_EQ(s.offsets, (Lens{0, 0, 6, 6, 9, 18}));
    EXPECT_EQ(s.node_count(), 5u);
    EXPECT_EQ(s.total(), 18u);
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(s.values[i], 0.0f);
    s.write_node(3, std::vector<float>{1, 2, 3});
    EXPECT_EQ(s.row(3), s.values.data() + 6);
    s.row(3)[1] = 5.0f;  // the hot path writes the row in place
    EXPECT_EQ(s.read_node(3), (std::vector<float>{1, 5, 3}));
    EXPECT_TRUE(s.read_node(2).empty());
    s.write_node(2, std::vector<float>{});

    ConcurrentRegrets none{Lens{}};
    EXPECT_EQ(none.node_count(), 0u);
    EXPECT_EQ(none.total(), 0u);
}

// Grouped rows: each group's rows together in node order, group 0 first; both stores read
// and write them there, copies keep the layout, and bad inputs are refused.
TEST(RowStores, GroupedRowsKeepEachGroupTogether) {
    const Lens lens = {0, 6, 4, 0, 3, 5};
    const RowOffsets offsets(gto::row_offsets(lens, "test", "f32"));
    const std::vector<std::uint8_t> group = {1, 0, 1, 0, 0, 1};  // node 0 and 3 have no row
    // Group 0 holds nodes 1 and 4 with 6 and 3 values, which start at 0 and 6. Group 1 follows at
    // 9 with node 2, whose four values push node 5 to 13. The result is listed in node order and
    // leaves out nodes without a row.
    const std::vector<std::uint32_t> starts = gto::grouped_row_starts(offsets, group);
    EXPECT_EQ(starts, (std::vector<std::uint32_t>{0, 9, 6, 13, 18}));  // nodes 1, 2, 4, 5, then the total

    ConcurrentRegrets f(offsets, starts);
    HalfRegrets h(offsets, starts);
    for (std::size_t n = 0; n < lens.size(); ++n) {
        std::vector<float> row(lens[n]);
        // The value encodes node and position, so a row read from a wrong start would show up at
        // once. Node 2 holds 21 to 24.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = float(10 * n + i + 1);
        f.write_node(n, row);
        h.write_node(n, row);
    }
    EXPECT_EQ(f.row(4), f.values.data() + 6);
    EXPECT_EQ(f.row(2), f.values.data() + 9);
    EXPECT_EQ(h.halves(5), h.values.data() + 13);
    const ConcurrentRegrets fc = f.clone();
    const HalfRegrets hc = h.clone();
    for (std::size_t n = 0; n < lens.size(); ++n) {
        std::vector<float> want(lens[n]);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = float(10 * n + i + 1);
        EXPECT_EQ(f.read_node(n), want) << n;
        EXPECT_EQ(fc.read_node(n), want) << n;
        const std::vector<float> half = h.read_node(n), half_copy = hc.read_node(n);
        ASSERT_EQ(half.size(), want.size());
        // Halves keep a relative error of at most about 0.0005 here, so the f16 store is compared
        // with a tolerance, while its copy must match it exactly.
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(half[i], want[i], want[i] * 1e-3f) << n;
        EXPECT_EQ(half_copy, half) << n;
    }
    ConcurrentRegrets moved(std::move(f));
    EXPECT_EQ(moved.read_node(2), (std::vector<float>{21, 22, 23, 24}));
    // Moving takes the layout along with the values, so the source no longer has any grouped
    // starts.
    EXPECT_TRUE(f.starts.empty());

    // The refused inputs are, in turn, a group list shorter than the node list, a group other than
    // 0 or 1, a start list without its final total, a total of 17 instead of 18, and a start of 16
    // that would carry node 5's five values to 21.
    EXPECT_THROW(gto::grouped_row_starts(offsets, std::vector<std::uint8_t>(5, 0)), norvik::Panic);
    EXPECT_THROW(gto::grouped_row_starts(offsets, std::vector<std::uint8_t>{0, 2, 0, 0, 0, 0}), norvik::Panic);
    EXPECT_THROW(ConcurrentRegrets(offsets, std::vector<std::uint32_t>{0, 9, 6, 13}), norvik::Panic);
    EXPECT_THROW(HalfRegrets(offsets, std::vector<std::uint32_t>{0, 9, 6, 13, 17}), norvik::Panic);
    EXPECT_THROW(ConcurrentRegrets(offsets, std::vector<std::uint32_t>{0, 9, 6, 16, 18}), norvik::Panic);
    // Past 32 bits the rows stay in node order.
    const RowOffsets wide(gto::row_offsets(Lens{0xFFFFFFFFull, 1}, "test", "f32"));
    EXPECT_TRUE(gto::grouped_row_starts(wide, std::vector<std::uint8_t>{1, 0}).empty());
}

// Totals that fit 32 bits keep 4 bytes per offset; past that the offsets stay 64-bit, and
// both read back exactly, the boundary included.
TEST(RowOffsets, NarrowUpToThirtyTwoBitsWideBeyond) {
    constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
    const struct Case {
        Lens offsets;
        std::size_t bytes;
    } cases[] = {
        {{0}, 4},
        {{0, 0, 6, 6, 9}, 4},
        {{0, kMax32 - 1, kMax32}, 4},
        {{0, kMax32, kMax32 + 1}, 8},
        {{0, 5, std::uint64_t(1) << 40}, 8},
    };
    // The width follows the last offset, which is the largest. At 0xFFFFFFFF it still fits 4
    // bytes, and one more switches the list to 8. Callers see the same 64-bit values either way.
    for (const Case& c : cases) {
        const RowOffsets o(c.offsets);
        EXPECT_EQ(o.entry_bytes(), c.bytes) << c.offsets.back();
        EXPECT_EQ(o.size(), c.offsets.size());
        EXPECT_EQ(o.back(), c.offsets.back());
        EXPECT_EQ(o.list(), c.offsets);
        EXPECT_TRUE(o == c.offsets);
        for (std::size_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(o[i], c.offsets[i]) << i;
    }
    // Lists differ by value or by length; a longer list with the same beginning is not equal.
    EXPECT_FALSE(RowOffsets(Lens{0, 3}) == (Lens{0, 4}));
    EXPECT_FALSE(RowOffsets(Lens{0, 3}) == (Lens{0, 3, 3}));
}

// Offsets of a list where most nodes have no row, rows sitting on both sides of the rank's
// word boundaries: every offset, the row count and each node's row rank read back.
TEST(RowOffsets, SparseRowsReadBackAtEveryNode) {
    Lens lens(300, 0);
    for (std::size_t n : {0, 5, 63, 64, 127, 128, 129, 250, 299}) lens[n] = n % 7 + 1;
    const Lens offsets = row_offsets(lens, "test", "f32");
    const RowOffsets o(offsets);
    EXPECT_EQ(o.list(), offsets);
    EXPECT_EQ(o.rows(), 9u);
    std::size_t rank = 0;
    // The loop includes the position one past the last node, where the offset is the total and the
    // rank is the number of rows.
    for (std::size_t n = 0; n <= lens.size(); ++n) {
        EXPECT_EQ(o[n], offsets[n]) << n;
        EXPECT_EQ(o.row_rank(n), rank) << n;
        // The rank grows only after the check, so row_rank(n) counts the rows strictly before n.
        // That makes it the index of node n's own row when it has one.
        if (n < lens.size() && lens[n] != 0) ++rank;
    }
}

TEST(RowStores, LengthMismatchIsRefusedAndWritesNothing) {
    const Lens lens = {0, 3};
    const std::vector<float> good = {0.25f, 0.5f, 1.0f};
    for (std::size_t given : {2u, 4u}) {
        std::vector<RegretStore> stores;
        stores.emplace_back(ConcurrentRegrets(lens));
        stores.emplace_back(HalfRegrets(lens));
        stores.emplace_back(U8Rows::create({{}, {}}, lens).value());
        const char* names[] = {"ConcurrentRegrets", "HalfRegrets", "U8Rows"};
        for (std::size_t k = 0; k < stores.size(); ++k) {
            // A valid row goes in first, so that a partial write by the refused call would be
            // visible. The comparison uses what the store reads back and not the input, because
            // halves and bytes may round it.
            write_node(stores[k], 1, good);
            const std::vector<float> before = read_node(stores[k], 1);
            const std::vector<float> bad(given, 7.0f);
            EXPECT_EQ(panic_text([&] { write_node(stores[k], 1, bad); }),
                      fmt::format("{}::write_node: length mismatch at node 1 ({} vs 3)", names[k], given));
            EXPECT_EQ(read_node(stores[k], 1), before) << names[k];
        }
    }
}

TEST(RowStores, TotalBeyondSixtyFourBitsIsRefused) {
    // The two lengths sum to 2^64, which wraps to 0 in 64 bits. Without the check the store would
    // be allocated far too small for its own offsets.
    const Lens lens = {std::numeric_limits<std::uint64_t>::max(), 1};
    EXPECT_EQ(panic_text([&] { ConcurrentRegrets s(lens); }), "ConcurrentRegrets: total f32 count exceeds usize::MAX");
    EXPECT_EQ(panic_text([&] { HalfRegrets s(lens); }), "HalfRegrets: total f16 count exceeds usize::MAX");
}

TEST(RegretStore, CommonInterfaceOverTheThreeForms) {
    const Lens lens = {4, 0, 2};
    const std::vector<float> row0 = {0.0f, 0.5f, 1.0f, 0.25f};
    std::vector<RegretStore> stores;
    stores.emplace_back(ConcurrentRegrets(lens));
    stores.emplace_back(HalfRegrets(lens));
    stores.emplace_back(U8Rows::create({{}, {}, {}}, lens).value());
    const StoreKind kinds[] = {StoreKind::F32, StoreKind::F16, StoreKind::U8};
    const std::size_t bytes[] = {4, 2, 1};
    for (std::size_t k = 0; k < 3; ++k) {
        RegretStore& s = stores[k];
        EXPECT_EQ(s.kind(), kinds[k]);
        EXPECT_EQ(s.bytes_per_entry(), bytes[k]);
        EXPECT_EQ(s.node_count(), 3u);
        EXPECT_EQ(s.total(), 6u);
        EXPECT_EQ(s.row_len(2), 2u);
        write_node(s, 0, row0);
        std::vector<float> scratch(4);
        s.decode_row(0, scratch);
        EXPECT_EQ(scratch, read_node(s, 0));
        // The tolerance is set by the coarsest form. A byte step is 1/255, so rounding is off by
        // up to 0.00196, which is just what 0.5 shows.
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(scratch[i], row0[i], 0.002f) << k;
        EXPECT_EQ(read_node(s, 2), (std::vector<float>{0, 0}));

        RegretStore copy = s.clone();
        // The original is changed after cloning. The copy must still read zeros, so a clone has to
        // own its rows.
        write_node(s, 2, std::vector<float>{1, 1});
        EXPECT_EQ(read_node(copy, 2), (std::vector<float>{0, 0})) << "clone shares rows, kind " << k;

        // After a move the source must report no entries, so that nothing reads rows it has given
        // away.
        RegretStore taken = std::move(s);
        EXPECT_EQ(taken.node_count(), 3u);
        EXPECT_EQ(s.total(), 0u) << "moved-from store is not empty, kind " << k;
    }
    RegretStore empty;
    EXPECT_EQ(empty.kind(), StoreKind::F32);
    EXPECT_EQ(empty.node_count(), 0u);
}

TEST(RowStores, ParallelWritesToDisjointRowsMatchSequentialWrites) {
    Lens lens(500);
    // The lengths run from 0 to 22 and so include empty nodes, which own no scale, among the rows
    // written in parallel.
    for (std::size_t i = 0; i < lens.size(); ++i) lens[i] = (i * 7) % 23;
    auto row_for = [&](std::size_t node) {
        std::vector<float> r(lens[node]);
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = float(node) - float(i) * 0.37f;
        return r;
    };
    HalfRegrets par(lens), seq(lens);
    // Different nodes write to different elements and different scales, so no lock is taken. Two
    // threads writing the same node would not be covered by this.
    tbb::parallel_for(std::size_t(0), lens.size(), [&](std::size_t n) { par.write_node(n, row_for(n)); });
    for (std::size_t n = 0; n < lens.size(); ++n) seq.write_node(n, row_for(n));
    EXPECT_EQ(par.scales, seq.scales);
    // The raw halves are compared as bytes, two per entry, which also tells signed zeros apart.
    EXPECT_EQ(std::memcmp(par.values.data(), seq.values.data(), seq.total() * 2), 0);
}

// ---------------------------------------------------------------------------------------
// Prefault

std::size_t resident_pages(const void* p, std::size_t bytes) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t n = (bytes + page - 1) / page;
    std::vector<unsigned char> vec(n);
    // mincore needs a page-aligned address. If the call fails the function returns 0, and the page
    // count expected by the caller then does not match. The low bit of each result byte says
    // whether that page is in memory.
    if (mincore(const_cast<void*>(p), n * page, vec.data()) != 0) return 0;
    std::size_t r = 0;
    for (unsigned char c : vec) r += c & 1;
    return r;
}

TEST(Prefault, CommitsEveryPageOfAFreshStore) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    ConcurrentRegrets f32(Lens{3u << 20});  // 12 MiB
    HalfRegrets f16(Lens{1000, 5u << 20});  // 10 MiB
    // The page counts are taken before the stores are moved, since a moved-from store has a total
    // of 0. They round up so that a last, partly used page counts too.
    const std::size_t f32_pages = (f32.total() * 4 + page - 1) / page;
    const std::size_t f16_pages = (f16.total() * 2 + page - 1) / page;
    RegretStore a(std::move(f32)), b(std::move(f16));
    prefault_store(a);
    prefault_store(b);
    EXPECT_EQ(resident_pages(a.f32()->values.data(), a.total() * 4), f32_pages);
    EXPECT_EQ(resident_pages(b.f16()->values.data(), b.total() * 2), f16_pages);
    // Prefaulting must leave a fresh store at zero. The stride of 997 does not divide the page
    // size, so the samples fall at varying places within the pages.
    for (std::size_t i = 0; i < a.total(); i += 997) ASSERT_EQ(a.f32()->values[i], 0.0f);
    for (float s : b.f16()->scales) EXPECT_EQ(s, 0.0f);
}

TEST(Prefault, LeavesValuesAndScalesAsTheyWere) {
    ConcurrentRegrets f32(Lens{3000});
    for (std::size_t i = 0; i < 3000; ++i) f32.values[i] = float(i) + 0.5f;  // positions 0, 1024, 2048 touched
    prefault_store(f32);
    for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(f32.values[i], float(i) + 0.5f) << i;

    HalfRegrets f16(Lens{5000});
    std::vector<float> row(5000);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::sin(float(i));
    f16.write_node(0, row);
    // The row is read back before prefaulting because halves have already rounded the sine values.
    // The comparison can then be exact and would also notice a changed scale.
    const std::vector<float> before = f16.read_node(0);
    prefault_store(f16);
    EXPECT_EQ(f16.read_node(0), before);

    // Byte rows go through the same call and must come out unchanged.
    RegretStore u8(U8Rows::create({{1, 2, 3}}, {3}).value());
    prefault_store(u8);
    EXPECT_EQ(u8.u8()->rows[0], (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace gto
