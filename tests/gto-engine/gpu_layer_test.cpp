// The Vulkan layer, adapter choice, probe and GPU errors.
#include "gpu_support.h"

#include "common/result.h"
#include "gto-engine/src/gpu/error.h"
#include "gto-engine/src/gpu/probe.h"
#include "gto-engine/src/gpu/spirv.h"
#include "gto-engine/src/gpu/vk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace gto::gpu;

namespace {

template <typename T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
    // The span points into the vector's own storage and copies nothing, so the vector must outlive
    // the span and must not grow while it is in use. The caller below passes a named vector for
    // this reason.
    return std::as_bytes(std::span<const T>(v));
}

std::vector<float> floats_of(const std::vector<std::byte>& b) {
    // The division drops a tail of fewer than four bytes, so 10 bytes give two floats. Copying
    // with memcpy keeps this free of the alignment and aliasing rules that a cast of the byte
    // pointer would run into.
    std::vector<float> out(b.size() / 4);
    std::memcpy(out.data(), b.data(), out.size() * 4);
    return out;
}

}  // namespace

TEST(GpuError, DisplayTexts) {
    // The memory figures are decimal gigabytes with one digit: 1'234'567'890 bytes print as 1.2,
    // where a division by 2^30 would print 1.1. The numbers are given in the order needed, then
    // available.
    struct Case {
        GpuError e;
        const char* text;
    } cases[] = {
        {GpuError::no_usable_gpu("only a software renderer is available"),
         "no usable GPU: only a software renderer is available"},
        {GpuError::no_usable_gpu(""), "no usable GPU: "},
        {GpuError::unsupported("regret-based pruning"), "not supported on the GPU: regret-based pruning"},
        {GpuError::out_of_memory(1'234'567'890, 500'000'000), "needs 1.2 GB of GPU memory, 0.5 GB available"},
        {GpuError::other("Out of Memory"), "GPU error: Out of Memory"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(GpuError, SinkKeepsTheFirstErrorForever) {
    DeviceErrorSink sink;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(check_device_error(sink).ok());
    // For an out-of-memory error the description is not carried into the text: the expected
    // message is the fixed "Out of Memory". The validation error that follows must not replace it.
    on_device_error(sink, {DeviceError::Kind::OutOfMemory, "ignored description"});
    on_device_error(sink, {DeviceError::Kind::Validation, "second"});
    // Reading the sink does not consume the error. Every later check must fail with the same text,
    // so code that polls more than once still sees the original cause.
    for (int i = 0; i < 10; ++i) {
        const GpuStatus s = check_device_error(sink);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().display(), "GPU error: Out of Memory");
    }
    DeviceErrorSink poisoned;
    // With the flag set, a reported error is not stored and the check answers with its own fixed
    // text. That is why first_error must still be empty at the end.
    poisoned.poisoned = true;
    on_device_error(poisoned, {DeviceError::Kind::Validation, "x"});
    EXPECT_EQ(check_device_error(poisoned).error().text, "error state poisoned");
    EXPECT_FALSE(poisoned.first_error.has_value());
}

TEST(GpuError, SinkTakesOneErrorFromManyThreads) {
    DeviceErrorSink sink;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&sink, t] { on_device_error(sink, {DeviceError::Kind::Internal, std::to_string(t)}); });
    // All threads are joined before the sink is read, so the check sees the final state. Each
    // message is one digit, 0 to 7, so a length of 1 shows that one message was kept whole. Which
    // thread wins is left open; the second read only has to agree with the first.
    for (auto& t : threads) t.join();
    const std::string first = check_device_error(sink).error().text;
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(check_device_error(sink).error().text, first);
}

TEST(GpuError, ExceptionsBecomeTheDriverPanicError) {
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void. Both the panic and the runtime_error below lose their own message and
    // end in the same fixed text, while a normal return passes through unchanged.
    const GpuResult<int> panic = run_guarded([]() -> GpuResult<int> { norvik::panic("broken {}", 1); });
    const GpuResult<int> other = run_guarded([]() -> GpuResult<int> { throw std::runtime_error("x"); });
    const GpuResult<int> fine = run_guarded([]() -> GpuResult<int> { return 7; });
    EXPECT_EQ(panic.error().display(), "GPU error: GPU driver panic");
    EXPECT_EQ(other.error().display(), "GPU error: GPU driver panic");
    EXPECT_EQ(fine.value(), 7);
}

TEST(AdapterChoice, RanksAndRefusals) {
    using T = DeviceType;
    // Together the rows fix the order Discrete, Integrated, Virtual, Other, with Cpu considered
    // only when software is allowed. Equal types go to the lower index: Integrated, Discrete,
    // Discrete picks 1, not 2. An empty list gives the same refusal whether or not software is
    // allowed.
    struct Case {
        std::vector<T> types;
        bool allow_software;
        int pick;  // −1: refused
        const char* refusal;
    } cases[] = {
        {{}, false, -1, "no Vulkan or Direct3D 12 adapter found"},
        {{}, true, -1, "no Vulkan or Direct3D 12 adapter found"},
        {{T::Cpu}, false, -1, "only a software renderer is available"},
        {{T::Cpu}, true, 0, ""},
        {{T::Cpu, T::Integrated}, false, 1, ""},
        {{T::Integrated, T::Discrete, T::Discrete}, false, 1, ""},
        {{T::Other, T::Virtual}, false, 1, ""},
        {{T::Cpu, T::Other}, false, 1, ""},
        {{T::Virtual, T::Integrated, T::Cpu}, false, 1, ""},
    };
    for (const Case& c : cases) {
        std::vector<AdapterInfo> infos;
        // The candidates differ in nothing but their type, so only type and position can decide
        // the choice.
        for (T t : c.types) infos.push_back({"a", 1, 2, t, "Vulkan"});
        const GpuResult<std::size_t> r = choose_adapter(infos, c.allow_software);
        if (c.pick < 0) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, GpuError::Kind::NoUsableGpu);
            // The stored text is the bare reason; the "no usable GPU: " prefix is added by
            // display(), as the first test in this file shows.
            EXPECT_EQ(r.error().text, c.refusal);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r.value(), std::size_t(c.pick));
        }
    }
}

TEST(AdapterChoice, BackendVariableIsByteExact) {
    // Only the exact bytes "dx12" turn Vulkan off. Another case or a trailing space counts as an
    // unknown value and leaves it selected, as does an unset variable.
    struct Case {
        std::optional<std::string> value;
        bool vulkan;
    } cases[] = {{std::nullopt, true}, {"", true},       {"vulkan", true}, {"Vulkan", true},
                 {"dx12", false},      {"DX12", true},   {"Dx12", true},   {"dx12 ", true}, {"vulkan ", true}};
    for (const Case& c : cases) EXPECT_EQ(vulkan_selected(c.value), c.vulkan) << c.value.value_or("(unset)");
}

TEST(AdapterChoice, SoftwareSwitchIsExactlyOne) {
    struct Case {
        const char* value;  // null: unset
        bool allowed;
    } cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"true", false}, {"1 ", false}, {"", false}};
    for (const Case& c : cases) {
        if (c.value)
            setenv("NORVIK_GPU_ALLOW_SOFTWARE", c.value, 1);
        else
            unsetenv("NORVIK_GPU_ALLOW_SOFTWARE");
        // The backend string must come back exactly as it was set. Interpreting it is the job of
        // vulkan_selected, not of from_env.
        setenv("NORVIK_GPU_BACKEND", "dx12", 1);
        const AdapterOptions o = AdapterOptions::from_env();
        EXPECT_EQ(o.allow_software, c.allowed) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(o.backend_env, std::optional<std::string>("dx12"));
    }
    // The environment belongs to the whole process, so both variables are removed before later
    // tests run. The last check also needs this: an unset variable must read as an empty optional.
    unsetenv("NORVIK_GPU_ALLOW_SOFTWARE");
    unsetenv("NORVIK_GPU_BACKEND");
    EXPECT_FALSE(AdapterOptions::from_env().backend_env.has_value());
}

TEST(AdapterChoice, UniformSlotStrideNeverOverlapsRecords) {
    // The stride is the record size rounded up to a multiple of the alignment: 33 at 32 gives 64.
    // The 48 row rules out rounding by bit mask, since (32 + 47) & ~47 is 64 and not 48. An
    // alignment of 0 leaves the record size as it is instead of dividing by zero.
    struct Case {
        std::uint64_t record, alignment, stride;
    } cases[] = {{32, 256, 256}, {32, 16, 32}, {16, 16, 16}, {32, 4, 32}, {16, 1, 16},
                 {32, 64, 64},   {16, 0, 16},  {32, 48, 48}, {33, 32, 64}};
    for (const Case& c : cases)
        EXPECT_EQ(uniform_slot_stride(c.record, c.alignment), c.stride) << c.record << " at " << c.alignment;
}

TEST(GpuProbeOnDevice, RefusesSoftwareUnlessAllowed) {
    GPU_ADAPTER_OR_SKIP(adapter);
    const bool software = adapter.info().type == DeviceType::Cpu;
    AdapterOptions strict;
    const GpuResult<GpuProbe> refused = probe_gpu(strict);
    // The strict result is only checked when the adapter is a software one. On real hardware the
    // same call has no fixed outcome here and is left unasserted.
    if (software) {
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().display(), "no usable GPU: only a software renderer is available");
    }
    AdapterOptions loose;
    loose.allow_software = true;
    const GpuResult<GpuProbe> p = probe_gpu(loose);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(p->name, adapter.info().name);
    EXPECT_EQ(p->backend, "Vulkan");
    EXPECT_EQ(p->discrete, adapter.info().type == DeviceType::Discrete);
    // The two memory figures come as a pair: both known or both absent.
    EXPECT_EQ(p->dedicated_video_memory.has_value(), p->available_video_memory.has_value());
    // The copy keeps software allowed, so the refusal that follows comes from the backend setting
    // and not from the kind of adapter.
    AdapterOptions dx12 = loose;
    dx12.backend_env = "dx12";
    EXPECT_EQ(probe_gpu(dx12).error().display(), "no usable GPU: no Vulkan or Direct3D 12 adapter found");
}

TEST(GpuLayerOnDevice, KernelWithDynamicOffsetsAndMappedBuffers) {
    GPU_ADAPTER_OR_SKIP(adapter);
    auto dev_r = Device::create(adapter);
    ASSERT_TRUE(dev_r.ok()) << dev_r.error().display();
    Device& dev = dev_r.value();
    DeviceErrorSink sink;
    dev.set_error_handler([&sink](const DeviceError& e) { on_device_error(sink, e); });

    const std::uint64_t stride = uniform_slot_stride(16, dev.limits().min_uniform_offset_alignment);
    const std::uint32_t n = 100;
    // Two parameter slots: the second (bound by offset) is the one that must take effect.
    std::vector<std::byte> params(2 * stride);
    // Each record is 16 bytes: the element count at byte 0 and two floats at bytes 4 and 8, copied
    // in below over the zeros. Both slots hold the same count, so only the floats tell them apart.
    // Element 3 gives 3 * 2 + 0.5 = 6.5 with the second slot and 3 * 9 + 9 = 36 with the first.
    const std::uint32_t slot[2][4] = {{n, 0, 0, 0}, {n, 0, 0, 0}};
    std::memcpy(params.data(), slot[0], 16);
    std::memcpy(params.data() + stride, slot[1], 16);
    const float s0[2] = {9.0f, 9.0f}, s1[2] = {2.0f, 0.5f};
    std::memcpy(params.data() + 4, s0, 8);
    std::memcpy(params.data() + stride + 4, s1, 8);
    std::vector<float> input(n);
    for (std::uint32_t i = 0; i < n; ++i) input[i] = float(i);

    Buffer uni = dev.create_buffer("params", params.size(), kUsageU);
    Buffer src = dev.create_buffer("src", n * 4, kUsageS);
    Buffer dst = dev.create_buffer("dst", n * 4, kUsageS);
    Buffer up = dev.create_buffer("upload", n * 4, kUsageMW);
    Buffer back = dev.create_buffer("readback", n * 4, kUsageMR);
    dev.queue_write(uni, 0, params);
    ASSERT_TRUE(dev.map_write(up, 0, bytes_of(input)).ok());
    const LayoutEntry entries[] = {{0, LayoutEntry::Kind::UniformDynamic, 16},
                                   {1, LayoutEntry::Kind::ReadOnlyStorage, 0},
                                   {2, LayoutEntry::Kind::Storage, 0}};
    BindGroupLayout layout = dev.create_bind_group_layout(entries);
    const BindEntry binds[] = {{0, &uni, 0, 16}, {1, &src, 0, 0}, {2, &dst, 0, 0}};
    BindGroup group = dev.create_bind_group(layout, binds);
    ComputePipeline pipe = dev.create_compute_pipeline("probe_kernel", layout, shader_spirv("probe_kernel"), {});
    ASSERT_TRUE(pipe.valid());

    CommandList cmd = dev.begin_commands();
    cmd.copy_buffer(up, 0, src, 0, n * 4);
    // One offset is passed for each dynamic binding, and this layout has one. It has to respect
    // the adapter's uniform alignment, which is why the second record sits at stride and not at
    // byte 16.
    const std::uint32_t offset[] = {std::uint32_t(stride)};
    // The group count is rounded up: (100 + 63) / 64 is 2. Plain division would give 1 and leave
    // the last 36 elements unprocessed.
    cmd.dispatch(pipe, group, offset, (n + 63) / 64, 1, 1);
    // The copy is recorded after the dispatch in the same list, so the readback buffer receives
    // the kernel's results. Submitting moves the list away, so nothing can be recorded into it
    // afterwards.
    cmd.copy_buffer(dst, 0, back, 0, n * 4);
    dev.submit(std::move(cmd));
    auto out = dev.map_read(back, 0, n * 4);
    ASSERT_TRUE(out.ok()) << out.error().display();
    const std::vector<float> got = floats_of(out.value());
    // Exact comparison is sound because every value up to 99 * 2 + 0.5 = 198.5 is representable in
    // a float without rounding.
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], float(i) * 2.0f + 0.5f) << i;
    EXPECT_TRUE(check_device_error(sink).ok());
}

TEST(GpuLayerOnDevice, FaultsMapToErrorTextsAndScopes) {
    GPU_ADAPTER_OR_SKIP(adapter);
    DeviceOptions small_heap;
    // The cap is 1 MiB, or 1024 KiB. The first buffer takes 768 KiB and the second asks for 512
    // KiB, 1280 in total, so the second fails although it would fit alone.
    small_heap.memory_cap = 1 << 20;
    auto dev_r = Device::create(adapter, small_heap);
    ASSERT_TRUE(dev_r.ok());
    Device& dev = dev_r.value();
    DeviceErrorSink sink;
    dev.set_error_handler([&sink](const DeviceError& e) { on_device_error(sink, e); });

    // Out of memory: more than the (capped) heap holds, within the buffer-size limit. The
    // scope stack answers innermost first, each scope only for its own filter.
    dev.push_error_scope(ErrorFilter::Validation);
    dev.push_error_scope(ErrorFilter::OutOfMemory);
    Buffer fits = dev.create_buffer("fits", 768 << 10, kUsageS);
    Buffer big = dev.create_buffer("too-big", 512 << 10, kUsageS);
    std::optional<DeviceError> oom = dev.pop_error_scope();
    std::optional<DeviceError> val = dev.pop_error_scope();
    EXPECT_TRUE(fits.valid());
    EXPECT_FALSE(big.valid());
    ASSERT_TRUE(oom.has_value());
    EXPECT_EQ(device_error_text(*oom), "Out of Memory");
    EXPECT_FALSE(val.has_value());
    // Assigning an empty buffer releases the 768 KiB. The next allocation of 512 KiB then
    // succeeds, which shows that freed memory is credited back to the capped heap.
    fits = Buffer{};
    EXPECT_TRUE(dev.create_buffer("fits-again", 512 << 10, kUsageS).valid());

    // Validation: a bound range past the end of its buffer, caught by its scope.
    Buffer small = dev.create_buffer("small", 64, kUsageS);
    const LayoutEntry entries[] = {{0, LayoutEntry::Kind::Storage, 0}};
    BindGroupLayout layout = dev.create_bind_group_layout(entries);
    // The scopes are pushed in the opposite order this time, so the first pop belongs to
    // validation. Popping in the wrong order would assign each result to the wrong filter.
    dev.push_error_scope(ErrorFilter::OutOfMemory);
    dev.push_error_scope(ErrorFilter::Validation);
    const BindEntry past[] = {{0, &small, 0, 128}};
    BindGroup bad = dev.create_bind_group(layout, past);
    val = dev.pop_error_scope();
    oom = dev.pop_error_scope();
    EXPECT_FALSE(bad.valid());
    ASSERT_TRUE(val.has_value());
    EXPECT_EQ(val->kind, DeviceError::Kind::Validation);
    EXPECT_NE(device_error_text(*val).find("out of bounds"), std::string::npos) << device_error_text(*val);
    EXPECT_FALSE(oom.has_value());
    // The errors caught so far went to their scopes alone; the handler was not called and the sink
    // is still empty.
    EXPECT_TRUE(check_device_error(sink).ok());

    // Outside any scope the handler gets them; the sink keeps the first.
    Buffer empty = dev.create_buffer("empty", 0, kUsageS);
    // This raises a second error, the same range of 128 bytes on a 64-byte buffer. The text
    // expected below is still that of the zero-size buffer, because it came first.
    BindGroup bad2 = dev.create_bind_group(layout, past);
    const GpuStatus s = check_device_error(sink);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(), "GPU error: buffer \"empty\": size 0 is not a positive multiple of 4");
}
