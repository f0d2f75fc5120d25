#include "gto-engine/src/gpu/gpu_solver.h"

#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/gpu/kernels.h"
#include "gto-engine/src/gpu/memory_plan.h"
#include "gto-engine/src/gpu/vk.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace gto::gpu {

namespace {

struct Command {
    std::uint32_t pipeline = 0, slot = 0, x = 0, y = 0, z = 0;
};

}  // namespace

struct GpuSolver::State {
    GpuProbe probe;
    Device device;
    std::shared_ptr<DeviceErrorSink> sink = std::make_shared<DeviceErrorSink>();
    BindGroupLayout layout;
    std::vector<ComputePipeline> pipelines;
    std::vector<Buffer> buffers;  // by binding
    BindGroup group;
    std::vector<Command> pass;
    std::uint64_t hands = 0, split = 0, regret_floats = 0, stride = 0, per_submit = 1, planned = 0;

    explicit State(Device d) : device(std::move(d)) {}
};

GpuSolver::GpuSolver(std::unique_ptr<State> s) : s_(std::move(s)) {}
GpuSolver::GpuSolver(GpuSolver&&) noexcept = default;
GpuSolver& GpuSolver::operator=(GpuSolver&&) noexcept = default;
GpuSolver::~GpuSolver() = default;

const GpuProbe& GpuSolver::probe() const { return s_->probe; }
std::uint64_t GpuSolver::iterations_per_submit() const { return s_->per_submit; }
std::uint64_t GpuSolver::planned_bytes() const { return s_->planned; }
std::uint64_t GpuSolver::split() const { return s_->split; }

GpuResult<GpuSolver> GpuSolver::create(const Solver& solver) {
    if (solver.iteration != 0) return GpuError::unsupported("solver has already iterated");
    if (solver.prune_threshold > 0.0f) return GpuError::unsupported("regret-based pruning");
    if (solver.tree.size() == 0 || solver.oop.empty() || solver.ip.empty())
        return GpuError::unsupported("empty tree or range");
    auto adapter = select_adapter(AdapterOptions::from_env());
    if (!adapter) return std::move(adapter).take_error();
    const GpuProbe probe = query_video_memory(adapter.value());
    const AdapterLimits lim = adapter->limits();

    const MemoryInputs in = memory_inputs(solver, probe.dedicated_video_memory, probe.available_video_memory,
                                          lim.max_buffer_size, lim.max_storage_binding,
                                          lim.min_storage_offset_alignment);
    auto plan = plan_memory(in, [&](std::uint64_t budget, RowMode mode, bool packed, std::uint64_t limit) {
        return plan_gpu_layout(solver, budget, mode, packed, limit);
    });
    if (!plan) return std::move(plan).take_error();
    MemoryPlan& mp = plan.value();
    const GpuLayout& l = mp.layout;
    // Paged plans and 16-bit rows need the host store and its paging, not built yet.
    if (l.pages || mp.kind != PlanKind::Resident) return GpuError::unsupported("paged GPU plan");
    if (solver.regrets.f32() == nullptr || solver.strategy_sum.f32() == nullptr)
        return GpuError::unsupported("16-bit rows on the GPU");

    auto dev = Device::create(adapter.value());
    if (!dev) return std::move(dev).take_error();
    auto st = std::make_unique<State>(std::move(dev).value());
    st->probe = probe;
    Device& d = st->device;
    d.set_error_handler([sink = st->sink](const DeviceError& e) { on_device_error(*sink, e); });
    d.push_error_scope(ErrorFilter::Validation);
    d.push_error_scope(ErrorFilter::OutOfMemory);

    st->hands = l.hands;
    st->split = mp.split;
    st->regret_floats = l.regret_floats;
    st->planned = mp.planned_bytes;
    st->stride = uniform_slot_stride(32, lim.min_uniform_offset_alignment);
    const std::uint64_t R = l.regret_floats, H = l.hands;
    auto& b = st->buffers;
    b.resize(14);
    auto make = [&](std::uint32_t binding, const char* label, std::uint64_t bytes) {
        b[binding] = d.create_buffer(label, std::max<std::uint64_t>((bytes + 3) / 4 * 4, 4), kUsageS);
    };
    auto put = [&](std::uint32_t binding, std::span<const std::byte> bytes) {
        if (!bytes.empty()) d.queue_write(b[binding], 0, bytes);
    };
    make(kBindItab, "itab", 4 * l.itab.size());
    put(kBindItab, std::as_bytes(std::span(l.itab)));
    make(kBindFtab, "ftab", 4 * l.ftab.size());
    put(kBindFtab, std::as_bytes(std::span(l.ftab)));
    make(kBindRegrets0, "regrets0", 4 * mp.split);
    make(kBindRegrets1, "regrets1", 4 * (R - mp.split));
    make(kBindSsum0, "ssum0", 4 * mp.split);
    make(kBindSsum1, "ssum1", 4 * (R - mp.split));
    // The solver's rows as they stand (zero for a fresh solver), in the processor's order.
    const float* rv = solver.regrets.f32()->values.data();
    const float* sv = solver.strategy_sum.f32()->values.data();
    auto rows = [&](std::uint32_t binding, const float* v, std::uint64_t from, std::uint64_t n) {
        if (n) d.queue_write(b[binding], 0, std::as_bytes(std::span(v + from, n)));
    };
    rows(kBindRegrets0, rv, 0, mp.split);
    rows(kBindRegrets1, rv, mp.split, R - mp.split);
    rows(kBindSsum0, sv, 0, mp.split);
    rows(kBindSsum1, sv, mp.split, R - mp.split);
    make(kBindPackR, "pack-r", 4);
    make(kBindPackS, "pack-s", 4);
    make(kBindScales, "scales", 4);
    make(kBindReach, "reach", 8 * H * l.work_rows);
    make(kBindCfv, "cfv", 4 * H * l.work_rows);
    make(kBindPref, "pref", 4 * l.pref_rows * l.pref_stride);
    std::vector<float> root(2 * H, 0.0f);
    for (std::size_t h = 0; h < solver.oop.size(); ++h) root[h] = solver.oop[h].weight;
    for (std::size_t h = 0; h < solver.ip.size(); ++h) root[H + h] = solver.ip[h].weight;
    put(kBindReach, std::as_bytes(std::span(root)));

    const std::uint64_t n = std::max<std::uint64_t>(l.node_count, 1);
    st->per_submit = l.node_count <= 200000 ? std::min<std::uint64_t>(200000 / n, 32) : 1;
    st->per_submit = std::max<std::uint64_t>(st->per_submit, 1);
    b[kBindIter] = d.create_buffer("iter", st->per_submit * st->stride, kUsageU);

    // One pass: top forward, per chunk forward then backward, top backward.
    std::vector<DispParams> slots;
    const std::uint32_t X = std::uint32_t((H + 63) / 64);
    const std::uint32_t BX = std::max<std::uint32_t>((l.max_buckets + 63) / 64, 1);
    auto cmd = [&](Kernel k, Range r, std::uint32_t x) {
        if (r.cnt == 0) return;
        slots.push_back({r.off, r.cnt, 0, 0});
        const std::uint32_t s = std::uint32_t(slots.size() - 1);
        if (k == Kernel::Poff)
            st->pass.push_back({std::uint32_t(k), s, (r.cnt + 63) / 64, 1, 1});
        else
            st->pass.push_back({std::uint32_t(k), s, x, list_y(r.cnt), list_z(r.cnt)});
    };
    auto forward = [&](const Segment& s) {
        for (Range r : s.forward) cmd(Kernel::Fwd, r, X);
        cmd(Kernel::Pblk, s.terminals, 1);
        cmd(Kernel::Pcard, s.terminals, 1);
        cmd(Kernel::Poff, s.terminals, 1);
        cmd(Kernel::Term, s.terminals, X);
    };
    auto backward = [&](const Segment& s) {
        for (Range r : s.backward) cmd(Kernel::Bwd, r, X);
        cmd(Kernel::Bupd, s.buckets, BX);
    };
    forward(l.segments[0]);
    for (std::size_t c = 1; c < l.segments.size(); ++c) {
        forward(l.segments[c]);
        backward(l.segments[c]);
    }
    backward(l.segments[0]);
    std::vector<std::byte> disp(std::max<std::size_t>(slots.size(), 1) * st->stride);
    for (std::size_t i = 0; i < slots.size(); ++i) std::memcpy(disp.data() + i * st->stride, &slots[i], 16);
    b[kBindDisp] = d.create_buffer("disp", disp.size(), kUsageU);
    d.queue_write(b[kBindDisp], 0, disp);

    st->layout = create_cfr_layout(d);
    const std::vector<std::uint32_t> words = specialization_words(l.constants, mp.split, mp.no_split);
    const std::vector<Kernel> all = {Kernel::Fwd, Kernel::Pblk, Kernel::Pcard, Kernel::Poff, Kernel::Term,
                                     Kernel::Bwd, Kernel::Unpack, Kernel::Pack, Kernel::Bupd};
    st->pipelines = create_cfr_pipelines(d, st->layout, words, all);
    std::vector<BindEntry> e;
    e.push_back({kBindIter, &b[kBindIter], 0, 32});
    e.push_back({kBindDisp, &b[kBindDisp], 0, 16});
    for (std::uint32_t k = 2; k < 14; ++k) e.push_back({k, &b[k], 0, 0});
    st->group = d.create_bind_group(st->layout, e);

    d.submit(d.begin_commands());
    d.wait_idle();
    if (auto oom = d.pop_error_scope()) return GpuError::out_of_memory(mp.planned_bytes, mp.usable);
    if (auto val = d.pop_error_scope()) return GpuError::other(device_error_text(*val));
    if (auto c = check_device_error(*st->sink); !c) return std::move(c).take_error();
    return GpuSolver(std::move(st));
}

GpuStatus GpuSolver::run_iterations(Solver& solver, std::uint64_t count) {
    State& st = *s_;
    Device& d = st.device;
    while (count > 0) {
        const std::uint64_t k = std::min(count, st.per_submit);
        std::vector<std::byte> iter(k * st.stride);
        for (std::uint64_t i = 0; i < k; ++i) {
            // The processor's step: discounts from the counter, then the traversal.
            update_discounts(solver);
            const std::uint32_t flags = (solver.dcfr_plus ? kFlagDcfrPlus : 0) | (solver.warmup ? kFlagWarmup : 0);
            const IterParams p{solver.traverser, flags, solver.pos_discount, solver.neg_discount,
                               solver.strategy_weight};
            std::memcpy(iter.data() + i * st.stride, &p, sizeof p);
            solver.iteration += 1;
        }
        d.queue_write(st.buffers[kBindIter], 0, iter);
        CommandList list = d.begin_commands();
        for (std::uint64_t i = 0; i < k; ++i)
            for (const Command& c : st.pass) {
                const std::uint32_t offs[2] = {std::uint32_t(i * st.stride), std::uint32_t(c.slot * st.stride)};
                list.dispatch(st.pipelines[c.pipeline], st.group, offs, c.x, c.y, c.z);
            }
        d.submit(std::move(list));
        d.wait_idle();
        if (auto c = check_device_error(*st.sink); !c) return c;
        count -= k;
    }
    return {};
}

GpuStatus GpuSolver::read_back(Solver& solver) {
    State& st = *s_;
    Device& d = st.device;
    auto one = [&](std::uint32_t binding, float* into, std::uint64_t floats) -> GpuStatus {
        if (floats == 0) return {};
        Buffer back = d.create_buffer("readback", 4 * floats, kUsageMR);
        CommandList list = d.begin_commands();
        list.copy_buffer(st.buffers[binding], 0, back, 0, 4 * floats);
        d.submit(std::move(list));
        auto bytes = d.map_read(back, 0, 4 * floats);
        if (!bytes) return std::move(bytes).take_error();
        std::memcpy(into, bytes.value().data(), 4 * floats);
        return check_device_error(*st.sink);
    };
    float* r = solver.regrets.f32()->values.data();
    float* s = solver.strategy_sum.f32()->values.data();
    const std::uint64_t a = st.split, rest = st.regret_floats - st.split;
    for (auto [bind, dst, n] : {std::tuple{kBindRegrets0, r, a}, std::tuple{kBindRegrets1, r + a, rest},
                                std::tuple{kBindSsum0, s, a}, std::tuple{kBindSsum1, s + a, rest}})
        if (auto st2 = one(bind, dst, n); !st2) return st2;
    return {};
}

}  // namespace gto::gpu
