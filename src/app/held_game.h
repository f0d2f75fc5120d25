// The solved game the window holds, with the tree configuration and ranges it was solved with. The
// game sits behind a shared pointer so that work off the UI thread (the line-frequency
// cache) can keep reading it after the window has let it go; the interface is the
// optional's, so holders read it as `if (game) … game->board`.
#pragma once

#include "gto-engine/src/cfr/solver.h"
#include "src/spot/range.h"
#include "src/spot/tree_config.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace norvik {

class HeldGame {
public:
    HeldGame() = default;
    // A game handed over without its configuration (tests): the browser then falls back to
    // the setup's configuration.
    HeldGame& operator=(gto::Solver&& g) {
        game_ = std::make_shared<gto::Solver>(std::move(g));
        config_.reset();
        ranges_.reset();
        ++serial_;
        return *this;
    }
    // Without ranges (tests), saves fall back to the setup's ranges.
    void hold(gto::Solver&& g, TreeConfig config, std::optional<std::array<Range, 2>> ranges = std::nullopt) {
        game_ = std::make_shared<gto::Solver>(std::move(g));
        config_ = std::move(config);
        ranges_ = std::move(ranges);
        ++serial_;
    }
    void reset() {
        game_.reset();
        config_.reset();
        ranges_.reset();
        ++serial_;
    }
    bool has_value() const { return game_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    gto::Solver& operator*() const { return *game_; }
    gto::Solver* operator->() const { return game_.get(); }
    const gto::Solver* get() const { return game_.get(); }
    // Shared read access for a worker thread.
    std::shared_ptr<const gto::Solver> shared() const { return game_; }
    // The configuration the game was solved with (from the solve request or the opened file).
    const std::optional<TreeConfig>& config() const { return config_; }
    // The ranges it was solved with, OOP first.
    const std::optional<std::array<Range, 2>>& ranges() const { return ranges_; }
    // Changes with every game handed over or dropped, so a new game at an old address is
    // still new and work for a dropped one is recognised as stale.
    uint64_t serial() const { return serial_; }

private:
    std::shared_ptr<gto::Solver> game_;
    std::optional<TreeConfig> config_;
    std::optional<std::array<Range, 2>> ranges_;
    uint64_t serial_ = 0;
};

}  // namespace norvik
