// The compute shaders compiled at build time (cmake/shaders.cmake), by file name without
// extension: "fwd", "pblk", …, and "probe_kernel" for the layer's own test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace gto::gpu {

// The SPIR-V words of the named shader; empty when there is none.
std::span<const std::uint32_t> shader_spirv(std::string_view name);

}  // namespace gto::gpu
