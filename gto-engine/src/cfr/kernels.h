// Row kernels of the CFR iteration: regret matching and the per-row updates.
//
// Every kernel works on contiguous f32 rows (action-major, entry a × width + h) eight lanes
// at a time with a masked tail, and has a scalar twin that performs the same IEEE
// operations in the same order: products are rounded before the following addition (the
// build forbids contraction), and the per-column sums of regret matching run in action
// order in both paths. The two paths therefore agree bit for bit; `lanes::set_force_scalar`
// routes every kernel to its twin, which is how tests compare them. No kernel allocates
// except the convenience overload of `regret_match` that returns a new row.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace gto {

// Current strategy of an n × width regret row: for each column the positive parts of the
// n entries (a NaN counts as 0) divided by their sum, or 1/n for every action when the sum
// is not above 0. `out` holds n × width entries and may not alias `row`. Panics when either
// row is not n × width long.
void regret_match(std::span<const float> row, std::size_t width, std::size_t n, std::span<float> out);
std::vector<float> regret_match(std::span<const float> row, std::size_t width, std::size_t n);
void regret_match_scalar(std::span<const float> row, std::size_t width, std::size_t n, std::span<float> out);
// regret_match, and in the same pass each action's child reach: child_reach[a × width + h] =
// reach[h] × out[a × width + h], product_into's bits. `reach` holds width entries and
// `child_reach` n × width; it may alias neither row.
void regret_match_with_reaches(std::span<const float> row, std::size_t width, std::size_t n,
                               std::span<const float> reach, std::span<float> out, std::span<float> child_reach);
// regret_match_with_reaches without σ itself, for a node whose strategy only scales the
// children's reaches (the opponent's, in a walk that values the traverser alone).
void regret_match_reaches_only(std::span<const float> row, std::size_t width, std::size_t n,
                               std::span<const float> reach, std::span<float> child_reach);

// Average strategy of an n × width strategy-sum row, action-major like the row: each
// column's entries over their sum (summed in action order from zero), or 1/n for the
// whole column when that sum is not above 0 (zero, negative or NaN). Same length rules as
// regret_match.
void normalize_strategy_sums(std::span<const float> row, std::size_t width, std::size_t n, std::span<float> out);
void normalize_strategy_sums_scalar(std::span<const float> row, std::size_t width, std::size_t n,
                                    std::span<float> out);
// normalize_strategy_sums, and in the same pass each action's child reach, as
// regret_match_with_reaches forms them.
void normalize_strategy_sums_with_reaches(std::span<const float> row, std::size_t width, std::size_t n,
                                          std::span<const float> reach, std::span<float> out,
                                          std::span<float> child_reach);

// The row updates. All slices of one call must be equally long (panics otherwise).
// r ← (c − v) + r × (r > 0 ? pos : neg)
void dcfr_row(std::span<float> r, std::span<const float> c, std::span<const float> v, float pos, float neg);
// r ← max(0, (c − v) + pos × r)
void dcfr_plus_row(std::span<float> r, std::span<const float> c, std::span<const float> v, float pos);
// r ← max(0, (r + c) − v)
void cfr_plus_row(std::span<float> r, std::span<const float> c, std::span<const float> v);
// s ← w × s + q × σ
void strategy_sum_row(std::span<float> s, std::span<const float> q, std::span<const float> sigma, float w);
// x ← x × y
void scale_in_place(std::span<float> x, std::span<const float> y);
// out[i] = x[i] × y[i] (the same products as a copy of x scaled in place).
void product_into(std::span<float> out, std::span<const float> x, std::span<const float> y);
// x ← x + y
void accumulate(std::span<float> x, std::span<const float> y);
// x ← x + y × z
void accumulate_weighted(std::span<float> x, std::span<const float> y, std::span<const float> z);

}  // namespace gto
