/*
 * Turns a list of hand strengths into bucket ids, with the work split between a filter and a
 * ranker. The filter drops zero-strength hands, passes the compacted rest to the ranker, and
 * scatters the ids back through the positions it saved. Input without zeros goes straight to the
 * ranker, so no extra bucket appears.
 */
#include "gto-engine/src/hand_bucket.h"

#include <algorithm>
#include <numeric>

namespace gto {

HandBuckets bucket_by_strength(std::span<const std::uint16_t> strengths, std::uint32_t target) {
    HandBuckets out;
    const std::size_t n = strengths.size();
    if (n == 0) return out;
    const std::size_t k = std::min<std::size_t>(std::max<std::uint32_t>(target, 1), n);
    // The size is a rounded-up minimum, so even distinct strengths can give fewer buckets than
    // asked: 9 hands with target 4 give size (9 + 3) / 4 = 3, hence three buckets.
    const std::size_t size = (n + k - 1) / k;

    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return strengths[a] < strengths[b]; });

    out.buckets.assign(n, 0);
    std::uint16_t bucket = 0;
    // The weakest hand already sits in bucket 0 through the assign, so the count starts at 1 and
    // the loop at 1.
    std::size_t in_bucket = 1;
    for (std::size_t i = 1; i < n; ++i) {
        // A run of equal strengths never straddles two buckets.
        if (in_bucket >= size && strengths[order[i]] != strengths[order[i - 1]]) {
            ++bucket;
            in_bucket = 0;
        }
        out.buckets[order[i]] = bucket;
        ++in_bucket;
    }
    out.bucket_count = std::uint64_t(bucket) + 1;
    return out;
}

HandBuckets bucket_hands(std::span<const std::uint16_t> strengths, std::uint32_t target) {
    HandBuckets out;
    const std::size_t n = strengths.size();
    if (n == 0) return out;

    std::vector<std::uint32_t> possible;
    possible.reserve(n);
    for (std::size_t h = 0; h < n; ++h)
        if (strengths[h] > 0) possible.push_back(std::uint32_t(h));

    if (possible.empty()) {
        out.buckets.assign(n, 0);
        out.bucket_count = 1;
        return out;
    }
    if (possible.size() == n) return bucket_by_strength(strengths, target);

    // Bucket the possible hands alone; impossible hands share one id after them.
    std::vector<std::uint16_t> sub(possible.size());
    for (std::size_t i = 0; i < possible.size(); ++i) sub[i] = strengths[possible[i]];
    const HandBuckets inner = bucket_by_strength(sub, target);
    const auto impossible = std::uint16_t(inner.bucket_count);
    out.buckets.assign(n, impossible);
    for (std::size_t i = 0; i < possible.size(); ++i) out.buckets[possible[i]] = inner.buckets[i];
    out.bucket_count = inner.bucket_count + 1;
    return out;
}

}  // namespace gto
