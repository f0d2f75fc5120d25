/*
 * Wraps Vulkan compute in a small WebGPU-like layer of adapters, devices, buffers, bind groups,
 * pipelines and command lists. Objects share a DeviceCore, which owns the queue, the command pool,
 * the pending uploads and the submissions still running. Writes and zero-fills collect in one
 * upload command buffer that goes ahead of the next submitted list, and each submission's fence
 * decides when its staging memory can be freed. Failures are raised into error scopes or the
 * handler while the call returns an object that was never given a core. The shared state has no
 * locking here, so callers must serialise their use of a device.
 */
#include "gto-engine/src/gpu/vk.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace gto::gpu {

namespace {
// A zeroed Vulkan create-info record of the given structure type.
template <typename T>
T vk_info(VkStructureType type) {
    // Value initialisation leaves pNext null and the flags zero, so callers set only the fields
    // they need.
    T x{};
    x.sType = type;
    return x;
}
}  // namespace

// Owns the Vulkan instance through shared pointers held by adapters and device cores, so it is
// destroyed only after the last of them lets go.
struct InstanceCore {
    VkInstance instance = VK_NULL_HANDLE;
    ~InstanceCore() {
        if (instance) vkDestroyInstance(instance, nullptr);
    }
};

// An open error scope. It catches one class of error and keeps the first one it receives.
struct Scope {
    ErrorFilter filter;
    std::optional<DeviceError> error;
};

// A host-visible staging buffer with its memory. There is no destructor: ownership passes from
// upload_staging to an InFlight record, and finish frees it.
struct Staged {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

// Everything one submission must keep alive until its fence signals. The record does not free
// itself; finish has to be called on it once the work is over.
struct InFlight {
    VkFence fence = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> cmds;
    std::vector<Staged> staging;
};

// State shared by a Device and the objects made from it. Because those objects hold the core too,
// the VkDevice outlives the Device wrapper for as long as any of them exists.
struct DeviceCore {
    // Released after the destructor body has destroyed the device, which gives the order Vulkan
    // demands: device first, instance second.
    std::shared_ptr<InstanceCore> instance;
    VkPhysicalDevice pd = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties mem{};
    AdapterLimits limits;
    // A stack with the innermost scope at the back.
    std::vector<Scope> scopes;
    std::function<void(const DeviceError&)> handler;
    // Queue writes waiting for the next submission.
    VkCommandBuffer upload = VK_NULL_HANDLE;
    std::vector<Staged> upload_staging;
    std::vector<InFlight> in_flight;
    // Set once the driver reports a lost device and never cleared; later submissions are dropped
    // instead of being sent.
    bool lost = false;
    // Optional ceiling on the total in allocated, in bytes, enforced by make_buffer on top of the
    // real heap size.
    std::optional<std::uint64_t> memory_cap;
    // Sums the driver's required sizes, which can exceed the sizes asked for. Each release must
    // subtract the same required size to keep the total true.
    std::uint64_t allocated = 0;

    // Delivers an error to the innermost scope whose filter matches its kind. Scopes with another
    // filter are passed over, and the handler is called only when no scope matches; with no
    // handler either, the error is dropped.
    void raise(DeviceError e) {
        const ErrorFilter want = e.kind == DeviceError::Kind::OutOfMemory ? ErrorFilter::OutOfMemory
                                 : e.kind == DeviceError::Kind::Validation ? ErrorFilter::Validation
                                                                            : ErrorFilter::Internal;
        for (auto it = scopes.rbegin(); it != scopes.rend(); ++it)
            if (it->filter == want) {
                // A scope that already holds an error swallows later ones; they reach neither an
                // outer scope nor the handler.
                if (!it->error) it->error = std::move(e);
                return;
            }
        if (handler) handler(e);
    }
    void validation(std::string text) { raise({DeviceError::Kind::Validation, std::move(text)}); }

    // A memory type of `bits` with all of `want`, preferring also `prefer`.
    std::optional<std::uint32_t> memory_type(std::uint32_t bits, VkMemoryPropertyFlags want,
                                             VkMemoryPropertyFlags prefer) const {
        // Returns the first type that has both sets of flags, else the first with the required
        // ones. The bits mask comes from the buffer's requirements: with bits 0b110, type 0 is
        // skipped even if its flags match.
        std::optional<std::uint32_t> fallback;
        for (std::uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
            if (!(bits & (1u << i))) continue;
            const VkMemoryPropertyFlags f = mem.memoryTypes[i].propertyFlags;
            if ((f & want) != want) continue;
            if ((f & prefer) == prefer) return i;
            if (!fallback) fallback = i;
        }
        return fallback;
    }

    // Makes a buffer with bound memory; raises out-of-memory on failure.
    bool make_buffer(std::uint64_t size, VkBufferUsageFlags usage, VkMemoryPropertyFlags want,
                     VkMemoryPropertyFlags prefer, VkBuffer& buf, VkDeviceMemory& memory, void** mapped) {
        auto bi = vk_info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bi.size = size;
        bi.usage = usage;
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkResult r = vkCreateBuffer(device, &bi, nullptr, &buf);
        if (r != VK_SUCCESS) {
            buf = VK_NULL_HANDLE;
            raise({DeviceError::Kind::OutOfMemory, fmt::format("vkCreateBuffer failed ({})", int(r))});
            return false;
        }
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, buf, &req);
        // Size and allowed types are known only once the buffer exists, so it is created first and
        // destroyed again if no memory can be found.
        const auto type = memory_type(req.memoryTypeBits, want, prefer);
        bool fits = type.has_value();
        if (fits) fits = req.size <= mem.memoryHeaps[mem.memoryTypes[*type].heapIndex].size;
        // Comparing against the cap minus the request avoids an overflowing sum, and the first
        // test keeps that subtraction from wrapping. With a cap of 1000, 700 allocated and 400
        // requested, 700 is above 600 and the request is refused.
        if (fits && memory_cap) fits = req.size <= *memory_cap && allocated <= *memory_cap - req.size;
        if (fits) {
            auto ai = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
            ai.allocationSize = req.size;
            ai.memoryTypeIndex = *type;
            r = vkAllocateMemory(device, &ai, nullptr, &memory);
            fits = r == VK_SUCCESS;
        }
        // One path handles a missing memory type, a heap or cap that is too small, and a failed
        // allocation. The handles are nulled before the error is raised, so the caller never sees
        // a destroyed buffer.
        if (!fits) {
            vkDestroyBuffer(device, buf, nullptr);
            buf = VK_NULL_HANDLE;
            memory = VK_NULL_HANDLE;
            raise({DeviceError::Kind::OutOfMemory, fmt::format("cannot allocate {} bytes", size)});
            return false;
        }
        vkBindBufferMemory(device, buf, memory, 0);
        allocated += req.size;
        if (mapped) {
            // A failed mapping does not fail the call; it leaves the pointer null while the buffer
            // itself is valid.
            if (vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, mapped) != VK_SUCCESS) *mapped = nullptr;
        }
        return true;
    }

    // Frees what a submission owned. The caller must know the GPU is done with it or never
    // received it. Null fences and empty lists are accepted, so it also cleans up work that was
    // never submitted.
    void finish(InFlight& f) {
        if (f.fence) vkDestroyFence(device, f.fence, nullptr);
        if (!f.cmds.empty()) vkFreeCommandBuffers(device, pool, std::uint32_t(f.cmds.size()), f.cmds.data());
        for (Staged& s : f.staging) {
            VkMemoryRequirements req;
            vkGetBufferMemoryRequirements(device, s.buffer, &req);
            // The required size is queried again because Staged does not store it, which must
            // happen before the buffer is destroyed. Clamping with min keeps the counter from
            // wrapping below zero.
            allocated -= std::min(allocated, req.size);
            vkDestroyBuffer(device, s.buffer, nullptr);
            vkFreeMemory(device, s.memory, nullptr);
        }
    }

    // Blocks until every submission in in_flight has ended, then releases their fences, command
    // buffers and staging memory. Pending uploads are not included; callers flush those with
    // submit first.
    void wait_all() {
        for (InFlight& f : in_flight) {
            // Once the loss is known, the remaining fences are skipped and the error is raised a
            // single time in this loop.
            if (f.fence && !lost) {
                const VkResult r = vkWaitForFences(device, 1, &f.fence, VK_TRUE, UINT64_MAX);
                if (r == VK_ERROR_DEVICE_LOST) {
                    lost = true;
                    raise({DeviceError::Kind::Internal, "device lost"});
                }
            }
        }
        // Stands in for the fence waits that were skipped after a loss, before anything is freed.
        if (lost) vkDeviceWaitIdle(device);
        for (InFlight& f : in_flight) finish(f);
        in_flight.clear();
    }

    // Returns a primary command buffer already in the recording state, or null after raising
    // out-of-memory. Callers must test for null.
    VkCommandBuffer new_cmd() {
        auto ai = vk_info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        if (vkAllocateCommandBuffers(device, &ai, &cmd) != VK_SUCCESS) {
            raise({DeviceError::Kind::OutOfMemory, "cannot allocate a command buffer"});
            return VK_NULL_HANDLE;
        }
        auto bi = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        // Each command buffer is submitted once and then freed, never replayed, which this flag
        // promises to the driver.
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &bi);
        return cmd;
    }

    // Submits the staged writes, then `cmd` (may be null), under one fence.
    void submit(VkCommandBuffer cmd) {
        InFlight f;
        // Uploads go first in the batch, so writes queued before this call are recorded ahead of
        // the commands in cmd. Taking the handle out with exchange makes the next write start a
        // fresh upload buffer.
        if (upload) {
            vkEndCommandBuffer(upload);
            f.cmds.push_back(std::exchange(upload, VK_NULL_HANDLE));
            f.staging = std::move(upload_staging);
            // A moved-from vector has an unspecified content, so it is cleared before the next
            // uploads are collected.
            upload_staging.clear();
        }
        if (cmd) f.cmds.push_back(cmd);
        // With nothing to run there is no need for a fence. On a lost device the command buffers
        // and staging are freed right away, since they will not be submitted.
        if (f.cmds.empty() || lost) {
            finish(f);
            return;
        }
        auto fi = vk_info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        vkCreateFence(device, &fi, nullptr, &f.fence);
        auto si = vk_info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        si.commandBufferCount = std::uint32_t(f.cmds.size());
        si.pCommandBuffers = f.cmds.data();
        const VkResult r = vkQueueSubmit(queue, 1, &si, f.fence);
        if (r != VK_SUCCESS) {
            if (r == VK_ERROR_DEVICE_LOST) {
                lost = true;
                raise({DeviceError::Kind::Internal, "device lost"});
            } else {
                raise({DeviceError::Kind::OutOfMemory, "queue submission ran out of memory"});
            }
            // A rejected batch is not added to in_flight. The device is brought to idle and the
            // batch's resources are released here, because no later wait would find them.
            vkDeviceWaitIdle(device);
            finish(f);
            return;
        }
        in_flight.push_back(std::move(f));
    }

    // Before an object dies: nothing pending or running may still name it.
    void settle() {
        // Flushing comes first, because a pending upload may name the dying object and its command
        // buffer must have run before that object is destroyed. The wait then covers the flushed
        // batch as well. This makes releasing a buffer, bind group or pipeline a full stall
        // whenever work is outstanding.
        if (upload) submit(VK_NULL_HANDLE);
        if (!in_flight.empty()) wait_all();
    }

    // Runs when the last holder of the core lets go. It waits for the GPU, frees the submissions,
    // then the uploads that were never submitted, then the pool, and the device last because the
    // rest was created from it.
    ~DeviceCore() {
        // The device is null when vkCreateDevice failed, and then nothing else was created.
        if (!device) return;
        vkDeviceWaitIdle(device);
        for (InFlight& f : in_flight) finish(f);
        // Wrapping the unsubmitted uploads in a record without a fence lets finish release them
        // like any other batch.
        InFlight pending{VK_NULL_HANDLE, {}, std::move(upload_staging)};
        if (upload) pending.cmds.push_back(upload);
        finish(pending);
        if (pool) vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyDevice(device, nullptr);
    }
};

namespace {

// Records a global memory barrier, covering all buffers instead of naming one. The access masks
// are fixed, so a call chooses only which pipeline stages wait for which.
void memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst) {
    auto mb = vk_info<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                       VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT | VK_ACCESS_UNIFORM_READ_BIT;
    vkCmdPipelineBarrier(cmd, src, dst, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// The stages this layer uses: shaders, copies and fills, and host access.
constexpr VkPipelineStageFlags kAllWork =
    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT;

DeviceType device_type(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::Discrete;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::Integrated;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::Virtual;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
        default: return DeviceType::Other;
    }
}

// Uses Vulkan's two-call pattern: the first call obtains the count, the second fills a vector of
// that size.
bool has_extension(VkPhysicalDevice pd, const char* name) {
    std::uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> ext(n);
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, ext.data());
    for (const auto& e : ext)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

}  // namespace

// Creates a fresh instance and describes each physical device it lists. No value means that the
// instance or the enumeration failed; a working instance without devices gives an empty vector,
// and callers can tell the two apart.
std::optional<std::vector<Adapter>> enumerate_adapters() {
    auto app = vk_info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "gto-engine";
    app.apiVersion = VK_API_VERSION_1_1;
    auto ci = vk_info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ci.pApplicationInfo = &app;
    auto core = std::make_shared<InstanceCore>();
    if (vkCreateInstance(&ci, nullptr, &core->instance) != VK_SUCCESS) {
        // Nulled so that the core's destructor does not destroy an instance that was never made.
        core->instance = VK_NULL_HANDLE;
        return std::nullopt;
    }
    std::uint32_t n = 0;
    if (vkEnumeratePhysicalDevices(core->instance, &n, nullptr) != VK_SUCCESS) return std::nullopt;
    std::vector<VkPhysicalDevice> pds(n);
    vkEnumeratePhysicalDevices(core->instance, &n, pds.data());
    // The second call may write fewer entries than the first one counted, so the vector is cut to
    // what was really returned.
    pds.resize(n);
    std::vector<Adapter> out;
    for (VkPhysicalDevice pd : pds) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(pd, &p);
        Adapter a;
        // Each adapter shares the instance, which keeps it alive after the list itself is gone.
        a.instance_ = core;
        a.pd_ = pd;
        a.info_ = {p.deviceName, p.vendorID, p.deviceID, device_type(p.deviceType), "Vulkan"};
        // Vulkan 1.1 has no separate buffer-size limit; a storage binding is the largest
        // range a shader can index, so it bounds the buffers the solver makes too.
        auto m3 = vk_info<VkPhysicalDeviceMaintenance3Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
        auto p2 = vk_info<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
        // Chaining m3 through pNext makes the properties call fill it in; without the chain its
        // allocation limit would stay zero.
        p2.pNext = &m3;
        vkGetPhysicalDeviceProperties2(pd, &p2);
        a.limits_.max_buffer_size = m3.maxMemoryAllocationSize;
        a.limits_.max_storage_binding = p.limits.maxStorageBufferRange;
        a.limits_.max_uniform_binding = p.limits.maxUniformBufferRange;
        a.limits_.min_storage_offset_alignment = std::uint32_t(p.limits.minStorageBufferOffsetAlignment);
        a.limits_.min_uniform_offset_alignment = std::uint32_t(p.limits.minUniformBufferOffsetAlignment);
        for (int i = 0; i < 3; ++i) a.limits_.max_workgroups[std::size_t(i)] = p.limits.maxComputeWorkGroupCount[i];
        // Remembered here because the budget structure may only be queried when the device offers
        // this extension.
        a.memory_budget_ = has_extension(pd, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
        out.push_back(std::move(a));
    }
    return out;
}

// Returns the total size of the device-local heaps and the amount still free under the driver's
// budget, both in bytes, or nothing when the extension or such a heap is missing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> Adapter::memory_figures() const {
    if (!memory_budget_) return std::nullopt;
    auto budget = vk_info<VkPhysicalDeviceMemoryBudgetPropertiesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT);
    auto mp = vk_info<VkPhysicalDeviceMemoryProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2);
    mp.pNext = &budget;
    vkGetPhysicalDeviceMemoryProperties2(pd_, &mp);
    std::uint64_t dedicated = 0, b = 0, used = 0;
    bool any = false;
    for (std::uint32_t h = 0; h < mp.memoryProperties.memoryHeapCount; ++h) {
        if (!(mp.memoryProperties.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
        any = true;
        dedicated += mp.memoryProperties.memoryHeaps[h].size;
        b += budget.heapBudget[h];
        used += budget.heapUsage[h];
    }
    if (!any) return std::nullopt;
    // The budget includes what this process already uses, so usage is subtracted: a budget of 8 GB
    // with 3 GB used leaves 5 GB. Usage above the budget counts as zero instead of wrapping.
    return std::pair{dedicated, used > b ? 0 : b - used};
}

// Distance between records in a uniform buffer, so that each starts at a legal dynamic offset.
// With an alignment of 256, 20 bytes give 256 and 300 give 512. Zero inputs count as 1, which
// avoids a division by zero and a zero stride.
std::uint64_t uniform_slot_stride(std::uint64_t record_size, std::uint64_t alignment) {
    const std::uint64_t a = std::max<std::uint64_t>(alignment, 1);
    const std::uint64_t r = std::max<std::uint64_t>(record_size, 1);
    return (r + a - 1) / a * a;
}

// ---------------------------------------------------------------------------------------
// Objects.

void Buffer::release() {
    if (core_ && buffer_) {
        // Recorded or running commands may still use this buffer, so they are flushed and awaited
        // before its handles are destroyed.
        core_->settle();
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(core_->device, buffer_, &req);
        core_->allocated -= std::min(core_->allocated, req.size);
        if (mapped_) vkUnmapMemory(core_->device, memory_);
        vkDestroyBuffer(core_->device, buffer_, nullptr);
        vkFreeMemory(core_->device, memory_, nullptr);
    }
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    mapped_ = nullptr;
    // Dropped last, as it may be the final reference and destroy the device the calls above
    // needed.
    core_.reset();
}
Buffer::~Buffer() { release(); }
// Builds on move assignment, which releases the target first, so the handles must start out null
// from their member initialisers.
Buffer::Buffer(Buffer&& o) noexcept { *this = std::move(o); }
Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        // The old buffer is released before the new handles arrive; the self-move check above
        // keeps this from destroying the very buffer being moved.
        release();
        core_ = std::move(o.core_);
        buffer_ = std::exchange(o.buffer_, VK_NULL_HANDLE);
        memory_ = std::exchange(o.memory_, VK_NULL_HANDLE);
        mapped_ = std::exchange(o.mapped_, nullptr);
        size_ = o.size_;
        usage_ = o.usage_;
        label_ = std::move(o.label_);
    }
    return *this;
}

void BindGroupLayout::release() {
    if (core_) {
        // The pipeline layout was built from the set layout, so teardown runs in the reverse order
        // of creation.
        if (pipeline_layout_) vkDestroyPipelineLayout(core_->device, pipeline_layout_, nullptr);
        if (set_layout_) vkDestroyDescriptorSetLayout(core_->device, set_layout_, nullptr);
    }
    pipeline_layout_ = VK_NULL_HANDLE;
    set_layout_ = VK_NULL_HANDLE;
    core_.reset();
}
BindGroupLayout::~BindGroupLayout() { release(); }
BindGroupLayout::BindGroupLayout(BindGroupLayout&& o) noexcept { *this = std::move(o); }
BindGroupLayout& BindGroupLayout::operator=(BindGroupLayout&& o) noexcept {
    if (this != &o) {
        release();
        core_ = std::move(o.core_);
        set_layout_ = std::exchange(o.set_layout_, VK_NULL_HANDLE);
        pipeline_layout_ = std::exchange(o.pipeline_layout_, VK_NULL_HANDLE);
        entries_ = std::move(o.entries_);
    }
    return *this;
}

void BindGroup::release() {
    if (core_ && pool_) core_->settle();
    // Destroying the pool frees its one descriptor set too, so the set needs no call of its own.
    if (core_ && pool_) vkDestroyDescriptorPool(core_->device, pool_, nullptr);
    pool_ = VK_NULL_HANDLE;
    set_ = VK_NULL_HANDLE;
    core_.reset();
}
BindGroup::~BindGroup() { release(); }
BindGroup::BindGroup(BindGroup&& o) noexcept { *this = std::move(o); }
BindGroup& BindGroup::operator=(BindGroup&& o) noexcept {
    if (this != &o) {
        release();
        core_ = std::move(o.core_);
        pool_ = std::exchange(o.pool_, VK_NULL_HANDLE);
        set_ = std::exchange(o.set_, VK_NULL_HANDLE);
        pipeline_layout_ = o.pipeline_layout_;
        dynamic_ranges_ = std::move(o.dynamic_ranges_);
    }
    return *this;
}

void ComputePipeline::release() {
    // Settling first keeps a submitted dispatch from running with a destroyed pipeline.
    if (core_ && pipeline_) core_->settle();
    if (core_ && pipeline_) vkDestroyPipeline(core_->device, pipeline_, nullptr);
    pipeline_ = VK_NULL_HANDLE;
    core_.reset();
}
ComputePipeline::~ComputePipeline() { release(); }
ComputePipeline::ComputePipeline(ComputePipeline&& o) noexcept { *this = std::move(o); }
ComputePipeline& ComputePipeline::operator=(ComputePipeline&& o) noexcept {
    if (this != &o) {
        release();
        core_ = std::move(o.core_);
        pipeline_ = std::exchange(o.pipeline_, VK_NULL_HANDLE);
        label_ = std::move(o.label_);
    }
    return *this;
}

CommandList::~CommandList() {
    // Only a list that was never submitted still holds its command buffer, because Device::submit
    // nulls the handle. It can therefore be freed at once, without waiting for the GPU.
    if (core_ && cmd_) vkFreeCommandBuffers(core_->device, core_->pool, 1, &cmd_);
}
CommandList::CommandList(CommandList&& o) noexcept { *this = std::move(o); }
CommandList& CommandList::operator=(CommandList&& o) noexcept {
    if (this != &o) {
        if (core_ && cmd_) vkFreeCommandBuffers(core_->device, core_->pool, 1, &cmd_);
        core_ = std::move(o.core_);
        cmd_ = std::exchange(o.cmd_, VK_NULL_HANDLE);
        broken_ = o.broken_;
    }
    return *this;
}

// Checks a dispatch, then records it with its bindings and a trailing barrier. A failed check
// raises a validation error and marks the list broken, so Device::submit later discards the whole
// list, including the commands that were recorded correctly.
void CommandList::dispatch(const ComputePipeline& pipeline, const BindGroup& group,
                           std::span<const std::uint32_t> offsets, std::uint32_t x, std::uint32_t y,
                           std::uint32_t z) {
    // A moved-from list, or one whose command buffer could not be allocated, ignores the call
    // without a further error.
    if (!core_ || !cmd_) return;
    DeviceCore& c = *core_;
    if (!pipeline.valid() || !group.valid()) {
        c.validation(fmt::format("dispatch of \"{}\" with an invalid pipeline or bind group", pipeline.label()));
        broken_ = true;
        return;
    }
    // Vulkan expects exactly one offset per dynamic binding, in ascending binding order.
    // dynamic_ranges_ has that order because the layout sorts its entries.
    if (offsets.size() != group.dynamic_ranges_.size()) {
        c.validation(fmt::format("dispatch of \"{}\" with {} dynamic offsets for {} dynamic bindings",
                                 pipeline.label(), offsets.size(), group.dynamic_ranges_.size()));
        broken_ = true;
        return;
    }
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // bound is the size the shader sees and whole is what the buffer holds from the binding's
        // base. With 64 and 1024 and an alignment of 256, offset 768 passes since 832 is within
        // 1024, while offset 1024 fails.
        const auto [bound, whole] = group.dynamic_ranges_[i];
        if (offsets[i] % c.limits.min_uniform_offset_alignment != 0 || offsets[i] + bound > whole) {
            c.validation(fmt::format("dynamic offset {} of \"{}\" is misaligned or past its buffer", offsets[i],
                                     pipeline.label()));
            broken_ = true;
            return;
        }
    }
    const std::array<std::uint32_t, 3> n{x, y, z};
    for (std::size_t i = 0; i < 3; ++i)
        if (n[i] > c.limits.max_workgroups[i]) {
            c.validation(fmt::format("dispatch of \"{}\": {} workgroups exceed the limit {}", pipeline.label(), n[i],
                                     c.limits.max_workgroups[i]));
            broken_ = true;
            return;
        }
    vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline_);
    vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, group.pipeline_layout_, 0, 1, &group.set_,
                            std::uint32_t(offsets.size()), offsets.data());
    // A zero in any dimension means no work and skips the dispatch, but it is not an error and the
    // list stays usable.
    if (x && y && z) vkCmdDispatch(cmd_, x, y, z);
    // Makes shader writes visible to the next dispatch in the list, which may read them. Without
    // it the two could overlap on the GPU.
    memory_barrier(cmd_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
}

void CommandList::copy_buffer(const Buffer& src, std::uint64_t src_offset, const Buffer& dst,
                              std::uint64_t dst_offset, std::uint64_t size) {
    if (!core_ || !cmd_) return;
    // Both buffers need the matching copy usage, and offsets and size must be multiples of 4. The
    // test runs before the empty-copy return, so even a zero-byte copy with bad arguments breaks
    // the list.
    if (!src.valid() || !dst.valid() || !(src.usage() & kCopySrc) || !(dst.usage() & kCopyDst) ||
        src_offset + size > src.size() || dst_offset + size > dst.size() || size % 4 || src_offset % 4 ||
        dst_offset % 4) {
        core_->validation(fmt::format("copy of {} bytes from \"{}\" to \"{}\" is out of bounds or not allowed", size,
                                      src.label(), dst.label()));
        broken_ = true;
        return;
    }
    if (size == 0) return;
    // Earlier shader, copy and host writes must finish before the copy reads its source. The
    // second barrier does the same for whatever uses the destination next.
    memory_barrier(cmd_, kAllWork, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferCopy region{src_offset, dst_offset, size};
    vkCmdCopyBuffer(cmd_, src.buffer_, dst.buffer_, 1, &region);
    memory_barrier(cmd_, VK_PIPELINE_STAGE_TRANSFER_BIT, kAllWork);
}

// ---------------------------------------------------------------------------------------
// Device.

GpuResult<Device> Device::create(const Adapter& adapter, const DeviceOptions& options) {
    VkPhysicalDevice pd = adapter.handle();
    std::uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qf(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, qf.data());
    std::optional<std::uint32_t> family;
    // Takes the first family that supports compute. Such a family can also carry copies, so one
    // queue serves both kinds of work.
    for (std::uint32_t i = 0; i < nq; ++i)
        if (qf[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            family = i;
            break;
        }
    if (!family) return GpuError::other("the adapter has no compute queue");
    // Robust access is requested only when the adapter reports it, because asking for an
    // unsupported feature makes device creation fail.
    VkPhysicalDeviceFeatures have{};
    vkGetPhysicalDeviceFeatures(pd, &have);
    VkPhysicalDeviceFeatures want{};
    // An indexing fault in a shader then reads zeros or drops the write instead of
    // touching memory outside the buffer.
    want.robustBufferAccess = have.robustBufferAccess;
    const float priority = 1.0f;
    auto qi = vk_info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qi.queueFamilyIndex = *family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    auto di = vk_info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.pEnabledFeatures = &want;
    auto core = std::make_shared<DeviceCore>();
    core->instance = adapter.instance_;
    core->pd = pd;
    core->family = *family;
    core->limits = adapter.limits();
    core->memory_cap = options.memory_cap;
    // These alignments are used as divisors in the offset checks, so a reported zero is turned
    // into 1.
    if (core->limits.min_uniform_offset_alignment == 0) core->limits.min_uniform_offset_alignment = 1;
    if (core->limits.min_storage_offset_alignment == 0) core->limits.min_storage_offset_alignment = 1;
    const VkResult r = vkCreateDevice(pd, &di, nullptr, &core->device);
    if (r != VK_SUCCESS) {
        // Nulled so that the core's destructor returns early instead of destroying a device that
        // does not exist.
        core->device = VK_NULL_HANDLE;
        return GpuError::other(fmt::format("vkCreateDevice failed ({})", int(r)));
    }
    vkGetDeviceQueue(core->device, *family, 0, &core->queue);
    vkGetPhysicalDeviceMemoryProperties(pd, &core->mem);
    auto pi = vk_info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = *family;
    if (vkCreateCommandPool(core->device, &pi, nullptr, &core->pool) != VK_SUCCESS)
        return GpuError::other("cannot create a command pool");
    Device d;
    d.core_ = std::move(core);
    return d;
}

Device::~Device() = default;

const AdapterLimits& Device::limits() const { return core_->limits; }
void Device::set_error_handler(std::function<void(const DeviceError&)> handler) { core_->handler = std::move(handler); }
void Device::push_error_scope(ErrorFilter filter) { core_->scopes.push_back({filter, std::nullopt}); }
std::optional<DeviceError> Device::pop_error_scope() {
    // Popping without an open scope gives back an error value directly; it is not raised, so the
    // handler is not called.
    if (core_->scopes.empty()) return DeviceError{DeviceError::Kind::Validation, "no error scope to pop"};
    std::optional<DeviceError> e = std::move(core_->scopes.back().error);
    core_->scopes.pop_back();
    return e;
}
void Device::raise(DeviceError error) { core_->raise(std::move(error)); }

// Checks the request, translates the usage flags, allocates, and arranges for the content to start
// as zeros. On failure the returned buffer keeps its label, size and usage for messages but gets
// no core, so its release destroys nothing.
Buffer Device::create_buffer(const std::string& label, std::uint64_t size, std::uint32_t usage) {
    DeviceCore& c = *core_;
    Buffer b;
    b.label_ = label;
    b.size_ = size;
    b.usage_ = usage;
    if (size == 0 || size % 4 != 0) {
        c.validation(fmt::format("buffer \"{}\": size {} is not a positive multiple of 4", label, size));
        return b;
    }
    if ((usage & kMapRead) && (usage & kMapWrite)) {
        c.validation(fmt::format("buffer \"{}\": MAP_READ and MAP_WRITE together", label));
        return b;
    }
    if (size > c.limits.max_buffer_size) {
        c.validation(fmt::format("buffer \"{}\": {} bytes exceed the maximum buffer size {}", label, size,
                                 c.limits.max_buffer_size));
        return b;
    }
    VkBufferUsageFlags vu = 0;
    if (usage & kStorage) vu |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (usage & kUniform) vu |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    // Mappable-for-writing buffers are always given the copy-source flag in Vulkan, even if the
    // caller did not ask for it.
    if (usage & (kCopySrc | kMapWrite)) vu |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    const bool host = usage & (kMapRead | kMapWrite);
    // Card buffers are zero-filled by a transfer at creation, whatever their usage.
    if ((usage & (kCopyDst | kMapRead)) || !host) vu |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    // Coherent memory is required for mapped buffers, so reads and writes through the pointer need
    // no explicit flush or invalidate.
    const VkMemoryPropertyFlags want =
        host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT : 0;
    // These are only preferences: cached memory speeds up host reads, and device-local memory
    // suits card buffers, but make_buffer accepts a type without them.
    const VkMemoryPropertyFlags prefer =
        host ? (usage & kMapRead ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0) : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (!c.make_buffer(size, vu, want, prefer, b.buffer_, b.memory_, host ? &b.mapped_ : nullptr)) return b;
    b.core_ = core_;
    if (!host) {
        // Buffers start zeroed, as the solver's layout expects of every fresh buffer.
        VkCommandBuffer cmd = c.upload ? c.upload : (c.upload = c.new_cmd());
        // The fill joins the pending uploads, so it runs ahead of the next submitted list and in
        // order with later writes to the same buffer.
        if (cmd) {
            memory_barrier(cmd, kAllWork, VK_PIPELINE_STAGE_TRANSFER_BIT);
            vkCmdFillBuffer(cmd, b.buffer_, 0, VK_WHOLE_SIZE, 0);
        }
    } else if (b.mapped_) {
        std::memset(b.mapped_, 0, size);
    }
    return b;
}

// Copies the bytes into a staging buffer at once, so the caller may reuse its memory on return.
// The transfer into the target is only recorded, and it runs with the next submission, before that
// submission's own commands.
void Device::queue_write(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> bytes) {
    DeviceCore& c = *core_;
    if (!buffer.valid() || !(buffer.usage() & kCopyDst) || offset % 4 || bytes.size() % 4 ||
        offset + bytes.size() > buffer.size()) {
        c.validation(fmt::format("write of {} bytes at {} into \"{}\" is out of bounds or not allowed", bytes.size(),
                                 offset, buffer.label()));
        return;
    }
    if (bytes.empty()) return;
    Staged s;
    void* mapped = nullptr;
    if (!c.make_buffer(bytes.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0, s.buffer,
                       s.memory, &mapped))
        return;
    std::memcpy(mapped, bytes.data(), bytes.size());
    vkUnmapMemory(c.device, s.memory);
    // The staging buffer must live until the copy has run; from here it follows the upload command
    // buffer into the InFlight record.
    c.upload_staging.push_back(s);
    VkCommandBuffer cmd = c.upload ? c.upload : (c.upload = c.new_cmd());
    if (!cmd) return;
    // Orders this copy after earlier fills and copies in the same upload buffer, so that a later
    // write to the same range wins.
    memory_barrier(cmd, kAllWork, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferCopy region{0, offset, bytes.size()};
    vkCmdCopyBuffer(cmd, s.buffer, buffer.buffer_, 1, &region);
}

BindGroupLayout Device::create_bind_group_layout(std::span<const LayoutEntry> entries) {
    DeviceCore& c = *core_;
    std::vector<VkDescriptorSetLayoutBinding> b;
    for (const LayoutEntry& e : entries) {
        VkDescriptorSetLayoutBinding x{};
        x.binding = e.binding;
        x.descriptorType = e.kind == LayoutEntry::Kind::UniformDynamic ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC
                                                                       : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        x.descriptorCount = 1;
        x.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        b.push_back(x);
    }
    BindGroupLayout out;
    auto ci = vk_info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    ci.bindingCount = std::uint32_t(b.size());
    ci.pBindings = b.data();
    if (vkCreateDescriptorSetLayout(c.device, &ci, nullptr, &out.set_layout_) != VK_SUCCESS) {
        out.set_layout_ = VK_NULL_HANDLE;
        c.raise({DeviceError::Kind::Internal, "cannot create a bind group layout"});
        return out;
    }
    out.core_ = core_;
    auto pi = vk_info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pi.setLayoutCount = 1;
    pi.pSetLayouts = &out.set_layout_;
    if (vkCreatePipelineLayout(c.device, &pi, nullptr, &out.pipeline_layout_) != VK_SUCCESS) {
        // Calling release drops the set layout and the core again, so the caller gets an object
        // without a core instead of a half-built one.
        out.release();
        c.raise({DeviceError::Kind::Internal, "cannot create a pipeline layout"});
        return out;
    }
    out.entries_.assign(entries.begin(), entries.end());
    // Sorted by binding number because dynamic offsets are matched in that order, whatever order
    // the caller listed the entries in.
    std::sort(out.entries_.begin(), out.entries_.end(),
              [](const LayoutEntry& a, const LayoutEntry& b) { return a.binding < b.binding; });
    return out;
}

// Matches the supplied buffers to the layout's bindings, checks each range, and writes one
// descriptor set from a pool of its own. An error returns a group without a core. The buffers are
// referenced by handle only, so they must outlive the group's use.
BindGroup Device::create_bind_group(const BindGroupLayout& layout, std::span<const BindEntry> entries) {
    DeviceCore& c = *core_;
    BindGroup g;
    if (!layout.valid()) {
        c.validation("bind group with an invalid layout");
        return g;
    }
    // Sized in advance because each write keeps a pointer into this vector; growing it later would
    // leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(layout.entries_.size());
    std::vector<VkWriteDescriptorSet> writes;
    std::uint32_t n_uniform = 0, n_storage = 0;
    for (std::size_t i = 0; i < layout.entries_.size(); ++i) {
        const LayoutEntry& le = layout.entries_[i];
        const BindEntry* be = nullptr;
        // When a binding is supplied twice the last entry wins, and entries the layout does not
        // mention are ignored.
        for (const BindEntry& e : entries)
            if (e.binding == le.binding) be = &e;
        if (!be || !be->buffer || !be->buffer->valid()) {
            c.validation(fmt::format("binding {} has no valid buffer", le.binding));
            return g;
        }
        const Buffer& buf = *be->buffer;
        const bool uniform = le.kind == LayoutEntry::Kind::UniformDynamic;
        // A size of 0 means the rest of the buffer: offset 256 in 1024 bytes gives 768. An offset
        // at or past the end gives 0, which the range check below refuses.
        const std::uint64_t size = be->size ? be->size : buf.size() - std::min(be->offset, buf.size());
        const std::uint64_t align =
            uniform ? c.limits.min_uniform_offset_alignment : c.limits.min_storage_offset_alignment;
        const std::uint64_t max_range = uniform ? c.limits.max_uniform_binding : c.limits.max_storage_binding;
        if (!(buf.usage() & (uniform ? kUniform : kStorage)))
            { c.validation(fmt::format("binding {}: buffer \"{}\" lacks the usage", le.binding, buf.label())); return g; }
        if (be->offset % align || be->offset + size > buf.size() || size == 0)
            { c.validation(fmt::format("binding {}: range {}+{} of \"{}\" ({} bytes) is misaligned or out of "
                                            "bounds",
                                            le.binding, be->offset, size, buf.label(), buf.size())); return g; }
        if (size > max_range)
            { c.validation(fmt::format("binding {}: range of {} bytes of \"{}\" exceeds the binding limit {}",
                                            le.binding, size, buf.label(), max_range)); return g; }
        if (size < le.min_size)
            { c.validation(fmt::format("binding {}: range of {} bytes is below the minimum {}", le.binding, size,
                                            le.min_size)); return g; }
        infos[i] = {buf.handle(), be->offset, size};
        auto w = vk_info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        w.dstBinding = le.binding;
        w.descriptorCount = 1;
        w.descriptorType = uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &infos[i];
        writes.push_back(w);
        if (uniform) {
            ++n_uniform;
            // Records the bound size and the room from the base offset to the buffer's end, which
            // dispatch needs to check each dynamic offset.
            g.dynamic_ranges_.emplace_back(size, buf.size() - be->offset);
        } else {
            ++n_storage;
        }
    }
    std::vector<VkDescriptorPoolSize> sizes;
    // Only kinds that occur are listed, as a pool size with a count of zero is not allowed.
    if (n_uniform) sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, n_uniform});
    if (n_storage) sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, n_storage});
    auto pi = vk_info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pi.maxSets = 1;
    pi.poolSizeCount = std::uint32_t(sizes.size());
    pi.pPoolSizes = sizes.data();
    if (vkCreateDescriptorPool(c.device, &pi, nullptr, &g.pool_) != VK_SUCCESS) {
        g.pool_ = VK_NULL_HANDLE;
        g.dynamic_ranges_.clear();
        c.raise({DeviceError::Kind::OutOfMemory, "cannot create a descriptor pool"});
        return g;
    }
    g.core_ = core_;
    auto ai = vk_info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    ai.descriptorPool = g.pool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout.set_layout_;
    if (vkAllocateDescriptorSets(c.device, &ai, &g.set_) != VK_SUCCESS) {
        g.release();
        c.raise({DeviceError::Kind::OutOfMemory, "cannot allocate a descriptor set"});
        return g;
    }
    // The set is allocated after the writes were prepared, so its handle is filled in afterwards.
    for (VkWriteDescriptorSet& w : writes) w.dstSet = g.set_;
    vkUpdateDescriptorSets(c.device, std::uint32_t(writes.size()), writes.data(), 0, nullptr);
    // This is a borrowed handle. The BindGroupLayout still owns it and must stay alive while the
    // group is dispatched.
    g.pipeline_layout_ = layout.pipeline_layout_;
    return g;
}

ComputePipeline Device::create_compute_pipeline(const std::string& label, const BindGroupLayout& layout,
                                                std::span<const std::uint32_t> spirv,
                                                std::span<const std::uint32_t> constants) {
    DeviceCore& c = *core_;
    ComputePipeline p;
    p.label_ = label;
    if (!layout.valid() || spirv.empty()) {
        c.validation(fmt::format("pipeline \"{}\": invalid layout or empty module", label));
        return p;
    }
    auto mi = vk_info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan wants the code size in bytes, while the span counts 4-byte words.
    mi.codeSize = spirv.size() * 4;
    mi.pCode = spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(c.device, &mi, nullptr, &module) != VK_SUCCESS) {
        c.validation(fmt::format("pipeline \"{}\": the shader module is refused", label));
        return p;
    }
    std::vector<VkSpecializationMapEntry> map(constants.size());
    // Constant i becomes specialization ID i, read as 4 bytes at offset 4 * i: the third constant
    // has ID 2 and offset 8.
    for (std::size_t i = 0; i < constants.size(); ++i) map[i] = {std::uint32_t(i), std::uint32_t(4 * i), 4};
    VkSpecializationInfo si{std::uint32_t(map.size()), map.data(), constants.size() * 4, constants.data()};
    auto ci = vk_info<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    ci.stage = vk_info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.stage.pSpecializationInfo = constants.empty() ? nullptr : &si;
    ci.layout = layout.pipeline_layout_;
    const VkResult r = vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p.pipeline_);
    // The module is needed only while the pipeline is being created, so it is destroyed on success
    // and failure alike.
    vkDestroyShaderModule(c.device, module, nullptr);
    if (r != VK_SUCCESS) {
        p.pipeline_ = VK_NULL_HANDLE;
        if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY)
            c.raise({DeviceError::Kind::OutOfMemory, "pipeline creation ran out of memory"});
        else
            c.raise({DeviceError::Kind::Internal, fmt::format("pipeline \"{}\" failed to compile ({})", label, int(r))});
        return p;
    }
    p.core_ = core_;
    return p;
}

// If no command buffer could be allocated, the list has a null handle; recording into it does
// nothing and submitting it only flushes pending uploads.
CommandList Device::begin_commands() {
    CommandList l;
    l.core_ = core_;
    l.cmd_ = core_->new_cmd();
    return l;
}

// Takes the list by value, so the caller has to move it in and cannot submit it twice.
void Device::submit(CommandList list) {
    DeviceCore& c = *core_;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    // A list from another device is left alone here; its own destructor frees it from the right
    // pool, and no error is raised.
    if (list.cmd_ && list.core_ == core_) {
        vkEndCommandBuffer(list.cmd_);
        // A list whose recording raised an error is not run, as WebGPU drops an invalid one.
        if (list.broken_) {
            c.validation("submitted a command list whose recording failed");
            vkFreeCommandBuffers(c.device, c.pool, 1, &list.cmd_);
        } else {
            cmd = list.cmd_;
        }
        // Ownership has passed on or ended by now, and clearing the handle keeps the list's
        // destructor from freeing the command buffer a second time.
        list.cmd_ = VK_NULL_HANDLE;
    }
    // Runs even when the list was dropped, so pending writes still reach the GPU.
    c.submit(cmd);
}

void Device::wait_idle() {
    // Submitting with no commands pushes out the pending uploads, so the wait that follows covers
    // them too.
    core_->submit(VK_NULL_HANDLE);
    core_->wait_all();
}

GpuResult<std::vector<std::byte>> Device::map_read(const Buffer& buffer, std::uint64_t offset, std::uint64_t size) {
    // Commands that copy into this buffer may still be queued or running, so all work is finished
    // before the mapped memory is read. That makes each read a full stall.
    wait_idle();
    if (!buffer.valid() || !(buffer.usage() & kMapRead) || !buffer.mapped_ || offset + size > buffer.size())
        return GpuError::other(fmt::format("buffer \"{}\" cannot be mapped for reading", buffer.label()));
    // After a loss the copy may never have run, so an error is returned instead of whatever the
    // memory holds.
    if (core_->lost) return GpuError::other("device lost");
    std::vector<std::byte> out(size);
    std::memcpy(out.data(), static_cast<const std::byte*>(buffer.mapped_) + offset, size);
    return out;
}

GpuStatus Device::map_write(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> bytes) {
    // Waiting first keeps the host from changing bytes that a submitted copy is still reading.
    wait_idle();
    if (!buffer.valid() || !(buffer.usage() & kMapWrite) || !buffer.mapped_ || offset + bytes.size() > buffer.size())
        return GpuError::other(fmt::format("buffer \"{}\" cannot be mapped for writing", buffer.label()));
    std::memcpy(static_cast<std::byte*>(buffer.mapped_) + offset, bytes.data(), bytes.size());
    return {};
}

}  // namespace gto::gpu
