// Shared by the GPU tests: the software adapter of this machine (lavapipe), or a skip.
#pragma once

#include "gto-engine/src/gpu/probe.h"
#include "gto-engine/src/gpu/vk.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

#include <optional>

namespace gpu_support {

// Mesa's software driver leaks a few bytes per instance inside itself; keeping it loaded
// for the whole test lets the leak checker name it (tests/lsan.supp) instead of reporting
// an unknown module once the loader has unloaded it.
// Its dispatches also take every core by default; the suite runs many tests at once, so a
// few threads each are enough (an explicit setting wins).
inline const bool kSoftwareDriverPinned = [] {
    setenv("LP_NUM_THREADS", "2", 0);
    return dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE) != nullptr;
}();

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

// The software Vulkan driver's compiled shader code leaks its own buffers (frames of no
// module the leak checker can name), so tests that run it skip in the sanitizer build; the
// plain build runs them.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_SOFTWARE_VULKAN_UNDER_LEAK_CHECKER() \
    GTEST_SKIP() << "the software Vulkan driver leaks under the leak checker"
#else
#define SKIP_SOFTWARE_VULKAN_UNDER_LEAK_CHECKER() (void)0
#endif
