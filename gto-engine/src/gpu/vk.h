// A thin compute layer over Vulkan in the vocabulary the GPU solver is written in.
//
// The solver's construction and passes speak of adapters, devices with error scopes and an
// uncaptured-error handler, labelled buffers with usages, queue writes, bind groups with
// dynamic uniform offsets, compute pipelines, passes and mapped read-back. This layer keeps
// those words over Vulkan so the solver code reads the same: queue writes are staged and
// executed before the next submission, every dispatch is followed by a compute-to-compute
// memory barrier, a submission is fenced, and the faults the layer detects (a range past a
// buffer, a buffer over a limit, a failed allocation, a lost device) are raised as device
// errors into the innermost matching error scope, else to the handler. Objects keep the
// device alive through a shared core, so destruction order never matters.
//
// Everything runs on the caller's thread: calls block where the Vulkan call does.
#pragma once

#include "gto-engine/src/gpu/error.h"

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gto::gpu {

enum class DeviceType : std::uint8_t { Other, Integrated, Discrete, Virtual, Cpu };

// The adapter's limits the solver plans with (bytes unless said otherwise).
struct AdapterLimits {
    std::uint64_t max_buffer_size = 0;
    std::uint64_t max_storage_binding = 0;
    std::uint64_t max_uniform_binding = 0;
    std::uint32_t min_storage_offset_alignment = 4;
    std::uint32_t min_uniform_offset_alignment = 256;
    std::array<std::uint32_t, 3> max_workgroups{};
};

struct AdapterInfo {
    std::string name;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    DeviceType type = DeviceType::Other;
    std::string backend = "Vulkan";
};

struct InstanceCore;
struct DeviceCore;

// One physical device; keeps its instance alive.
class Adapter {
public:
    const AdapterInfo& info() const { return info_; }
    const AdapterLimits& limits() const { return limits_; }
    // Dedicated (device-local heaps) and available (budget − usage, 0 below) bytes from
    // VK_EXT_memory_budget; nothing when the extension is absent.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> memory_figures() const;
    VkPhysicalDevice handle() const { return pd_; }

private:
    friend std::optional<std::vector<Adapter>> enumerate_adapters();
    friend class Device;
    std::shared_ptr<InstanceCore> instance_;
    VkPhysicalDevice pd_ = VK_NULL_HANDLE;
    AdapterInfo info_;
    AdapterLimits limits_;
    bool memory_budget_ = false;
};

// Every physical device of a fresh instance without layers; nothing when no instance can
// be made (no loader or no driver).
std::optional<std::vector<Adapter>> enumerate_adapters();

// Buffer usages, WebGPU-like; the solver's S, U, MW and MR sets are below.
enum Usage : std::uint32_t {
    kStorage = 1,
    kUniform = 2,
    kCopySrc = 4,
    kCopyDst = 8,
    kMapRead = 16,
    kMapWrite = 32,
};
inline constexpr std::uint32_t kUsageS = kStorage | kCopyDst | kCopySrc;
inline constexpr std::uint32_t kUsageU = kUniform | kCopyDst;
inline constexpr std::uint32_t kUsageMW = kMapWrite | kCopySrc;
inline constexpr std::uint32_t kUsageMR = kMapRead | kCopyDst;

// A labelled buffer. An invalid buffer (its creation raised an error) reports a
// validation error wherever it is used.
class Buffer {
public:
    Buffer() = default;
    ~Buffer();
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&& o) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    bool valid() const { return buffer_ != VK_NULL_HANDLE; }
    std::uint64_t size() const { return size_; }
    std::uint32_t usage() const { return usage_; }
    const std::string& label() const { return label_; }
    VkBuffer handle() const { return buffer_; }

private:
    friend class Device;
    friend class CommandList;
    void release();
    std::shared_ptr<DeviceCore> core_;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    void* mapped_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint32_t usage_ = 0;
    std::string label_;
};

// One layout entry: binding number and kind, compute stage only.
struct LayoutEntry {
    enum class Kind : std::uint8_t { UniformDynamic, ReadOnlyStorage, Storage };
    std::uint32_t binding = 0;
    Kind kind = Kind::Storage;
    std::uint64_t min_size = 0;  // uniform entries: the record size the slot must hold
};

class BindGroupLayout {
public:
    BindGroupLayout() = default;
    ~BindGroupLayout();
    BindGroupLayout(BindGroupLayout&&) noexcept;
    BindGroupLayout& operator=(BindGroupLayout&&) noexcept;
    bool valid() const { return set_layout_ != VK_NULL_HANDLE; }

private:
    friend class Device;
    friend class CommandList;
    void release();
    std::shared_ptr<DeviceCore> core_;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    std::vector<LayoutEntry> entries_;
};

// A buffer range bound at one binding; size 0 means "to the end of the buffer".
struct BindEntry {
    std::uint32_t binding = 0;
    const Buffer* buffer = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

class BindGroup {
public:
    BindGroup() = default;
    ~BindGroup();
    BindGroup(BindGroup&&) noexcept;
    BindGroup& operator=(BindGroup&&) noexcept;
    bool valid() const { return set_ != VK_NULL_HANDLE; }

private:
    friend class Device;
    friend class CommandList;
    void release();
    std::shared_ptr<DeviceCore> core_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    // Per dynamic uniform binding, in binding order: bound size and buffer size, to check
    // the dynamic offsets of each dispatch.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dynamic_ranges_;
};

class ComputePipeline {
public:
    ComputePipeline() = default;
    ~ComputePipeline();
    ComputePipeline(ComputePipeline&&) noexcept;
    ComputePipeline& operator=(ComputePipeline&&) noexcept;
    bool valid() const { return pipeline_ != VK_NULL_HANDLE; }
    const std::string& label() const { return label_; }

private:
    friend class Device;
    friend class CommandList;
    void release();
    std::shared_ptr<DeviceCore> core_;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    std::string label_;
};

// Commands recorded for one submission.
class CommandList {
public:
    CommandList() = default;
    ~CommandList();
    CommandList(CommandList&&) noexcept;
    CommandList& operator=(CommandList&&) noexcept;

    // One dispatch with the group's dynamic uniform offsets (bytes, binding order), then a
    // compute-to-compute barrier so the next dispatch sees its writes.
    void dispatch(const ComputePipeline& pipeline, const BindGroup& group, std::span<const std::uint32_t> offsets,
                  std::uint32_t x, std::uint32_t y, std::uint32_t z);
    // A copy between buffers, fenced by barriers on both sides.
    void copy_buffer(const Buffer& src, std::uint64_t src_offset, const Buffer& dst, std::uint64_t dst_offset,
                     std::uint64_t size);

private:
    friend class Device;
    std::shared_ptr<DeviceCore> core_;
    VkCommandBuffer cmd_ = VK_NULL_HANDLE;
    bool broken_ = false;
};

enum class ErrorFilter : std::uint8_t { Validation, OutOfMemory, Internal };

struct DeviceOptions {
    // Testing aid: the bytes all live buffers may take together, as if the heap were that
    // small (a software adapter's heap is the whole of system memory).
    std::optional<std::uint64_t> memory_cap;
};

class Device {
public:
    // A device on the adapter's first compute queue with robustBufferAccess on (when the
    // adapter has it) and the adapter's own limits. `Other` with the Vulkan result when the
    // device cannot be made.
    static GpuResult<Device> create(const Adapter& adapter, const DeviceOptions& options = {});

    Device(Device&&) noexcept = default;
    Device& operator=(Device&&) noexcept = default;
    ~Device();

    const AdapterLimits& limits() const;
    // Receives the errors no scope takes (the uncaptured-error handler).
    void set_error_handler(std::function<void(const DeviceError&)> handler);
    void push_error_scope(ErrorFilter filter);
    // The first error the innermost scope caught; a pop without a scope is itself an error.
    std::optional<DeviceError> pop_error_scope();

    Buffer create_buffer(const std::string& label, std::uint64_t size, std::uint32_t usage);
    // Stages `bytes` for `buffer` at `offset`; the copy runs before the next submission.
    void queue_write(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> bytes);
    BindGroupLayout create_bind_group_layout(std::span<const LayoutEntry> entries);
    BindGroup create_bind_group(const BindGroupLayout& layout, std::span<const BindEntry> entries);
    // A pipeline from SPIR-V whose entry point is "main"; `constants[i]` feeds
    // specialization constant i (32-bit words; booleans as 0 or 1).
    ComputePipeline create_compute_pipeline(const std::string& label, const BindGroupLayout& layout,
                                            std::span<const std::uint32_t> spirv,
                                            std::span<const std::uint32_t> constants);
    CommandList begin_commands();
    // Submits the staged writes, then the list (which is consumed), under one fence.
    void submit(CommandList list);
    // Blocks until every submission has finished; a lost device is raised as an internal
    // error "device lost".
    void wait_idle();
    // The bytes of a MapRead buffer after all work has finished; an error when the buffer
    // is invalid, not MapRead or the range is out of bounds.
    GpuResult<std::vector<std::byte>> map_read(const Buffer& buffer, std::uint64_t offset, std::uint64_t size);
    // Writes into a MapWrite buffer directly (the host's view of its memory).
    GpuStatus map_write(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> bytes);

    // Raises a device error into the scopes or the handler (for the layer and tests).
    void raise(DeviceError error);

private:
    Device() = default;
    std::shared_ptr<DeviceCore> core_;
};

// The smallest multiple of `alignment` that holds one record of `record_size` bytes: the
// stride of uniform slots bound with dynamic offsets (slots never overlap).
std::uint64_t uniform_slot_stride(std::uint64_t record_size, std::uint64_t alignment);

}  // namespace gto::gpu
