// Adapter choice and the probe the solve driver runs before it tries the card.
//
// Only Vulkan exists here, so the back-end set is Vulkan or nothing. Among the adapters
// Vulkan lists, the choice ranks discrete, integrated, virtual, other, then CPU (the first
// of equal rank wins): the stand-in for the high-performance preference of a cross-API
// interface. A CPU (software) adapter is refused unless the options allow it, which only
// tests do: `NORVIK_GPU_ALLOW_SOFTWARE=1` exists so the suite can run on lavapipe and
// never changes what a user's machine picks.
#pragma once

#include "gto-engine/src/gpu/error.h"
#include "gto-engine/src/gpu/vk.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace gto::gpu {

struct GpuProbe {
    std::optional<std::uint64_t> dedicated_video_memory;
    std::optional<std::uint64_t> available_video_memory;
    std::string name;
    std::string backend;
    bool discrete = false;
};

struct AdapterOptions {
    // The raw `NORVIK_GPU_BACKEND` value (null: unset). "dx12" names a back end this build
    // does not have and selects none; anything else selects Vulkan.
    std::optional<std::string> backend_env;
    // Testing aid: accept a software adapter.
    bool allow_software = false;

    // From the environment: NORVIK_GPU_BACKEND, and NORVIK_GPU_ALLOW_SOFTWARE exactly "1".
    static AdapterOptions from_env();
};

// Whether the back-end variable leaves Vulkan in the set (byte-exact "dx12" removes it).
bool vulkan_selected(const std::optional<std::string>& backend_env);

// The rank of a device type: 0 discrete … 4 CPU.
int adapter_rank(DeviceType type);

// The index of the adapter to use among `adapters`, or the refusal: NoUsableGpu with "no
// Vulkan or Direct3D 12 adapter found" (none) or "only a software renderer is available".
GpuResult<std::size_t> choose_adapter(std::span<const AdapterInfo> adapters, bool allow_software);

// A fresh instance's adapter chosen as above.
GpuResult<Adapter> select_adapter(const AdapterOptions& options = AdapterOptions::from_env());

// The adapter's name, back end, type and memory figures (both from VK_EXT_memory_budget,
// or both absent). Never fails.
GpuProbe query_video_memory(const Adapter& adapter);

// select_adapter then query_video_memory; the adapter is released before returning.
GpuResult<GpuProbe> probe_gpu(const AdapterOptions& options = AdapterOptions::from_env());

}  // namespace gto::gpu
