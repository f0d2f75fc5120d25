/*
 * Turns GPU errors into text and holds the first fault a device reports until a caller asks for
 * it. A fault goes through on_device_error into the sink, and check_device_error later hands it
 * out as a status without clearing it; both lock the sink, so they may run on different threads.
 */
#include "gto-engine/src/gpu/error.h"

#include <fmt/format.h>

namespace gto::gpu {

std::string GpuError::display() const {
    switch (kind) {
        case Kind::NoUsableGpu: return fmt::format("no usable GPU: {}", text);
        case Kind::Unsupported: return fmt::format("not supported on the GPU: {}", text);
        case Kind::OutOfMemory:
            // Decimal gigabytes: 8589934592 bytes shows as 8.6 GB, not 8.0.
            return fmt::format("needs {:.1f} GB of GPU memory, {:.1f} GB available", double(needed) / 1e9,
                               double(available) / 1e9);
        case Kind::Other: break;
    }
    return fmt::format("GPU error: {}", text);
}

std::string device_error_text(const DeviceError& e) {
    return e.kind == DeviceError::Kind::OutOfMemory ? std::string("Out of Memory") : e.description;
}

void on_device_error(DeviceErrorSink& sink, const DeviceError& error) {
    std::lock_guard lk(sink.mu);
    if (sink.poisoned || sink.first_error) return;
    try {
        // Building the text allocates, so this line can throw.
        sink.first_error = device_error_text(error);
    } catch (...) {
        // A failure while the lock is held leaves the record untrustworthy, as a poisoned lock.
        sink.poisoned = true;
    }
}

GpuStatus check_device_error(DeviceErrorSink& sink) {
    std::lock_guard lk(sink.mu);
    if (sink.poisoned) return GpuError::other("error state poisoned");
    if (!sink.first_error) return {};
    return GpuError::other(*sink.first_error);
}

}  // namespace gto::gpu
