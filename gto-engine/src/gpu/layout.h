// The tree flattened for the card: node records and every index table in one u32 array.
//
// The shader follows word indices, never pointers, so the whole tree and its showdown,
// card, conflict, bucket and suit-swap tables live in `itab`, payoff coefficients in
// `ftab`. The tree above the first chance node stays on the card for the whole iteration;
// everything below is grouped by turn class into chunks whose working rows (reach, values,
// terminal prefix sums) the next chunk reuses, and a turn class too large for the budget
// is split by river class (packed-on-card plan only). The layout is pure host work.
//
// Chance steps follow the true game (cfr/chance.h): a chance child's record carries its
// class's physical cards (the representative first); the forward pass zeroes the holders
// of the representative, the backward pass sums child values at σ_c(h) over the class's
// cards not held by h and divides by the dealt cards minus four. For that the layout adds
// per-player suit-swap permutations (`OFF_SWAP`) and, per chance child, the swap slot of
// each of its cards (`OFF_CSWAP`); the root's values are divided on the host by
// `root_divisor`, the solver's compatible-pair weight.
#pragma once

#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/gpu/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gto::gpu {

inline constexpr std::uint32_t kRecordWords = 10;
inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

// Node kinds of the record's word 0.
enum class FlatKind : std::uint32_t { OopDecision = 0, IpDecision = 1, Fold = 2, Showdown = 3, Chance = 4 };

// Row modes of plan_gpu_layout.
enum class RowMode : std::uint8_t { PackedF32 = 0, PackedF16 = 1, Resident = 2 };

struct Range {
    std::uint32_t off = 0;
    std::uint32_t cnt = 0;
    bool operator==(const Range&) const = default;
};

struct Segment {
    std::vector<Range> forward;   // shallowest level first
    std::vector<Range> backward;  // deepest level first
    Range terminals;
    Range buckets;
};

// Parts: 0 run the segment whole; 1 a split turn class begins (forward and terminals of
// its turn-level segment); 2 it ends (backward and bucket updates of that segment).
struct ScheduleEntry {
    std::uint64_t segment = 0;
    std::uint8_t part = 0;
    bool operator==(const ScheduleEntry&) const = default;
};

struct ResidentRow {
    std::uint64_t float_start = 0;
    std::uint32_t node = 0;
    std::uint32_t len = 0;
    bool operator==(const ResidentRow&) const = default;
};

struct StreamRow {
    std::uint64_t word_offset = 0;
    std::uint32_t node = 0;
    std::uint32_t work_offset = 0;
    std::uint32_t len = 0;
    std::uint64_t scale_index = 0;
};

struct PageHalf {
    std::uint64_t word_start = 0;
    std::uint64_t scale_start = 0;
    std::uint64_t page_word_offset = 0;
    std::uint64_t page_scale_offset = 0;
    std::uint64_t word_count = 0;
    std::uint64_t scale_count = 0;
    Range nodes;  // the player's global pnode indices, listed in itab
};

struct PageRecord {
    PageHalf half[2];  // OOP, IP
};

struct Pages {
    std::vector<PageRecord> chunks;  // chunk c at c − 1
    std::vector<StreamRow> stream_rows;
    std::uint64_t top_floats = 0;
    std::uint64_t chunk_floats = 0;
    std::uint64_t chunk_words = 1;
    std::uint64_t chunk_scales = 1;
    std::uint64_t host_words = 0;
    std::uint64_t host_scales = 0;
    std::uint32_t max_row_len = 0;
    std::uint8_t packed_f16 = 0;
};

// The shader's per-solve constants, in prelude order (SPLIT and NO_SPLIT come from the
// memory plan and follow them as specialization constants).
struct ShaderConstants {
    std::uint32_t h = 0, n0 = 0, n1 = 0, noboard = kNoEntry, off_info = 0, off_child = 0, off_cards = 0,
                  off_str = 0, off_lb = 0, off_ub = 0, off_sort = 0, off_z = 0, off_confs = 0, off_cardh = 0,
                  off_same = 0, nblk = 0, pl = 0, pr = 0, off_conf = 0, off_pn = 0, sc_s = 0;
    bool stream_f16 = false, bucketed = false;
    std::uint32_t off_bn = 0, off_bmap = 0, off_bh = 0, off_bs = 0, bs1 = 1;
    std::uint32_t off_swap = 0, off_cswap = 0;
};

// Specialization constant words: the constants in order, then SPLIT and NO_SPLIT
// (booleans as 0 or 1); constant_id i is word i (the shaders' include declares them).
std::vector<std::uint32_t> specialization_words(const ShaderConstants& c, std::uint64_t split, bool no_split);

struct GpuLayout {
    std::vector<std::uint32_t> itab;
    std::vector<float> ftab;
    std::string prelude;  // one "const NAME: type = value;" line per constant
    ShaderConstants constants;
    std::vector<Segment> segments;  // [0] top of the tree, [c] chunk c
    std::vector<ScheduleEntry> schedule;
    std::vector<ResidentRow> resident_rows;
    std::optional<Pages> pages;
    std::uint64_t node_count = 0;
    std::uint64_t hands = 0;
    std::uint64_t regret_floats = 0;
    std::uint64_t work_rows = 0;
    std::uint64_t pref_rows = 0;
    std::uint64_t pref_stride = 0;
    std::uint32_t max_buckets = 0;
    // Σ w_oop × w_ip over the pairs that can meet: the root values' divisor.
    double root_divisor = 0.0;
};

// Flattens the solver for the card. `budget`: bytes the working state of the top plus one
// chunk may take; `packed_on_card` allows splitting turn classes by river class. Reads
// NORVIK_GPU_STREAM ("split" splits every turn class of a packed-on-card plan). Errors:
// Unsupported "chance class with more than 4 physical cards", "regret buffer exceeds
// 32-bit indexing", and "chance class needs a suit swap the hand list lacks".
GpuResult<GpuLayout> plan_gpu_layout(const Solver& solver, std::uint64_t budget, RowMode mode, bool packed_on_card,
                                     std::uint64_t per_buffer_limit);

}  // namespace gto::gpu
