// Shared by the GPU tests: the software adapter of this machine (lavapipe), or a skip.
#pragma once

#include "gto-engine/src/gpu/probe.h"
#include "gto-engine/src/gpu/vk.h"

#include <gtest/gtest.h>

#include <optional>

namespace gpu_support {

// An adapter with software renderers allowed; nothing when Vulkan has no device here.
inline std::optional<gto::gpu::Adapter> any_adapter() {
    gto::gpu::AdapterOptions o;
    o.allow_software = true;
    auto a = gto::gpu::select_adapter(o);
    if (!a) return std::nullopt;
    return std::move(a).value();
}

}  // namespace gpu_support

#define GPU_ADAPTER_OR_SKIP(var)                                                   \
    auto var##_opt = gpu_support::any_adapter();                                  \
    if (!var##_opt) GTEST_SKIP() << "no Vulkan device on this machine";           \
    gto::gpu::Adapter& var = *var##_opt
