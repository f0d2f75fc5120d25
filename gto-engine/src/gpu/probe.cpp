/*
 * Chooses a Vulkan adapter and reports its name, type and memory figures. Options read from the
 * environment decide whether Vulkan may be used at all and whether a software adapter is
 * acceptable; select_adapter enumerates, ranks and picks, and probe_gpu then queries the winner.
 * Refusals travel back as GpuError values.
 */
#include "gto-engine/src/gpu/probe.h"

#include <cstdlib>
#include <cstring>

namespace gto::gpu {

AdapterOptions AdapterOptions::from_env() {
    AdapterOptions o;
    if (const char* v = std::getenv("NORVIK_GPU_BACKEND")) o.backend_env = std::string(v);
    const char* sw = std::getenv("NORVIK_GPU_ALLOW_SOFTWARE");
    o.allow_software = sw && std::strcmp(sw, "1") == 0;
    return o;
}

bool vulkan_selected(const std::optional<std::string>& backend_env) { return !(backend_env && *backend_env == "dx12"); }

int adapter_rank(DeviceType type) {
    switch (type) {
        case DeviceType::Discrete: return 0;
        case DeviceType::Integrated: return 1;
        case DeviceType::Virtual: return 2;
        case DeviceType::Other: return 3;
        case DeviceType::Cpu: return 4;
    }
    return 4;
}

GpuResult<std::size_t> choose_adapter(std::span<const AdapterInfo> adapters, bool allow_software) {
    if (adapters.empty()) return GpuError::no_usable_gpu("no Vulkan or Direct3D 12 adapter found");
    std::size_t best = 0;
    // The strict comparison keeps the earlier adapter on a tie: for integrated, discrete, discrete
    // the result is index 1.
    for (std::size_t i = 1; i < adapters.size(); ++i)
        if (adapter_rank(adapters[i].type) < adapter_rank(adapters[best].type)) best = i;
    // CPU has the worst rank, so it can only win when no other type is listed; checking the winner
    // is therefore enough.
    if (adapters[best].type == DeviceType::Cpu && !allow_software)
        return GpuError::no_usable_gpu("only a software renderer is available");
    return best;
}

GpuResult<Adapter> select_adapter(const AdapterOptions& options) {
    // Checked before enumeration, so no Vulkan instance is created when the back end is excluded.
    if (!vulkan_selected(options.backend_env)) return GpuError::no_usable_gpu("no Vulkan or Direct3D 12 adapter found");
    std::optional<std::vector<Adapter>> all = enumerate_adapters();
    // No value means enumeration itself failed. An empty list passes on to choose_adapter, which
    // answers with the same message.
    if (!all) return GpuError::no_usable_gpu("no Vulkan or Direct3D 12 adapter found");
    std::vector<AdapterInfo> infos;
    for (const Adapter& a : *all) infos.push_back(a.info());
    GpuResult<std::size_t> pick = choose_adapter(infos, options.allow_software);
    if (!pick) return std::move(pick).take_error();
    return std::move((*all)[pick.value()]);
}

GpuProbe query_video_memory(const Adapter& adapter) {
    GpuProbe p;
    p.name = adapter.info().name;
    p.backend = adapter.info().backend;
    p.discrete = adapter.info().type == DeviceType::Discrete;
    // Both figures are set together or both stay empty, and their absence is not an error.
    if (auto f = adapter.memory_figures()) {
        p.dedicated_video_memory = f->first;
        p.available_video_memory = f->second;
    }
    return p;
}

GpuResult<GpuProbe> probe_gpu(const AdapterOptions& options) {
    GpuResult<Adapter> a = select_adapter(options);
    if (!a) return std::move(a).take_error();
    return query_video_memory(a.value());
}

}  // namespace gto::gpu
