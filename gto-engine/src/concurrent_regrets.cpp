/*
 * Keeps one row of numbers per tree node and converts rows between floats, scaled halves and
 * bytes. RowOffsets turns a node number into a row start and length; the float and half stores may
 * add a second start table that groups rows, while lengths still come from the offsets. A store's
 * shape is fixed at construction, so write_node replaces a row's contents and decode_row or
 * read_node gives them back as floats. RegretStore holds one of the three forms and forwards each
 * call to it. The prefault and prefetch functions change no values, and help only when they run
 * before the accesses they prepare.
 */
#include "gto-engine/src/concurrent_regrets.h"

#include "gto-engine/src/cfr/lanes.h"

#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace gto {

// ---------------------------------------------------------------------------------------
// Arena

namespace {

// Serves both as the rounding unit of mappings and as the stride of touch_chunks. A stride above
// the real page size would leave pages uncommitted after a prefault.
constexpr std::size_t kPageBytes = 4096;
// Arenas from this size on ask for transparent huge pages: fewer TLB misses in the sweep
// over the rows, and prefaulting commits 2 MiB per touch.
constexpr std::size_t kHugePageHint = std::size_t(2) << 20;

[[noreturn]] void out_of_memory(std::size_t bytes) {
    std::fprintf(stderr, "[mem] row store allocation of %zu bytes failed; the process stops\n", bytes);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

template <typename T>
ZeroedArena<T>::ZeroedArena(std::size_t count) : size_(count) {
    // mmap rejects a length of zero, so an empty arena keeps a null data_ and owns no mapping.
    if (count == 0) return;
    // The limit leaves room for the multiplication and for the rounding up to a page below, so
    // neither can wrap around to a small mapping.
    if (count > (std::numeric_limits<std::size_t>::max() - kPageBytes) / sizeof(T)) out_of_memory(SIZE_MAX);
    const std::size_t bytes = count * sizeof(T);
    // Rounds up to whole pages: 1025 floats are 4100 bytes and map 8192.
    mapped_bytes_ = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    // Anonymous private memory is zero-filled and committed page by page on first touch.
    void* p = mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) out_of_memory(mapped_bytes_);
    // Only a hint, so its result is ignored: if the kernel refuses, the arena works the same on
    // ordinary pages.
    if (mapped_bytes_ >= kHugePageHint) madvise(p, mapped_bytes_, MADV_HUGEPAGE);
    data_ = static_cast<T*>(p);
}

template <typename T>
ZeroedArena<T>::~ZeroedArena() {
    // munmap takes the rounded length from the mapping, not size_ * sizeof(T), which is why
    // mapped_bytes_ is kept.
    if (data_) munmap(data_, mapped_bytes_);
}

template <typename T>
ZeroedArena<T>::ZeroedArena(ZeroedArena&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_bytes_(other.mapped_bytes_) {
    // With its pointer cleared, the source's destructor unmaps nothing and the block has one
    // owner.
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_bytes_ = 0;
}

template <typename T>
ZeroedArena<T>& ZeroedArena<T>::operator=(ZeroedArena&& other) noexcept {
    // Without this test a self-move would unmap the very block it is about to keep.
    if (this != &other) {
        if (data_) munmap(data_, mapped_bytes_);
        data_ = other.data_;
        size_ = other.size_;
        mapped_bytes_ = other.mapped_bytes_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.mapped_bytes_ = 0;
    }
    return *this;
}

template <typename T>
ZeroedArena<T> ZeroedArena<T>::clone() const {
    ZeroedArena copy(size_);
    // The copy writes through the whole new block, so a clone is committed in full even if its
    // source was never touched. The guard keeps null pointers away from memcpy.
    if (size_) std::memcpy(copy.data_, data_, size_ * sizeof(T));
    return copy;
}

// The member definitions live in this source file, so an arena of another element type needs its
// own line here to link.
template class ZeroedArena<float>;
template class ZeroedArena<std::uint16_t>;

// Lengths {3, 0, 2} give {0, 3, 3, 5}. A node without a row repeats the offset before it, and
// RowOffsets recognises it by that.
std::vector<std::uint64_t> row_offsets(std::span<const std::uint64_t> row_lens, const char* store,
                                       const char* unit) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(row_lens.size() + 1);
    offsets.push_back(0);
    std::uint64_t sum = 0;
    for (std::uint64_t len : row_lens) {
        // Compares against the room left instead of adding first, so the test itself cannot wrap.
        if (len > std::numeric_limits<std::uint64_t>::max() - sum)
            norvik::panic("{}: total {} count exceeds usize::MAX", store, unit);
        sum += len;
        offsets.push_back(sum);
    }
    return offsets;
}

// Caches raw pointers so that a lookup in the hot loop goes through neither the shared pointer nor
// the vectors. They stay valid as long as lists_ holds the same list, so both must change
// together. A null narrow_ is what sends operator[] to the wide starts.
void RowOffsets::point_at(const Lists& l) {
    narrow_ = l.narrow.empty() ? nullptr : l.narrow.data();
    wide_ = l.wide.empty() ? nullptr : l.wide.data();
    row_bits_ = l.row_bits.data();
    rank_base_ = l.rank_base.data();
}

RowOffsets::RowOffsets() {
    // Every empty store shares one list, so moving a store allocates nothing.
    static const auto empty = std::make_shared<const Lists>(Lists{{0}, {}, {0}, {0}});
    lists_ = empty;
    point_at(*lists_);
    // Size 1 stands for zero nodes: back() reads the single 0, and size() - 1 gives the node count
    // without a special case.
    size_ = 1;
}

// Offsets {0, 3, 3, 5} become row bits 101 (nodes 0 and 2) and starts {0, 3, 5}. Looking up node 1
// or node 2 counts one row before it and reads 3; index 3 counts two rows and reads the total, 5.
RowOffsets::RowOffsets(std::vector<std::uint64_t> offsets) {
    if (offsets.empty()) norvik::panic("row offsets need at least the leading 0");
    auto lists = std::make_shared<Lists>();
    size_ = offsets.size();
    const std::size_t nodes = size_ - 1;
    // One word more than nodes / 64, because index `nodes` is looked up too, by back() and by the
    // last node's length. With 64 nodes that index falls in word 1, which would otherwise not
    // exist.
    lists->row_bits.assign(nodes / 64 + 1, 0);
    lists->rank_base.assign(nodes / 64 + 1, 0);
    for (std::size_t n = 0; n < nodes; ++n)
        if (offsets[n + 1] != offsets[n]) lists->row_bits[n >> 6] |= std::uint64_t(1) << (n & 63);
    for (std::size_t w = 0; w < lists->row_bits.size(); ++w) {
        // Stored before this word's bits are added, so it counts the rows of earlier words only.
        // The cast may drop high bits, but the check after the loop stops the process before such
        // a list is used.
        lists->rank_base[w] = std::uint32_t(rows_);
        rows_ += std::size_t(std::popcount(lists->row_bits[w]));
    }
    if (rows_ > std::numeric_limits<std::uint32_t>::max()) norvik::panic("row offsets: {} rows beyond 32 bits", rows_);
    // Offsets ascend, so the last one decides whether all fit 32 bits.
    const auto keep_starts = [&](auto& starts) {
        starts.reserve(rows_ + 1);
        for (std::size_t n = 0; n < nodes; ++n)
            if (offsets[n + 1] != offsets[n]) starts.push_back(offsets[n]);
        // The closing total is what the end index and any trailing nodes without a row resolve to,
        // since no row start follows them.
        starts.push_back(offsets.back());
    };
    if (offsets.back() <= std::numeric_limits<std::uint32_t>::max())
        keep_starts(lists->narrow);
    else
        keep_starts(lists->wide);
    lists_ = std::move(lists);
    point_at(*lists_);
}

std::vector<std::uint64_t> RowOffsets::list() const {
    std::vector<std::uint64_t> out(size_);
    for (std::size_t i = 0; i < size_; ++i) out[i] = (*this)[i];
    return out;
}

// Compares through the lookup, so a narrow list can equal a list of 64-bit numbers.
bool RowOffsets::operator==(const std::vector<std::uint64_t>& other) const {
    if (other.size() != size_) return false;
    for (std::size_t i = 0; i < size_; ++i)
        if ((*this)[i] != other[i]) return false;
    return true;
}

namespace {

// Offsets are used as element indexes of an arena, so the total must also fit size_t.
std::size_t arena_count(const RowOffsets& offsets) { return std::size_t(offsets.back()); }

// Callers run this before they touch the row, so a wrong length leaves the stored values as they
// were.
void check_length(const char* store, std::size_t node, std::size_t given, std::uint64_t expected) {
    if (given != expected) norvik::panic("{}::write_node: length mismatch at node {} ({} vs {})", store, node, given, expected);
}

// A moved-from store keeps the shape of an empty one.
RowOffsets take_offsets(RowOffsets& from) {
    // A plain move would empty only the shared pointer and leave size_ and the raw pointers
    // behind, naming a list the source no longer keeps alive. Assigning a fresh RowOffsets resets
    // them all.
    RowOffsets out = std::move(from);
    from = RowOffsets();
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Half conversion

namespace half {

// The test runs once and its result is kept; initialising a function-local static is thread-safe.
// AVX2 is required as well because the kernels below are compiled for both instruction sets.
bool f16c_available() {
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("f16c") != 0 && __builtin_cpu_supports("avx2") != 0;
    }();
    return ok;
}

namespace {
bool use_simd() { return lanes::use_avx2() && f16c_available(); }
}  // namespace

// Works on the bit pattern: with the sign removed, a larger pattern means a larger magnitude, so
// plain integer comparisons choose the case. 1.0f is 0x3f800000, its exponent 127 becomes 15, and
// the result is 0x3c00.
std::uint16_t from_f32_scalar(float v) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t ax = x & 0x7fffffffu;
    if (ax >= 0x7f800000u) {
        if (ax == 0x7f800000u) return std::uint16_t(sign | 0x7c00u);
        // NaN: quieted, payload truncated to its top ten bits, as the hardware converts.
        return std::uint16_t(sign | 0x7e00u | ((ax >> 13) & 0x3ffu));
    }
    // The largest finite half is 65504 (0x7bff). 65520 lies midway to 65536 and the tie goes up
    // because 0x7bff is odd; larger values would not fit the five exponent bits.
    if (ax >= 0x477ff000u) return std::uint16_t(sign | 0x7c00u);  // 65520 and up round to inf
    if (ax >= 0x38800000u) {                                      // normal half
        const std::uint32_t exp = (ax >> 23) - 127 + 15;
        const std::uint32_t mant = ax & 0x7fffffu;
        std::uint32_t h = (exp << 10) | (mant >> 13);
        // The 13 dropped bits decide the rounding, 0x1000 being exactly half a unit. 1 + 2^-11 is
        // a tie on an even result and stays 0x3c00, while 1 + 3 * 2^-11 is a tie on 0x3c01 and
        // becomes 0x3c02.
        const std::uint32_t rem = mant & 0x1fffu;
        if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;  // a carry moves into the exponent
        return std::uint16_t(sign | h);
    }
    // Subnormal half: the value in units of 2^-24, rounded to nearest even.
    const std::uint32_t e = ax >> 23;
    // The float equals m * 2^(e - 150), which in units of 2^-24 is m shifted right by 126 - e. For
    // 2^-24 itself e is 103 and the shift 23, giving h = 1.
    const std::uint32_t shift = 126 - e;
    // Below 2^-25 the value is less than half the smallest subnormal and becomes a signed zero.
    // Leaving here also keeps the shifts below the word width; for a zero input the count would be
    // 126.
    if (shift > 24) return std::uint16_t(sign);
    const std::uint32_t m = (ax & 0x7fffffu) | 0x800000u;
    std::uint32_t h = m >> shift;
    const std::uint32_t rem = m & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    // Rounding up from 0x3ff gives 0x400, which is already the encoding of the smallest normal
    // half, so the carry needs no special case.
    if (rem > halfway || (rem == halfway && (h & 1u))) ++h;
    return std::uint16_t(sign | h);
}

float to_f32_scalar(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    const std::uint32_t e = (h >> 10) & 0x1fu;
    const std::uint32_t m = h & 0x3ffu;
    // Exponent 31 is infinity when m is 0 and a NaN otherwise; the added bit quiets a signalling
    // NaN.
    if (e == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (m << 13) | (m ? 0x400000u : 0u));
    if (e == 0) {
        const float f = float(m) * 0x1p-24f;  // exact
        // Negating rather than setting a bit still keeps the sign of zero: 0x8000 decodes to
        // -0.0f.
        return sign ? -f : f;
    }
    // 112 is the difference between the two exponent biases, 127 and 15. For 0x3c00 the exponent
    // 15 becomes 127, which is 1.0f.
    return std::bit_cast<float>(sign | ((e + 112) << 23) | (m << 13));
}

void encode_scaled_scalar(std::uint16_t* out, const float* in, float k, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = from_f32_scalar(in[i] * k);
}

void decode_scaled_scalar(float* out, const std::uint16_t* in, float k, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = to_f32_scalar(in[i]) * k;
}

float max_abs_scalar(const float* in, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float a = std::fabs(in[i]);
        // A comparison with NaN is false, so s keeps its value; an infinity does win and is
        // returned.
        s = a > s ? a : s;
    }
    return s;
}

// Compiles just the marked functions for these instruction sets, so the rest still runs on a CPU
// without them. They may be called only once use_simd() has said yes.
#define NORVIK_F16C __attribute__((target("avx2,f16c")))

namespace {

// The rounding mode is part of the instruction, so the conversion does not depend on the thread's
// floating-point rounding setting and agrees with the scalar code.
constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

NORVIK_F16C void encode_scaled_f16c(std::uint16_t* out, const float* in, float k, std::size_t n) {
    const __m256 vk = _mm256_set1_ps(k);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_mul_ps(_mm256_loadu_ps(in + i), vk), kRound);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
    // For n = 11 the loop handles eight entries and this step the last three. The halves pass
    // through tmp so that exactly n - i are written: a full eight-lane store would spill into the
    // following row, which another task may be updating.
    if (i < n) {
        const __m256i m = lanes::avx2::tail_mask(n - i);
        const __m128i h = _mm256_cvtps_ph(_mm256_mul_ps(_mm256_maskload_ps(in + i, m), vk), kRound);
        alignas(16) std::uint16_t tmp[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(tmp), h);
        std::memcpy(out + i, tmp, (n - i) * sizeof(std::uint16_t));
    }
}

NORVIK_F16C void decode_scaled_f16c(float* out, const std::uint16_t* in, float k, std::size_t n) {
    lanes::prefetch_lines(in, n * sizeof(std::uint16_t));
    const __m256 vk = _mm256_set1_ps(k);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(f, vk));
    }
    if (i < n) {
        // Loading eight halves straight from the row could read past its end and even past the
        // mapping. The zeroed buffer gives the unused lanes a defined value.
        alignas(16) std::uint16_t tmp[8] = {};
        std::memcpy(tmp, in + i, (n - i) * sizeof(std::uint16_t));
        const __m256 f = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(tmp)));
        lanes::avx2::store_tail(out + i, lanes::avx2::tail_mask(n - i), _mm256_mul_ps(f, vk));
    }
}

NORVIK_F16C float max_abs_f16c(const float* in, std::size_t n) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    // max_ps returns its second operand when the first is NaN, so a NaN never wins.
    for (; i + 8 <= n; i += 8) acc = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(in + i), abs_mask), acc);
    if (i < n) {
        const __m256 v = _mm256_maskload_ps(in + i, lanes::avx2::tail_mask(n - i));
        // Lanes masked out of the load are 0, so they cannot raise the maximum.
        acc = _mm256_max_ps(_mm256_and_ps(v, abs_mask), acc);
    }
    alignas(32) float lanes8[8];
    _mm256_store_ps(lanes8, acc);
    float s = 0.0f;
    for (float v : lanes8) s = v > s ? v : s;
    return s;
}

}  // namespace

#undef NORVIK_F16C

void encode_scaled(std::uint16_t* out, const float* in, float k, std::size_t n) {
    use_simd() ? encode_scaled_f16c(out, in, k, n) : encode_scaled_scalar(out, in, k, n);
}
void decode_scaled(float* out, const std::uint16_t* in, float k, std::size_t n) {
    use_simd() ? decode_scaled_f16c(out, in, k, n) : decode_scaled_scalar(out, in, k, n);
}
float max_abs(const float* in, std::size_t n) { return use_simd() ? max_abs_f16c(in, n) : max_abs_scalar(in, n); }

}  // namespace half

// ---------------------------------------------------------------------------------------
// Grouped rows

std::vector<std::uint32_t> grouped_row_starts(const RowOffsets& offsets, std::span<const std::uint8_t> group) {
    // Lengths {3, 0, 2, 4} with groups 1, 0 and 1 for the three nodes that have rows give starts
    // {2, 0, 5, 9}: node 2's row comes first, then those of nodes 0 and 3, then the total.
    const std::size_t nodes = offsets.size() - 1;
    if (group.size() != nodes) norvik::panic("grouped_row_starts: {} groups for {} nodes", group.size(), nodes);
    if (offsets.back() > std::numeric_limits<std::uint32_t>::max()) return {};
    std::vector<std::uint32_t> starts(offsets.rows() + 1);
    std::uint64_t at = 0;
    for (const std::uint8_t g : {std::uint8_t(0), std::uint8_t(1)}) {
        std::size_t rank = 0;
        for (std::size_t n = 0; n < nodes; ++n) {
            const std::uint64_t len = offsets[n + 1] - offsets[n];
            if (len == 0) continue;
            // A group above 1 would match neither pass, leaving the row's start at 0 on top of
            // another row.
            if (group[n] > 1) norvik::panic("grouped_row_starts: node {} is in group {}", n, group[n]);
            if (group[n] == g) starts[rank] = std::uint32_t(at), at += len;
            // Counts the rows of both groups, so starts stays indexed by the same rank that
            // row_rank returns, whatever the layout.
            ++rank;
        }
    }
    starts.back() = std::uint32_t(at);
    return starts;
}

namespace {

// Starts as grouped_row_starts makes them: one per row and the total, or none; every row
// inside the arena.
std::vector<std::uint32_t> checked_starts(const RowOffsets& offsets, std::vector<std::uint32_t> starts) {
    if (starts.empty()) return starts;
    // The last start equals the total, which therefore fits 32 bits; the 64-bit sum in the loop
    // below cannot wrap.
    if (starts.size() != offsets.rows() + 1 || starts.back() != offsets.back())
        norvik::panic("row store: {} row starts ending at {} for {} rows of {} entries", starts.size(),
                      starts.back(), offsets.rows(), offsets.back());
    for (std::size_t n = 0, rank = 0; n + 1 < offsets.size(); ++n) {
        const std::uint64_t len = offsets[n + 1] - offsets[n];
        if (len == 0) continue;
        if (starts[rank] + len > offsets.back())
            norvik::panic("row store: the row of node {} starts at {} and runs past {} entries", n, starts[rank],
                          offsets.back());
        ++rank;
    }
    return starts;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ConcurrentRegrets

ConcurrentRegrets::ConcurrentRegrets() = default;

ConcurrentRegrets::ConcurrentRegrets(std::span<const std::uint64_t> row_lens)
    : ConcurrentRegrets(RowOffsets(row_offsets(row_lens, "ConcurrentRegrets", "f32"))) {}

// Members are initialised in declaration order, so `offsets` is ready when the arena is sized. It
// must be the member that is read: `offsets_in` has been moved from by then.
ConcurrentRegrets::ConcurrentRegrets(RowOffsets offsets_in)
    : offsets(std::move(offsets_in)), values(arena_count(offsets)) {}

ConcurrentRegrets::ConcurrentRegrets(RowOffsets offsets_in, std::vector<std::uint32_t> starts_in)
    : offsets(std::move(offsets_in)), starts(checked_starts(offsets, std::move(starts_in))),
      values(arena_count(offsets)) {}

// starts has to be emptied along with the offsets, because start() chooses its lookup by whether
// starts is empty.
ConcurrentRegrets::ConcurrentRegrets(ConcurrentRegrets&& other) noexcept
    : offsets(take_offsets(other.offsets)), starts(std::exchange(other.starts, {})), values(std::move(other.values)) {}

ConcurrentRegrets& ConcurrentRegrets::operator=(ConcurrentRegrets&& other) noexcept {
    if (this != &other) {
        offsets = take_offsets(other.offsets);
        starts = std::exchange(other.starts, {});
        values = std::move(other.values);
    }
    return *this;
}

// The arena and the starts are copied, but the clone shares the source's offset list, which is
// never changed once built.
ConcurrentRegrets ConcurrentRegrets::clone() const {
    ConcurrentRegrets copy;
    copy.offsets = offsets;
    copy.starts = starts;
    copy.values = values.clone();
    return copy;
}

void ConcurrentRegrets::write_node(std::size_t node, std::span<const float> src) {
    check_length("ConcurrentRegrets", node, src.size(), row_len(node));
    // A node without a row may belong to a store with no arena, so its address is not used at all.
    if (!src.empty()) std::memcpy(row(node), src.data(), src.size() * sizeof(float));
}

std::vector<float> ConcurrentRegrets::read_node(std::size_t node) const {
    const auto r = row_span(node);
    return {r.begin(), r.end()};
}

// ---------------------------------------------------------------------------------------
// HalfRegrets

HalfRegrets::HalfRegrets() = default;

HalfRegrets::HalfRegrets(std::span<const std::uint64_t> row_lens)
    : HalfRegrets(RowOffsets(row_offsets(row_lens, "HalfRegrets", "f16"))) {}

// A fresh row has zero halves and a zero scale, the same state write_node gives a row of zeros.
HalfRegrets::HalfRegrets(RowOffsets offsets_in)
    : offsets(std::move(offsets_in)), values(arena_count(offsets)), scales(offsets.rows(), 0.0f) {}

HalfRegrets::HalfRegrets(RowOffsets offsets_in, std::vector<std::uint32_t> starts_in)
    : offsets(std::move(offsets_in)), starts(checked_starts(offsets, std::move(starts_in))),
      values(arena_count(offsets)), scales(offsets.rows(), 0.0f) {}

HalfRegrets::HalfRegrets(HalfRegrets&& other) noexcept
    : offsets(take_offsets(other.offsets)), starts(std::exchange(other.starts, {})), values(std::move(other.values)),
      scales(std::move(other.scales)) {
    // Makes the moved-from vector surely empty, in step with offsets that now hold no rows.
    other.scales.clear();
}

HalfRegrets& HalfRegrets::operator=(HalfRegrets&& other) noexcept {
    // Without this test a self-move would reach the clear() below and lose every scale while the
    // halves remained.
    if (this != &other) {
        offsets = take_offsets(other.offsets);
        starts = std::exchange(other.starts, {});
        values = std::move(other.values);
        scales = std::move(other.scales);
        other.scales.clear();
    }
    return *this;
}

HalfRegrets HalfRegrets::clone() const {
    HalfRegrets copy;
    copy.offsets = offsets;
    copy.starts = starts;
    copy.values = values.clone();
    copy.scales = scales;
    return copy;
}

void HalfRegrets::decode_row(std::size_t node, std::span<float> out) const {
    const std::uint64_t len = row_len(node);
    if (out.size() != len)
        norvik::panic("HalfRegrets::decode_row: length mismatch at node {} ({} vs {})", node, out.size(), len);
    // For a node without a row, row_rank gives the next row's index, or one past the last scale
    // when no row follows, so the scale must not be read.
    if (len == 0) return;
    half::decode_scaled(out.data(), halves(node), scales[offsets.row_rank(node)], out.size());
}

// For {2, -4, 1} the scale is 4 and the halves are 0.5, -1 and 0.25, which decode back exactly.
// The maximum needs a pass of its own, since no entry can be encoded before the scale is known.
void HalfRegrets::write_node(std::size_t node, std::span<const float> src) {
    check_length("HalfRegrets", node, src.size(), row_len(node));
    if (src.empty()) return;  // no row, no scale: it reads 0
    std::uint16_t* dst = values.data() + start(node);
    float& scale = scales[offsets.row_rank(node)];
    const float s = half::max_abs(src.data(), src.size());
    const float inv = s > 0.0f ? 1.0f / s : 0.0f;
    // A scale whose reciprocal overflows (a subnormal maximum) would turn the row into
    // infinities and NaNs; such a row is indistinguishable from zero and is stored as zero.
    if (!(s > 0.0f) || std::isinf(inv)) {
        scale = 0.0f;
        std::memset(dst, 0, src.size() * sizeof(std::uint16_t));
        return;
    }
    // The scale and the halves are separate writes. A task reading this node meanwhile could pair
    // the new scale with old halves, so the rule of one task per row covers both.
    scale = s;
    // Small entries fade next to a large one: in {4, 1e-7} the second is scaled to 2.5e-8, below
    // 2^-25, and is stored as 0.
    half::encode_scaled(dst, src.data(), inv, src.size());
}

std::vector<float> HalfRegrets::read_node(std::size_t node) const {
    std::vector<float> out(row_len(node));
    decode_row(node, out);
    return out;
}

// ---------------------------------------------------------------------------------------
// U8Rows

norvik::Result<U8Rows> U8Rows::create(std::vector<std::vector<std::uint8_t>> saved_rows,
                                      std::vector<std::uint64_t> row_lens) {
    if (saved_rows.size() != row_lens.size())
        return norvik::err("U8Rows::new: {} saved rows vs {} tree nodes", saved_rows.size(), row_lens.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < saved_rows.size(); ++i) {
        if (!saved_rows[i].empty() && saved_rows[i].size() != row_lens[i])
            return norvik::err("U8Rows::new: length mismatch at node {} ({} vs {})", i, saved_rows[i].size(),
                               row_lens[i]);
        if (row_lens[i] > std::numeric_limits<std::uint64_t>::max() - total)
            return norvik::err_text("U8Rows::new: total u8 count exceeds usize::MAX");
        // Sums the expected lengths, so a node whose saved row is empty still counts in full.
        total += row_lens[i];
    }
    U8Rows out;
    out.rows = std::move(saved_rows);
    out.row_lens = std::move(row_lens);
    out.total = total;
    return out;
}

namespace {

// 0.5 scales to 127.5 and becomes 128. Both range tests come before the cast because converting an
// out-of-range float to an integer is undefined.
std::uint8_t encode_byte(float v) {
    const float p = 255.0f * v;
    if (!(p > 0.0f)) return 0;  // negatives and NaN
    if (p >= 255.0f) return 255;
    return std::uint8_t(std::round(p));  // halves away from zero
}

// The float nearest 1/255; multiplied by 255 it rounds to exactly 1.0f, so a full byte decodes to
// 1.
constexpr float kByteUnit = 0.003921569f;

}  // namespace

void U8Rows::write_node(std::size_t node, std::span<const float> src) {
    check_length("U8Rows", node, src.size(), row_lens[node]);
    // Builds a new list and moves it in, so a row that was empty until now gets its full length.
    // Each call allocates, unlike writes to the arena stores.
    std::vector<std::uint8_t> bytes(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) bytes[i] = encode_byte(src[i]);
    rows[node] = std::move(bytes);
}

void U8Rows::decode_row(std::size_t node, std::span<float> out) const {
    const std::uint64_t len = row_lens[node];
    if (out.size() != len)
        norvik::panic("U8Rows::decode_row: length mismatch at node {} ({} vs {})", node, out.size(), len);
    const auto& bytes = rows[node];
    if (bytes.empty()) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    // Indexing by out.size() relies on a non-empty row having exactly row_lens[node] bytes, which
    // create and write_node both enforce.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = float(bytes[i]) * kByteUnit;
}

std::vector<float> U8Rows::read_node(std::size_t node) const {
    std::vector<float> out(row_lens[node]);
    decode_row(node, out);
    return out;
}

// ---------------------------------------------------------------------------------------
// RegretStore

RegretStore RegretStore::clone() const {
    // std::visit needs one return type for all forms, so each typed clone is wrapped in a
    // RegretStore.
    return std::visit([](const auto& s) { return RegretStore(s.clone()); }, v);
}

std::size_t RegretStore::node_count() const {
    return std::visit([](const auto& s) { return s.node_count(); }, v);
}

std::uint64_t RegretStore::other_row_len(std::size_t node) const {
    return std::visit([node](const auto& s) { return s.row_len(node); }, v);
}

std::uint64_t RegretStore::total() const {
    // Switches instead of visiting because U8Rows has the total as a field while the other two
    // compute it in a function.
    switch (kind()) {
        case StoreKind::F32: return std::get<ConcurrentRegrets>(v).total();
        case StoreKind::F16: return std::get<HalfRegrets>(v).total();
        case StoreKind::U8: return std::get<U8Rows>(v).total;
    }
    return 0;
}

// Counts the entries alone: the scales of a 16-bit store are not included.
std::size_t RegretStore::bytes_per_entry() const {
    switch (kind()) {
        case StoreKind::F32: return 4;
        case StoreKind::F16: return 2;
        case StoreKind::U8: return 1;
    }
    return 4;
}

void RegretStore::decode_row(std::size_t node, std::span<float> out) const {
    if (const auto* s = f32()) {
        // The float store has no decode_row of its own, so its length check is made here; the
        // other two check inside theirs.
        const std::uint64_t len = s->row_len(node);
        if (out.size() != len)
            norvik::panic("ConcurrentRegrets::decode_row: length mismatch at node {} ({} vs {})", node, out.size(), len);
        if (len) std::memcpy(out.data(), s->row(node), out.size() * sizeof(float));
    } else if (const auto* h = f16()) {
        h->decode_row(node, out);
    } else {
        // The variant holds one of three forms and two are ruled out above, so this pointer is not
        // null.
        u8()->decode_row(node, out);
    }
}

void write_node(RegretStore& store, std::size_t node, std::span<const float> row) {
    std::visit([&](auto& s) { s.write_node(node, row); }, store.v);
}

std::vector<float> read_node(const RegretStore& store, std::size_t node) {
    return std::visit([node](const auto& s) { return s.read_node(node); }, store.v);
}

// ---------------------------------------------------------------------------------------
// Prefault

namespace {

// Reads and rewrites the first entry of every 4 KiB chunk. The write commits the page; the
// rewrite of the value just read keeps the contents, so a store in use is never disturbed.
template <typename Bits>
void touch_chunks(Bits* base, std::size_t count) {
    constexpr std::size_t chunk = kPageBytes / sizeof(Bits);
    const std::size_t chunks = (count + chunk - 1) / chunk;
    if (chunks == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks), [base](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
            // volatile forces both the load and the store; without it the compiler could drop the
            // self-assignment and the page would stay uncommitted.
            volatile Bits* p = base + c * chunk;
            *p = *p;
        }
    });
}

}  // namespace

void prefault_store(ConcurrentRegrets& store) {
    // Goes through the raw 32-bit words, so the rewrite moves bits and does no float arithmetic.
    touch_chunks(reinterpret_cast<std::uint32_t*>(store.values.data()), store.values.size());
}

void prefault_store(HalfRegrets& store) { touch_chunks(store.values.data(), store.values.size()); }

namespace {

// Entries from the first node's row on that the rows of nodes first .. end − 1 take, kept
// inside the arena (in a grouped store they run on into later rows of the first one's group).
template <typename Store>
std::uint64_t run_length(const Store& s, std::size_t first, std::size_t end) {
    // In the grouped layout with starts {2, 0, 5, 9}, nodes 0 to 3 span 9 entries by offset, but
    // only 7 remain from node 0's start. The minimum keeps the run within the arena.
    return std::min<std::uint64_t>(s.offsets[end] - s.offsets[first], s.total() - s.start(first));
}

// The bytes of the rows of nodes first .. end − 1 (empty for a byte store).
std::pair<const char*, std::size_t> row_run(const RegretStore& store, std::size_t first, std::size_t end) {
    if (const ConcurrentRegrets* f = store.f32())
        return {reinterpret_cast<const char*>(f->row(first)), run_length(*f, first, end) * sizeof(float)};
    if (const HalfRegrets* h = store.f16())
        return {reinterpret_cast<const char*>(h->halves(first)), run_length(*h, first, end) * sizeof(std::uint16_t)};
    // The zero size makes the prefetch loops do nothing for a byte store.
    return {nullptr, 0};
}

}  // namespace

void prefetch_row_for_update(const RegretStore& store, std::size_t node) {
    const auto [b, bytes] = row_run(store, node, node + 1);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(b + off, 0, 2);
}

void prefetch_rows_for_read(const RegretStore& store, std::size_t first, std::size_t end, std::size_t max_bytes) {
    const auto [b, bytes] = row_run(store, first, end);
    for (std::size_t off = 0, n = std::min(bytes, max_bytes); off < n; off += 64) __builtin_prefetch(b + off, 0, 3);
}

// The window keeps an absolute address, so later advance calls must pass the same store, with its
// arena still in place. The call to advance at the first node finds a distance of 0 and asks for
// the first window.
void RowPrefetchWindow::start(const RegretStore& store, std::size_t first, std::size_t last_end) {
    const auto [b, bytes] = row_run(store, first, last_end);
    base = b;
    next = 0;
    end = bytes;
    advance(store, first);
}

void RowPrefetchWindow::advance(const RegretStore& store, std::size_t node) {
    // Ends the walk cheaply once everything has been requested. A byte store, or a window not yet
    // started, has end 0 and leaves here before any pointer is compared.
    if (next >= end) return;
    // The empty range is deliberate: only the row's address is needed, not its size.
    const char* at = row_run(store, node, node).first;
    if (at < base) return;  // a row of the other group of a grouped store
    const std::size_t row = std::size_t(at - base);
    // In node order, with 100000 bytes in all and 32768 already requested, a row starting at byte
    // 10000 moves the goal to 42768. Only the 157 lines from 32768 on are requested, and next ends
    // at 42816.
    const std::size_t want = std::min(end, row + kSubtreePrefetchBytes);
    for (; next < want; next += 64) __builtin_prefetch(base + next, 0, 3);
}

void prefault_store(RegretStore& store) {
    if (auto* s = store.f32()) prefault_store(*s);
    else if (auto* h = store.f16()) prefault_store(*h);
}

}  // namespace gto
