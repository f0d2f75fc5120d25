// The CFR module's nine entry points, their uniform records and their bind group layout.
//
// Each entry point is its own SPIR-V module (built from shaders/*.comp, which share
// cfr_common.glsl); the per-solve constants of the flattening's prelude reach them as
// specialization constants, so one compiled module serves every solve.
#pragma once

#include "gto-engine/src/gpu/layout.h"
#include "gto-engine/src/gpu/vk.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace gto::gpu {

enum class Kernel : std::uint8_t { Fwd = 0, Pblk = 1, Pcard = 2, Poff = 3, Term = 4, Bwd = 5, Unpack = 6, Pack = 7, Bupd = 8 };
inline constexpr std::array<const char*, 9> kKernelNames = {"fwd", "pblk", "pcard", "poff", "term",
                                                            "bwd", "unpack", "pack", "bupd"};

// IterP.flags bits.
inline constexpr std::uint32_t kFlagWarmup = 1, kFlagDcfrPlus = 2, kFlagEval = 4, kFlagBest = 8,
                               kFlagCurrentBelow = 16;

// Binding 0: one per iteration slot.
struct IterParams {
    std::uint32_t trav = 0;
    std::uint32_t flags = 0;
    float pos_f = 1.0f;
    float neg_f = 1.0f;
    float strat_f = 1.0f;
    float p0 = 0.0f, p1 = 0.0f, p2 = 0.0f;
};
static_assert(sizeof(IterParams) == 32);

// Binding 1: one per dispatch slot.
struct DispParams {
    std::uint32_t off = 0;
    std::uint32_t cnt = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
};
static_assert(sizeof(DispParams) == 16);

// The binding numbers of the fourteen buffers.
enum Binding : std::uint32_t {
    kBindIter = 0, kBindDisp = 1, kBindItab = 2, kBindFtab = 3, kBindRegrets0 = 4, kBindSsum0 = 5,
    kBindReach = 6, kBindCfv = 7, kBindPref = 8, kBindRegrets1 = 9, kBindSsum1 = 10, kBindPackR = 11,
    kBindPackS = 12, kBindScales = 13,
};

// Bindings 0 and 1 uniform with dynamic offsets (records of 32 and 16 bytes), 2 and 3
// read-only storage, 4 to 13 read-write storage; compute only.
BindGroupLayout create_cfr_layout(Device& device);

// The pipelines of `kernels` in that order, labelled by entry-point name, specialised with
// `constants` (specialization_words). Errors are raised on the device.
std::vector<ComputePipeline> create_cfr_pipelines(Device& device, const BindGroupLayout& layout,
                                                  std::span<const std::uint32_t> constants,
                                                  std::span<const Kernel> kernels);

// Workgroups over a node list of `cnt` items: y = min(cnt, 32768), z = ceil(cnt / 32768).
inline std::uint32_t list_y(std::uint32_t cnt) { return cnt < 32768u ? cnt : 32768u; }
inline std::uint32_t list_z(std::uint32_t cnt) { return (cnt + 32767u) / 32768u; }

}  // namespace gto::gpu
