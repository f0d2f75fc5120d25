/*
 * Decides whether a frame is painted and how soon the next one is asked for. The GPU error handler
 * only raises a counter; the governor's step compares it with the last value it saw, opens or ends
 * a pause, and publishes the outcome through two atomic flags. Environment switches are cached on
 * first use, so changing them later has no effect.
 */
#include "src/app/governor.h"

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"

#include <fmt/format.h>

#include <cstdlib>

namespace norvik::ui {

std::atomic<bool> paint_skip{false};
std::atomic<bool> display_paused{false};
std::atomic<uint64_t> gpu_error_count{0};

bool frame_log_value_enabled(const char* value) {
    // Anything but an off word enables the log, even "no"; unset, blank or invalid UTF-8 text
    // leaves it off.
    if (!value || !json::valid_utf8(value)) return false;
    auto v = to_lower_ascii(trim(value));
    return !(v.empty() || v == "0" || v == "off" || v == "false");
}

bool switch_value_is_one(const char* value) {
    return value && json::valid_utf8(value) && trim(value) == "1";
}

bool frame_log_enabled() {
    static const bool on = frame_log_value_enabled(std::getenv("NORVIK_FRAME_LOG"));
    return on;
}

bool force_paint_skip_enabled() {
    static const bool on = [] {
        bool v = switch_value_is_one(std::getenv("NORVIK_FORCE_PAINT_SKIP"));
        if (v)
            write_log_line("[display] NORVIK_FORCE_PAINT_SKIP=1 - governor forced on; ~0.5 fps display is THIS, not low memory");
        return v;
    }();
    return on;
}

bool repaint_storm_enabled() {
    static const bool on = switch_value_is_one(std::getenv("NORVIK_REPAINT_STORM"));
    return on;
}

std::optional<std::string> FrameStats::tick(double input_time, float interval_ms, std::optional<float> cpu_ms,
                                            std::string_view top_tab, bool runner_active, bool log) {
    ++frames;
    // Longer gaps are left out of the worst wall time, so waits between on-demand frames don't
    // pass for slow ones.
    if (interval_ms < 100.0f && interval_ms > worst_wall) worst_wall = interval_ms;
    if (cpu_ms && *cpu_ms > worst_cpu) worst_cpu = *cpu_ms;
    if (input_time < period_start + 1.0) return std::nullopt;
    period_start = input_time;
    uint32_t n = frames;
    float cpu = worst_cpu, wall = worst_wall;
    frames = 0;
    worst_cpu = worst_wall = 0;
    if (n < 20 || !log) return std::nullopt;
    // Wall 30 ms and cpu 12 ms give 18 ms blocked; the two peaks may come from different frames,
    // hence the clamp at zero.
    float blocked = wall - cpu > 0 ? wall - cpu : 0.0f;
    return fmt::format("[frame] {} frames · worst cpu {:.1f} ms · worst wall {:.1f} ms · blocked ~{:.1f} ms · top_tab={} runner_active={}",
                       n, cpu, wall, blocked, top_tab, runner_active);
}

GovernorStep DisplayGovernor::step(uint64_t count, bool forced, const MonotonicClock& clock, RepaintRequests& repaint,
                                   std::string_view version) {
    using namespace std::chrono_literals;
    GovernorStep out;
    // When forced, a new pause starts only once the last deadline is cleared, which lets one frame
    // be painted between pauses.
    bool start = count != last_seen_ || (forced && !deadline_);
    last_seen_ = count;
    Instant now = clock();
    if (start) {
        deadline_ = now + 2s;
        if (!run_start_) run_start_ = now;
    }
    if (!start && !deadline_) {
        out.idle = true;
        out.paused = false;
    } else {
        last_pending_ = now;
        // Keeps frames coming during a pause, so that its expiry is noticed without user input.
        repaint.after(0.5);
        bool paused = clock() < *deadline_;
        if (start || paused) {
            out.paused = paused;
            out.drop_mouse = paused;
        } else {
            deadline_.reset();
            out.paused = false;
        }
    }
    paint_skip.store(out.paused);
    display_paused.store(out.paused);

    // A pause run ends 3 s after the last frame that had a pause pending.
    if (now - last_pending_ > 3s) run_start_.reset();
    // Pauses starting at 0 s and 2.5 s form one run counted from 0 s, so the low-memory title
    // appears once 3 s have passed; the first idle frame restores the plain one.
    bool calm = out.idle || !run_start_ || now - *run_start_ <= 3s;
    if (low_mem_title_) repaint.after(1.0);
    if (!calm && !low_mem_title_) {
        out.title = fmt::format("NORVIK {} - low memory: display paused, work continues", version);
        low_mem_title_ = true;
    } else if (calm && low_mem_title_) {
        out.title = fmt::format("NORVIK {}", version);
        low_mem_title_ = false;
    }
    return out;
}

std::optional<double> background_repaint_delay(const VisibleWork& w, bool paused) {
    if (w.work) return paused ? 1.0 : w.queue ? 0.05 : 0.1;
    if (w.queue) return paused ? 1.0 : 0.05;
    return std::nullopt;
}

}  // namespace norvik::ui

namespace norvik::ui {
void on_gpu_uncaptured_error(std::string_view text) {
    // fetch_add returns the old value, so concurrent errors each get their own number.
    uint64_t n = gpu_error_count.fetch_add(1) + 1;
    if (n <= 10 || n % 100 == 0) log_line("[vulkan] uncaptured error #{} (continuing without this frame): {}", n, text);
}
}  // namespace norvik::ui
