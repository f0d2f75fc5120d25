/*
 * Builds the bind group layout and compute pipelines for the solver's shaders; the pipelines must
 * be created against this layout, and they all receive the same specialization words.
 */
#include "gto-engine/src/gpu/kernels.h"

#include "gto-engine/src/gpu/spirv.h"

namespace gto::gpu {

BindGroupLayout create_cfr_layout(Device& device) {
    std::vector<LayoutEntry> e;
    e.push_back({kBindIter, LayoutEntry::Kind::UniformDynamic, sizeof(IterParams)});
    e.push_back({kBindDisp, LayoutEntry::Kind::UniformDynamic, sizeof(DispParams)});
    e.push_back({kBindItab, LayoutEntry::Kind::ReadOnlyStorage, 0});
    e.push_back({kBindFtab, LayoutEntry::Kind::ReadOnlyStorage, 0});
    // Relies on the bindings from kBindRegrets0 to kBindScales being consecutive, which yields ten
    // entries.
    for (std::uint32_t b = kBindRegrets0; b <= kBindScales; ++b) e.push_back({b, LayoutEntry::Kind::Storage, 0});
    return device.create_bind_group_layout(e);
}

std::vector<ComputePipeline> create_cfr_pipelines(Device& device, const BindGroupLayout& layout,
                                                  std::span<const std::uint32_t> constants,
                                                  std::span<const Kernel> kernels) {
    std::vector<ComputePipeline> out;
    for (Kernel k : kernels) {
        // The enum value is the index into kKernelNames, so both must keep the same order.
        const char* name = kKernelNames[std::size_t(k)];
        out.push_back(device.create_compute_pipeline(name, layout, shader_spirv(name), constants));
    }
    return out;
}

}  // namespace gto::gpu
