// GPU failures as values, and the sink for errors the device reports outside any call.
//
// Every fallible GPU operation returns `GpuResult<T>`: a value or one `GpuError`. The solve
// driver only ever shows an error's text, so the four kinds and their texts are the whole
// contract. Vulkan has no uncaptured-error callback of its own; the layer in vk.h routes
// the faults it detects (device loss, errors raised outside an error scope) to the
// device's `DeviceErrorSink`, which keeps the first one for the rest of the device's life.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace gto::gpu {

struct GpuError {
    enum class Kind : std::uint8_t { NoUsableGpu = 0, Unsupported = 1, OutOfMemory = 2, Other = 3 };
    Kind kind = Kind::Other;
    std::string text;         // NoUsableGpu, Unsupported, Other
    std::uint64_t needed = 0;     // OutOfMemory, bytes
    std::uint64_t available = 0;  // OutOfMemory, bytes

    static GpuError no_usable_gpu(std::string t) { return {Kind::NoUsableGpu, std::move(t), 0, 0}; }
    static GpuError unsupported(std::string t) { return {Kind::Unsupported, std::move(t), 0, 0}; }
    static GpuError out_of_memory(std::uint64_t needed, std::uint64_t available) {
        return {Kind::OutOfMemory, {}, needed, available};
    }
    static GpuError other(std::string t) { return {Kind::Other, std::move(t), 0, 0}; }

    // "no usable GPU: {}", "not supported on the GPU: {}", "needs {:.1} GB of GPU memory,
    // {:.1} GB available" (decimal GB) or "GPU error: {}".
    std::string display() const;
};

// A value or a GpuError.
template <typename T>
class [[nodiscard]] GpuResult {
public:
    GpuResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    GpuResult(GpuError e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    const GpuError& error() const { return std::get<1>(v_); }
    GpuError take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, GpuError> v_;
};

template <>
class [[nodiscard]] GpuResult<void> {
public:
    GpuResult() = default;
    GpuResult(GpuError e) : e_(std::move(e)) {}
    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const GpuError& error() const { return *e_; }
    GpuError take_error() && { return std::move(*e_); }

private:
    std::optional<GpuError> e_;
};
using GpuStatus = GpuResult<void>;

// An error as the device reports it (the three kinds the construction's scopes filter).
struct DeviceError {
    enum class Kind : std::uint8_t { OutOfMemory, Validation, Internal };
    Kind kind = Kind::Validation;
    std::string description;
};

// "Out of Memory" for an out-of-memory error, else the description.
std::string device_error_text(const DeviceError& e);

// The first device error of a device's life. Shared by the device (its handler) and the
// solver that owns it. A handler that throws while holding the lock poisons the sink.
struct DeviceErrorSink {
    std::mutex mu;
    std::optional<std::string> first_error;
    bool poisoned = false;
};

// Stores the error's text when nothing is stored yet and the sink is not poisoned; else
// drops it. Thread-safe.
void on_device_error(DeviceErrorSink& sink, const DeviceError& error);
// Success while nothing is stored; `Other` with the stored text (it stays stored) or with
// "error state poisoned". Thread-safe.
GpuStatus check_device_error(DeviceErrorSink& sink);

// The driver's reason when GPU set-up throws: shown as it stands.
inline constexpr const char* kSetupPanicReason = "GPU driver panic during setup";

// Runs `fn` (which returns GpuResult<T>); any exception it throws, the layer's Panic
// included, becomes `Other` "GPU driver panic" instead of leaving the call.
template <typename Fn>
auto run_guarded(Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (...) {
        return GpuError::other("GPU driver panic");
    }
}

}  // namespace gto::gpu
