// The solved game the window holds, with the tree configuration it was solved with. The
// game sits behind a shared pointer so that work off the UI thread (the line-frequency
// cache) can keep reading it after the window has let it go; the interface is the
// optional's, so holders read it as `if (game) … game->board`.
#pragma once

#include "gto-engine/src/cfr/solver.h"
#include "src/spot/tree_config.h"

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
        ++serial_;
        return *this;
    }
    void hold(gto::Solver&& g, TreeConfig config) {
        game_ = std::make_shared<gto::Solver>(std::move(g));
        config_ = std::move(config);
        ++serial_;
    }
    void reset() {
        game_.reset();
        config_.reset();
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
    // Changes with every game handed over or dropped, so a new game at an old address is
    // still new and work for a dropped one is recognised as stale.
    uint64_t serial() const { return serial_; }

private:
    std::shared_ptr<gto::Solver> game_;
    std::optional<TreeConfig> config_;
    uint64_t serial_ = 0;
};

}  // namespace norvik
