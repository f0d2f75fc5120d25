// The progress overlay's snapshot: what the small always-on-top window shows while the main
// window is minimised (a job run, else an interactive solve, else the library export). The
// frame builds it from plain inputs (a pure function, tested on the Part's examples) and
// publishes it under one lock; the overlay window copies it out at its own pace.
#pragma once

#include "src/solve/solver.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvik {

struct OverlaySnapshot {
    std::string title;
    std::vector<std::pair<std::string, std::string>> stats;
    std::optional<std::string> detail;
    std::optional<float> progress;
    bool active = true;
    bool operator==(const OverlaySnapshot&) const = default;
};

struct OverlayRunner {
    bool paused = false;
    uint64_t spot_index = 0, spot_count = 0;
    uint32_t iteration = 0, max_iter = 0;
    uint64_t job_index = 0, job_count = 0;
    std::optional<std::array<uint8_t, 3>> flop;  // none: no board text
};
struct OverlayQueueRow {
    uint64_t exported = 0, done = 0, file_count = 0;
};
struct OverlayQueue {
    uint64_t index = 0, item_count = 0;
    std::vector<OverlayQueueRow> rows;
};
struct OverlayInputs {
    std::optional<OverlayRunner> runner;  // a job run that is running or paused
    SolverEvent last_event;
    std::optional<OverlayQueue> queue;    // the export queue while it runs
};

// First match wins: job run, solve progress, export queue; else nothing to show.
std::optional<OverlaySnapshot> build_overlay_snapshot(const OverlayInputs& in);

// The process-wide state the overlay window reads.
void publish_overlay(std::optional<OverlaySnapshot> snapshot);
std::optional<OverlaySnapshot> published_overlay();

}  // namespace norvik
