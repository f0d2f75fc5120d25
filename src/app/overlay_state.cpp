/*
 * Turns one frame's run, solve or export figures into display text and a completed fraction, and
 * keeps the latest result in a single slot. Building touches no shared state; just the publish and
 * read functions take the mutex. An empty optional passes through the slot as "nothing to show".
 */
#include "src/app/overlay_state.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

namespace norvik {

namespace {
// The upper bits give the rank and the low two the suit: 51 is rank 12, suit 3, "As". The bound
// check keeps the table lookups in range.
std::string card_text(uint8_t c) {
    static const char ranks[] = "23456789TJQKA", suits[] = "cdhs";
    if (c >= 52) return "??";
    return {ranks[c >> 2], suits[c & 3]};
}
}  // namespace

std::optional<OverlaySnapshot> build_overlay_snapshot(const OverlayInputs& in) {
    if (in.runner) {
        const OverlayRunner& r = *in.runner;
        OverlaySnapshot s;
        s.title = r.paused ? "Multi Job — paused" : "Multi Job";
        s.stats = {{"SPOT", fmt::format("{}/{}", r.spot_index + 1, r.spot_count)},
                   {"ITER", fmt::format("{}/{}", r.iteration, r.max_iter)}};
        // Card 0 is a real card (2c), so just an all-zero flop counts as no board; three distinct
        // cards can't all be 0.
        bool board = r.flop && ((*r.flop)[0] || (*r.flop)[1] || (*r.flop)[2]);
        s.detail = board ? fmt::format("Job {}/{}  ·  {} {} {}", r.job_index + 1, r.job_count, card_text((*r.flop)[0]),
                                       card_text((*r.flop)[1]), card_text((*r.flop)[2]))
                         : fmt::format("Job {}/{}", r.job_index + 1, r.job_count);
        // Uses the unshifted index, so the third spot of ten reads 3/10 but fills 0.2. A zero
        // count leaves the bar absent.
        if (r.spot_count) s.progress = float(double(r.spot_index) / double(r.spot_count));
        s.active = !r.paused;
        return s;
    }
    if (const auto* p = in.last_event.get<SolverEvent::Progress>()) {
        OverlaySnapshot s;
        s.title = "Solving";
        s.stats = {{"ITER", fmt::format("{}/{}", p->iteration, p->max_iter)},
                   {"EXPLOIT", std::isfinite(p->exploit) ? fmt::format("{:.2f}%", p->exploit) : "—"}};
        if (p->max_iter) s.progress = float(double(p->iteration) / double(p->max_iter));
        return s;
    }
    if (in.queue) {
        const OverlayQueue& q = *in.queue;
        OverlaySnapshot s;
        s.title = "Exporting";
        s.stats = {{"FOLDER", fmt::format("{}/{}", q.index + 1, q.item_count)}};
        // With no row for the current index, the folder count is shown without files or progress.
        if (q.index < q.rows.size()) {
            const auto& row = q.rows[size_t(q.index)];
            s.stats.push_back({"FILES", fmt::format("{}/{}", row.exported + row.done, row.file_count)});
            if (row.file_count) s.progress = float(double(row.exported + row.done) / double(row.file_count));
        }
        return s;
    }
    return std::nullopt;
}

namespace {
std::mutex g_overlay_mu;
std::optional<OverlaySnapshot> g_overlay;
}  // namespace

void publish_overlay(std::optional<OverlaySnapshot> s) {
    std::lock_guard lk(g_overlay_mu);
    g_overlay = std::move(s);
}

// The copy is made before the lock is released, so the reader holds no reference into the slot.
std::optional<OverlaySnapshot> published_overlay() {
    std::lock_guard lk(g_overlay_mu);
    return g_overlay;
}

}  // namespace norvik
