// Row stores for the per-node quantities the solver accumulates (regrets, strategy sums).
//
// Every node owns one row whose length the caller fixes at construction (a decision node:
// actions × width, action-major so action a, column h sits at a * width + h; any other node:
// 0). The 32-bit and 16-bit forms keep all rows in one contiguous zeroed arena addressed by
// prefix offsets, so the hot loop works on plain float rows with no per-node allocation:
// `ConcurrentRegrets::row` hands out the f32 row itself, while `HalfRegrets` decodes a row
// into a caller-owned scratch row and encodes it back (`decode_row` / `write_node`) with one
// f32 scale per node. Byte rows (`U8Rows`) exist only for strategies read back from a file
// and are never iterated.
//
// No locks and no atomics: parallel tasks may read and write rows of different nodes at the
// same time, and callers guarantee that no two tasks write the same node's row at once.
// Stores are move-only (arenas can be gigabytes); `clone()` makes an explicit deep copy.
#pragma once

#include "common/bits.h"
#include "common/result.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace gto {

// A zero-filled, page-aligned block of T taken straight from the operating system, so its
// pages are committed only when first touched (see `prefault_store`). Allocation failure
// ends the process with a message: the solve driver's memory guard sizes stores beforehand.
template <typename T>
class ZeroedArena {
public:
    ZeroedArena() = default;
    explicit ZeroedArena(std::size_t count);
    ~ZeroedArena();
    ZeroedArena(ZeroedArena&& other) noexcept;
    ZeroedArena& operator=(ZeroedArena&& other) noexcept;
    ZeroedArena(const ZeroedArena&) = delete;
    ZeroedArena& operator=(const ZeroedArena&) = delete;

    ZeroedArena clone() const;
    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_bytes_ = 0;
};

// Prefix offsets of the given row lengths (node count + 1 entries, offsets[0] = 0). Panics
// with "{store}: total {unit} count exceeds usize::MAX" when the sum overflows 64 bits.
std::vector<std::uint64_t> row_offsets(std::span<const std::uint64_t> row_lens, const char* store,
                                       const char* unit);

// A store's prefix offsets, read-only once made and shared by copies: the regret and
// strategy stores of one solve have the same rows, so they hold one list between them.
// Most nodes of a tree have no row, so the list keeps a bit per node (row or not) and the
// start of each row: a node's offset is the start of the first row at or after it, found
// by counting the rows before it. Starts are u32 when the total fits 32 bits (every tree
// that fits in memory today), else u64.
class RowOffsets {
public:
    // One empty list ({0}: no nodes).
    RowOffsets();
    explicit RowOffsets(std::vector<std::uint64_t> offsets);

    std::uint64_t operator[](std::size_t i) const {
        const std::size_t k = row_rank(i);
        return narrow_ ? narrow_[k] : wide_[k];
    }
    std::size_t size() const { return size_; }
    std::uint64_t back() const { return (*this)[size_ - 1]; }
    // The offsets as one u64 per node and the total (a copy).
    std::vector<std::uint64_t> list() const;
    // Bytes per row start: 4 for a narrow list, 8 for a wide one.
    std::size_t entry_bytes() const { return narrow_ ? 4 : 8; }
    // Whether both hold the very same list (not just equal numbers).
    bool shares(const RowOffsets& other) const { return lists_ == other.lists_; }
    bool operator==(const std::vector<std::uint64_t>& other) const;

    // Nodes whose row is not empty, and how many of them precede `i` (i < size()): what
    // per-row data (a 16-bit store's scales) is indexed by.
    std::size_t rows() const { return rows_; }
    std::size_t row_rank(std::size_t i) const {
        const std::size_t w = i >> 6;
        return rank_base_[w] + std::size_t(norvik::count_bits(row_bits_[w] & ((std::uint64_t(1) << (i & 63)) - 1)));
    }

private:
    struct Lists {
        std::vector<std::uint32_t> narrow;     // per row its start, then the total
        std::vector<std::uint64_t> wide;       // the same when the total needs 64 bits
        std::vector<std::uint64_t> row_bits;   // bit n: node n's row is not empty
        std::vector<std::uint32_t> rank_base;  // per word of row_bits: rows before it
    };
    void point_at(const Lists& l);
    std::shared_ptr<const Lists> lists_;
    const std::uint32_t* narrow_ = nullptr;
    const std::uint64_t* wide_ = nullptr;
    const std::uint64_t* row_bits_ = nullptr;
    const std::uint32_t* rank_base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t rows_ = 0;
};

// Row starts that keep each group's rows together, group 0's before group 1's and each group
// in node order; `group` holds every node's group (0 or 1, read for nodes with a row). A
// traversal updates the strategy sums of one player only: grouped by player, the rows a
// river step updates lie side by side instead of between the other player's, and the
// memory system streams them. Empty when the total needs more than 32 bits (node order).
std::vector<std::uint32_t> grouped_row_starts(const RowOffsets& offsets, std::span<const std::uint8_t> group);

// 32-bit float rows in one arena.
class ConcurrentRegrets {
public:
    // No nodes.
    ConcurrentRegrets();
    // One zeroed row per entry of `row_lens`; panics on a total beyond 64 bits.
    explicit ConcurrentRegrets(std::span<const std::uint64_t> row_lens);
    // Zeroed rows at the given offsets (another store's, shared with it).
    explicit ConcurrentRegrets(RowOffsets offsets);
    // The same with the rows laid out at `starts` (grouped_row_starts; empty: node order).
    ConcurrentRegrets(RowOffsets offsets, std::vector<std::uint32_t> starts);
    // A moved-from store is an empty store (no nodes).
    ConcurrentRegrets(ConcurrentRegrets&& other) noexcept;
    ConcurrentRegrets& operator=(ConcurrentRegrets&& other) noexcept;
    ConcurrentRegrets clone() const;

    std::size_t node_count() const { return offsets.size() - 1; }
    std::uint64_t row_len(std::size_t node) const { return offsets[node + 1] - offsets[node]; }
    std::uint64_t total() const { return offsets.back(); }

    // Where the node's row begins in `values`.
    std::uint64_t start(std::size_t node) const {
        return starts.empty() ? offsets[node] : starts[offsets.row_rank(node)];
    }
    // The node's row in place (row_len(node) floats). The zero-overhead path of the hot loop;
    // no bounds check on `node`.
    float* row(std::size_t node) { return values.data() + start(node); }
    const float* row(std::size_t node) const { return values.data() + start(node); }
    std::span<float> row_span(std::size_t node) { return {row(node), std::size_t(row_len(node))}; }
    std::span<const float> row_span(std::size_t node) const { return {row(node), std::size_t(row_len(node))}; }

    // Copies `row` into the node's row. Panics "ConcurrentRegrets::write_node: length mismatch
    // at node {} ({} vs {})" (given, expected) and writes nothing when the length differs.
    void write_node(std::size_t node, std::span<const float> row);
    // A copy of the node's row.
    std::vector<float> read_node(std::size_t node) const;

    RowOffsets offsets;         // node count + 1 entries
    // Each row's start when the rows are not in node order (one per row, in node order, then
    // the total); empty when they are.
    std::vector<std::uint32_t> starts;
    ZeroedArena<float> values;  // offsets.back() entries
};

// IEEE binary16 rows in one arena with one f32 scale per non-empty row: value = half ×
// scale, the scale being the row's largest magnitude, so every stored half lies in [−1, 1].
// Scales are kept for rows only (in node order, found by the offsets' row rank): most nodes
// of a tree are terminals, chance nodes or single-action decisions without a row.
class HalfRegrets {
public:
    HalfRegrets();
    explicit HalfRegrets(std::span<const std::uint64_t> row_lens);
    explicit HalfRegrets(RowOffsets offsets);
    HalfRegrets(RowOffsets offsets, std::vector<std::uint32_t> starts);
    HalfRegrets(HalfRegrets&& other) noexcept;
    HalfRegrets& operator=(HalfRegrets&& other) noexcept;
    HalfRegrets clone() const;

    std::size_t node_count() const { return offsets.size() - 1; }
    std::uint64_t row_len(std::size_t node) const { return offsets[node + 1] - offsets[node]; }
    std::uint64_t total() const { return offsets.back(); }

    std::uint64_t start(std::size_t node) const {
        return starts.empty() ? offsets[node] : starts[offsets.row_rank(node)];
    }
    // The node's raw half bits (row_len(node) entries) and its scale.
    const std::uint16_t* halves(std::size_t node) const { return values.data() + start(node); }
    // 0 for a node without a row.
    float scale(std::size_t node) const { return row_len(node) ? scales[offsets.row_rank(node)] : 0.0f; }

    // Decodes the node's row into `out` (exactly row_len(node) floats, caller-owned scratch):
    // out[i] = f32(half[i]) × scale. Allocation-free; panics on a length mismatch.
    void decode_row(std::size_t node, std::span<float> out) const;
    // Encodes `row` as the node's new row: scale = max |v| (NaN ignored); halves = nearest
    // half (ties to even) of v × (1/scale). A row whose scale is 0, or so small that its
    // reciprocal overflows, is stored as zeros with scale 0. Panics "HalfRegrets::write_node:
    // length mismatch at node {} ({} vs {})" and writes nothing when the length differs.
    void write_node(std::size_t node, std::span<const float> row);
    std::vector<float> read_node(std::size_t node) const;

    RowOffsets offsets;
    std::vector<std::uint32_t> starts;  // as ConcurrentRegrets::starts
    ZeroedArena<std::uint16_t> values;
    std::vector<float> scales;  // one per non-empty row (offsets.rows()), in node order
};

// Byte rows for display and export (value = byte / 255); one list per node, possibly empty
// (never written: reads as zeros of the expected length).
class U8Rows {
public:
    U8Rows() = default;
    U8Rows(const U8Rows&) = default;
    U8Rows& operator=(const U8Rows&) = default;
    // A moved-from store is an empty store.
    U8Rows(U8Rows&& other) noexcept
        : rows(std::move(other.rows)), row_lens(std::move(other.row_lens)), total(std::exchange(other.total, 0)) {
        other.rows.clear();
        other.row_lens.clear();
    }
    U8Rows& operator=(U8Rows&& other) noexcept {
        rows = std::move(other.rows);
        row_lens = std::move(other.row_lens);
        total = std::exchange(other.total, 0);
        other.rows.clear();
        other.row_lens.clear();
        return *this;
    }
    // Takes saved rows as they are. Refuses "U8Rows::new: {} saved rows vs {} tree nodes"
    // (saved, nodes) and "U8Rows::new: length mismatch at node {} ({} vs {})" (node, saved,
    // expected) for a non-empty row of the wrong length; empty saved rows are accepted.
    // Returns an error rather than stopping: such rows come from a file.
    static norvik::Result<U8Rows> create(std::vector<std::vector<std::uint8_t>> saved_rows,
                                         std::vector<std::uint64_t> row_lens);
    U8Rows clone() const { return *this; }

    std::size_t node_count() const { return row_lens.size(); }
    std::uint64_t row_len(std::size_t node) const { return row_lens[node]; }

    // byte = clamp(round(255 × v), 0, 255), halves away from zero, NaN → 0. Panics
    // "U8Rows::write_node: length mismatch at node {} ({} vs {})" on a length mismatch.
    void write_node(std::size_t node, std::span<const float> row);
    // Decodes into `out` (row_len(node) floats): byte × 0.003921569, zeros for an empty row.
    void decode_row(std::size_t node, std::span<float> out) const;
    std::vector<float> read_node(std::size_t node) const;

    std::vector<std::vector<std::uint8_t>> rows;
    std::vector<std::uint64_t> row_lens;
    std::uint64_t total = 0;
};

enum class StoreKind : std::uint8_t { F32, F16, U8 };

// One store in one of the three forms (variants in the order F32, F16, U8). A default store
// is an F32 store without nodes, which is what a solver holds while the GPU owns its rows.
class RegretStore {
public:
    RegretStore() = default;
    RegretStore(ConcurrentRegrets s) : v(std::move(s)) {}
    RegretStore(HalfRegrets s) : v(std::move(s)) {}
    RegretStore(U8Rows s) : v(std::move(s)) {}
    RegretStore(RegretStore&&) noexcept = default;
    RegretStore& operator=(RegretStore&&) noexcept = default;
    RegretStore clone() const;

    StoreKind kind() const { return StoreKind(v.index()); }
    // Null unless the store has that form.
    ConcurrentRegrets* f32() { return std::get_if<ConcurrentRegrets>(&v); }
    const ConcurrentRegrets* f32() const { return std::get_if<ConcurrentRegrets>(&v); }
    HalfRegrets* f16() { return std::get_if<HalfRegrets>(&v); }
    const HalfRegrets* f16() const { return std::get_if<HalfRegrets>(&v); }
    U8Rows* u8() { return std::get_if<U8Rows>(&v); }
    const U8Rows* u8() const { return std::get_if<U8Rows>(&v); }

    // Number of rows (nodes) and entries.
    std::size_t node_count() const;
    // Inline for the forms a solve updates: the walks ask it at every node they enter.
    std::uint64_t row_len(std::size_t node) const {
        if (const ConcurrentRegrets* f = f32()) return f->row_len(node);
        if (const HalfRegrets* h = f16()) return h->row_len(node);
        return other_row_len(node);
    }
    std::uint64_t total() const;
    // 4, 2 or 1.
    std::size_t bytes_per_entry() const;

    // Decodes the node's row as f32 into `out` (row_len(node) floats) for any form; the
    // allocation-free read path for 16-bit and byte stores (F32 copies).
    void decode_row(std::size_t node, std::span<float> out) const;

    std::variant<ConcurrentRegrets, HalfRegrets, U8Rows> v;

private:
    std::uint64_t other_row_len(std::size_t node) const;
};

// Requests the node's row into the second-level cache ahead of its update (F32 and F16
// stores; a byte store is never updated). A read request (PREFETCHT1): with the write-intent
// PREFETCHW the update itself ran slower, its lines apparently no longer waiting in the cache.
void prefetch_row_for_update(const RegretStore& store, std::size_t node);
// Requests the rows of nodes first .. end − 1, at most `max_bytes` of them from the start,
// into the first-level cache for reading (F32 and F16 stores). In a store with grouped rows
// the run starts at the first node's row and covers its group's rows of the range.
void prefetch_rows_for_read(const RegretStore& store, std::size_t first, std::size_t end, std::size_t max_bytes);
// How much of a river subtree's rows the walks ask for ahead: about the first-level cache,
// beyond which later rows would push out the earlier ones.
inline constexpr std::size_t kSubtreePrefetchBytes = std::size_t(32) << 10;
// A walk over the rows of nodes first .. end − 1 in order that keeps the next
// kSubtreePrefetchBytes of them asked for: `start` asks for the first window, `advance` at
// each node with a row moves the window's end to that row's start plus the window.
struct RowPrefetchWindow {
    const char* base = nullptr;  // the rows' first byte
    std::size_t next = 0;        // offset of the first byte not yet asked for
    std::size_t end = 0;         // the rows' size
    void start(const RegretStore& store, std::size_t first, std::size_t last_end);
    void advance(const RegretStore& store, std::size_t node);
};

// Writes a node's row in the store's own encoding (see each form's write_node).
void write_node(RegretStore& store, std::size_t node, std::span<const float> row);
// The node's row as a new f32 list, for any form.
std::vector<float> read_node(const RegretStore& store, std::size_t node);

// Touches one entry in every 4096 bytes of the arena (chunks of 1024 floats or 2048 halves),
// in parallel on the calling thread's task arena, so the operating system commits the pages
// before the first iteration rather than inside it. Values are left exactly as they were
// (a fresh store stays all zero); scales are untouched; a U8 store is left alone.
void prefault_store(RegretStore& store);
void prefault_store(ConcurrentRegrets& store);
void prefault_store(HalfRegrets& store);

// Half-precision conversion, round to nearest even, with an F16C path chosen at run time and
// a scalar twin that produces the same bits (NaNs are quieted as the hardware does).
namespace half {
bool f16c_available();
std::uint16_t from_f32_scalar(float v);
float to_f32_scalar(std::uint16_t h);
// out[i] = half(in[i] × k) for n entries (the product rounded to f32 first).
void encode_scaled(std::uint16_t* out, const float* in, float k, std::size_t n);
void encode_scaled_scalar(std::uint16_t* out, const float* in, float k, std::size_t n);
// out[i] = f32(in[i]) × k.
void decode_scaled(float* out, const std::uint16_t* in, float k, std::size_t n);
void decode_scaled_scalar(float* out, const std::uint16_t* in, float k, std::size_t n);
// The largest |v| (NaN never wins), starting from 0.
float max_abs(const float* in, std::size_t n);
float max_abs_scalar(const float* in, std::size_t n);
}  // namespace half

}  // namespace gto
