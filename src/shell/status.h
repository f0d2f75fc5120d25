// The status line's message: what the last user action came to, shown until replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace norvik {

enum class StatusKind : uint8_t { Success, Warning, Error };

struct StatusMessage {
    std::string text;
    StatusKind kind = StatusKind::Success;
    std::chrono::system_clock::time_point time{};

    void set(std::string t, StatusKind k) {
        text = std::move(t);
        kind = k;
        time = std::chrono::system_clock::now();
    }
};

}  // namespace norvik
