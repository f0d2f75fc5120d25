/*
 * Runs an in-place scale over one float buffer, split into fixed blocks across the current TBB
 * arena, and turns the fastest timed pass into bytes per second, counting each byte once read and
 * once written.
 */
#include "bench/bandwidth_probe.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

namespace bench {

double rmw_bandwidth(std::size_t bytes, int passes) {
    const std::size_t n = bytes / sizeof(float);
    if (n == 0 || passes < 1) return 0.0;
    // Plain `new float[n]` leaves the floats unwritten, so the parallel fill below is what first
    // touches the pages; a zeroing allocation would do it on the calling thread.
    std::unique_ptr<float[]> buf(new (std::nothrow) float[n]);
    if (!buf) return 0.0;
    const std::size_t blocks = std::size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t per = (n + blocks - 1) / blocks;
    auto pass = [&](auto&& body) {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, blocks, 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t b = r.begin(); b != r.end(); ++b) {
                    // Both ends are clamped because `per` rounds up: 5 floats in 4 blocks give per
                    // 2, so 0-2, 2-4, 4-5 and an empty 5-5.
                    const std::size_t lo = std::min(n, b * per), hi = std::min(n, lo + per);
                    body(buf.get() + lo, hi - lo);
                }
            },
            tbb::static_partitioner());
    };
    // First touch in the same blocks, so the pages sit where their pass runs.
    pass([](float* x, std::size_t m) { std::fill(x, x + m, 1.0f); });
    double best = 0.0;
    for (int p = 0; p < passes; ++p) {
        const auto t = std::chrono::steady_clock::now();
        pass([](float* x, std::size_t m) {
            for (std::size_t i = 0; i < m; ++i) x[i] = x[i] * 0.5f + 0.5f;
        });
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        if (s > 0.0) best = std::max(best, 2.0 * double(n * sizeof(float)) / s);
    }
    return best;
}

}  // namespace bench
