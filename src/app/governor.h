// When the window is drawn again, and whether a drawn frame is painted at all. Everything
// here is plain logic over an injected clock, run by the frame on the UI thread: the frame
// statistics, the display governor (painting pauses 2 s after each new GPU error while the
// frame logic keeps running) and the repaint requests of a frame (the earliest one wins).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::ui {

using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;

// Written only by the governor, always together; read by the painter and the animations.
extern std::atomic<bool> paint_skip;
extern std::atomic<bool> display_paused;
// Uncaptured GPU errors since the process started (only ever incremented).
extern std::atomic<uint64_t> gpu_error_count;

// The three environment switches, read once per process.
bool frame_log_enabled();
bool force_paint_skip_enabled();
bool repaint_storm_enabled();
// Their rules, for one value (nullptr: unset).
bool frame_log_value_enabled(const char* value);
bool switch_value_is_one(const char* value);

// The repaint requests of one frame: the toolkit keeps the earliest.
class RepaintRequests {
public:
    void after(double seconds) {
        if (seconds < 0) seconds = 0;
        if (!earliest_ || seconds < *earliest_) earliest_ = seconds;
    }
    void now() { after(0); }
    std::optional<double> earliest() const { return earliest_; }
    void reset() { earliest_.reset(); }

private:
    std::optional<double> earliest_;
};

// Per-second frame counters of the UI thread.
struct FrameStats {
    uint32_t frames = 0;
    double period_start = 0;
    float worst_wall = 0;
    float worst_cpu = 0;

    // One frame: `input_time` in seconds since start, `interval_ms` since the previous frame,
    // `cpu_ms` of the previous frame when known. Returns the "[frame]" line when a period of
    // at least 20 frames closes and `log` holds.
    std::optional<std::string> tick(double input_time, float interval_ms, std::optional<float> cpu_ms,
                                    std::string_view top_tab, bool runner_active, bool log);
};

// What the governor decided for one frame.
struct GovernorStep {
    bool paused = false;       // the flags' new value
    bool drop_mouse = false;   // remove this frame's mouse-button events
    bool idle = false;         // no pause deadline
    std::optional<std::string> title;  // a title to send to the main window
};

class DisplayGovernor {
public:
    explicit DisplayGovernor(Instant constructed) : last_pending_(constructed) {}

    // One frame; asks `repaint` for its frames, sets paint_skip and display_paused.
    GovernorStep step(uint64_t error_count, bool forced, const MonotonicClock& clock, RepaintRequests& repaint,
                      std::string_view version);

    bool low_memory_title_shown() const { return low_mem_title_; }
    std::optional<Instant> deadline() const { return deadline_; }

private:
    uint64_t last_seen_ = 0;
    std::optional<Instant> deadline_;
    std::optional<Instant> run_start_;
    Instant last_pending_;
    bool low_mem_title_ = false;
};

// Background work visible in the window, for the repaint after the main window is drawn.
struct VisibleWork {
    bool work = false;   // a solve, the runner, a batch export, a report or an update download
    bool queue = false;  // the library export queue runs
};
// The delay to ask for (nothing: no request).
std::optional<double> background_repaint_delay(const VisibleWork& w, bool paused);

}  // namespace norvik::ui

namespace norvik::ui {
// The graphics device's handler for uncaptured errors: counts the error (the governor sees
// the new count) and logs the first ten and every hundredth. Safe from any thread.
void on_gpu_uncaptured_error(std::string_view text);
}  // namespace norvik::ui
