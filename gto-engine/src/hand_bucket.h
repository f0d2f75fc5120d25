// River hand bucketing: hands of similar showdown strength on one river board share a
// strategy row. Buckets are equal-population by strength rank, a run of equal strengths is
// never split (so there may be fewer buckets than asked for), and hands that cannot exist on
// the board (strength 0) are kept apart in a bucket of their own after all the others.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace gto {

struct HandBuckets {
    std::vector<std::uint16_t> buckets;  // one bucket id per hand, in hand order
    std::uint64_t bucket_count = 0;      // last id + 1
};

// Buckets one player's hands on one board. `strengths` holds one value per hand (larger is
// stronger, 0 = impossible on the board); `target` is the wanted bucket count (0 is taken
// as 1). Ids of possible hands rise with strength; zero-strength hands share the last id,
// or id 0 when no hand is possible. No hands: no buckets, count 0.
HandBuckets bucket_hands(std::span<const std::uint16_t> strengths, std::uint32_t target);

// Equal-population bucketing of all the given hands (zeros included): hands sorted stably by
// strength, at least ceil(n / min(target, n)) hands per bucket, a new bucket opened only
// where the strength changes. Empty input gives count 0.
HandBuckets bucket_by_strength(std::span<const std::uint16_t> strengths, std::uint32_t target);

}  // namespace gto
