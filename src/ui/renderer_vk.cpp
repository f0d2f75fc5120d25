// The Vulkan renderer: ImGui's Vulkan back end on a GLFW surface. The swapchain uses a
// UNORM format (an sRGB one would brighten every palette colour); a CPU device such as
// lavapipe is accepted when it is the only one; every failed result the back end checks
// counts as an uncaptured error for the display governor. The surface image is acquired
// before any upload, and the font atlas is uploaded inside the frame that draws.
#include "src/ui/gui_host.h"

#include "src/app/governor.h"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_vulkan.h>
#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

// Exported by the back end without a declaration in its header: a new font atlas needs its
// device objects rebuilt.
bool ImGui_ImplVulkan_CreateDeviceObjects();
void ImGui_ImplVulkan_DestroyDeviceObjects();

namespace norvik::ui {

namespace {

// Serves as the back end's result callback and as this class's own check. Vulkan's failure codes
// are negative, so positive results such as VK_SUBOPTIMAL_KHR pass unreported. It reports and
// returns, so the caller carries on after a failure.
void check_vk(VkResult r) {
    if (r < 0) on_gpu_uncaptured_error(fmt::format("VkResult {}", int(r)));
}

const char* device_type_name(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return "DiscreteGpu";
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return "IntegratedGpu";
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return "VirtualGpu";
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return "Cpu";
        default: return "Other";
    }
}

// Lower is better. init() compares these ranks, so a CPU device (3) is picked only when no device
// ranked 0 to 2 can draw and present.
int device_rank(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
        default: return 4;
    }
}

// Call order: window_hints() before the window exists, then init(). A frame then runs ready(),
// acquire(), apply_set() for new textures, record_pass() and submit_and_present(), and shutdown()
// comes last. The recording steps write through frame_, so they need an acquire() that returned
// true.
class VkRenderer : public WindowRenderer {
public:
    VkRenderer(PresentMode present, std::optional<uint32_t> latency) : present_(present), latency_(latency) {}

    // GLFW attaches an OpenGL context by default, and a window that has one cannot be given a
    // Vulkan surface.
    void window_hints() override { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }

    // Returns an empty string on success, otherwise a message saying which step failed. Handles
    // are stored in members as they are created, since later steps and the frame calls need them.
    std::string init(GLFWwindow* window) override {
        window_ = window;
        if (!glfwVulkanSupported()) return "Vulkan is not available on this system (no loader or driver)";
        uint32_t ext_count = 0;
        // The array belongs to GLFW and is not freed here; null means this window system offers no
        // Vulkan surface.
        const char** exts = glfwGetRequiredInstanceExtensions(&ext_count);
        if (!exts) return "Vulkan cannot present to this window system";
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "NORVIK";
        // The driver name and info read at the end of init() use a structure that became core in
        // Vulkan 1.2.
        app.apiVersion = VK_API_VERSION_1_2;
        VkInstanceCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ci.pApplicationInfo = &app;
        ci.enabledExtensionCount = ext_count;
        ci.ppEnabledExtensionNames = exts;
        if (VkResult r = vkCreateInstance(&ci, nullptr, &instance_); r != VK_SUCCESS)
            return fmt::format("vkCreateInstance failed ({})", int(r));

        uint32_t n = 0;
        vkEnumeratePhysicalDevices(instance_, &n, nullptr);
        std::vector<VkPhysicalDevice> devices(n);
        vkEnumeratePhysicalDevices(instance_, &n, devices.data());
        // Above every value device_rank() returns, so the first usable device is taken whatever
        // its type.
        int best = 99;
        for (VkPhysicalDevice d : devices) {
            VkPhysicalDeviceProperties p;
            vkGetPhysicalDeviceProperties(d, &p);
            uint32_t qn = 0;
            vkGetPhysicalDeviceQueueFamilyProperties(d, &qn, nullptr);
            std::vector<VkQueueFamilyProperties> qs(qn);
            vkGetPhysicalDeviceQueueFamilyProperties(d, &qn, qs.data());
            // Looks for the first queue family that can both draw and present, because one queue
            // does both jobs here. The break stops at that family even when the device loses on
            // rank; a device without such a family is skipped.
            for (uint32_t i = 0; i < qn; ++i) {
                if (!(qs[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
                if (!glfwGetPhysicalDevicePresentationSupport(instance_, d, i)) continue;
                // Strictly less, so of two devices with equal rank the one enumerated first stays.
                if (device_rank(p.deviceType) < best) {
                    best = device_rank(p.deviceType);
                    physical_ = d;
                    family_ = i;
                }
                break;
            }
        }
        if (!physical_) return "no Vulkan device can draw to this window";

        float prio = 1.0f;
        VkDeviceQueueCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        qi.queueFamilyIndex = family_;
        qi.queueCount = 1;
        qi.pQueuePriorities = &prio;
        const char* dev_ext[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
        VkDeviceCreateInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        di.queueCreateInfoCount = 1;
        di.pQueueCreateInfos = &qi;
        di.enabledExtensionCount = 1;
        di.ppEnabledExtensionNames = dev_ext;
        if (VkResult r = vkCreateDevice(physical_, &di, nullptr, &device_); r != VK_SUCCESS)
            return fmt::format("vkCreateDevice failed ({})", int(r));
        vkGetDeviceQueue(device_, family_, 0, &queue_);

        VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64}};
        VkDescriptorPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        // Lets single descriptor sets go back to the pool; without the flag they return only when
        // the whole pool is reset or destroyed.
        pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        pi.maxSets = 64;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = sizes;
        if (vkCreateDescriptorPool(device_, &pi, nullptr, &pool_) != VK_SUCCESS) return "vkCreateDescriptorPool failed";

        if (VkResult r = glfwCreateWindowSurface(instance_, window, nullptr, &surface_); r != VK_SUCCESS)
            return fmt::format("the window surface could not be created ({})", int(r));
        // The earlier presentation check ran before a surface existed. This one asks about the
        // actual surface, which must be supported before a swapchain is made on it.
        VkBool32 supported = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(physical_, family_, surface_, &supported);
        if (!supported) return "the Vulkan device cannot present to this window";

        wd_.Surface = surface_;
        const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8_UNORM,
                                    VK_FORMAT_R8G8B8_UNORM};
        wd_.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(physical_, surface_, formats, 4,
                                                                  VK_COLORSPACE_SRGB_NONLINEAR_KHR);
        std::vector<VkPresentModeKHR> modes;
        // Modes are listed in order of preference. FIFO is the one mode Vulkan guarantees for a
        // surface, so it ends the unsynchronised list as the fallback.
        if (present_ == PresentMode::AutoVsync)
            modes = {VK_PRESENT_MODE_FIFO_KHR};
        else
            modes = {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR};
        wd_.PresentMode = ImGui_ImplVulkanH_SelectPresentMode(physical_, surface_, modes.data(), int(modes.size()));

        // Frames in flight from NORVIK_FRAME_LATENCY, within the surface's image-count limits.
        VkSurfaceCapabilitiesKHR caps;
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps);
        // One image more than the requested latency, with a latency of 0 counted as 1. A latency
        // of 2 wants 3 images; no setting wants 2, which a surface minimum of 3 then raises to 3.
        uint32_t want = latency_ ? std::max<uint32_t>(*latency_, 1) + 1 : 2;
        // A maxImageCount of 0 means the surface sets no upper limit, so 16 is used instead. Both
        // bounds are held at 2 or more, which keeps the lower one from passing the upper in
        // std::clamp.
        uint32_t hi = caps.maxImageCount ? caps.maxImageCount : 16;
        min_images_ = std::clamp(want, std::max<uint32_t>(caps.minImageCount, 2), std::max<uint32_t>(hi, 2));

        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        // Builds the swapchain, render pass and per-image frames inside wd_. It has to precede the
        // back end's start, which takes ImageCount and RenderPass from it.
        ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, family_, nullptr, w, h, min_images_);

        ImGui_ImplVulkan_InitInfo info{};
        info.Instance = instance_;
        info.PhysicalDevice = physical_;
        info.Device = device_;
        info.QueueFamily = family_;
        info.Queue = queue_;
        info.DescriptorPool = pool_;
        info.MinImageCount = min_images_;
        info.ImageCount = wd_.ImageCount;
        info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
        info.CheckVkResultFn = check_vk;
        if (!ImGui_ImplVulkan_Init(&info, wd_.RenderPass)) return "the Vulkan renderer could not start";

        VkPhysicalDeviceDriverProperties driver{};

        // Chained through pNext, so a single properties query fills both the device name and the
        // driver strings.
        driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
        VkPhysicalDeviceProperties2 props{};
        props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        props.pNext = &driver;
        vkGetPhysicalDeviceProperties2(physical_, &props);
        adapter_ = fmt::format("[startup] vulkan adapter: backend=Vulkan type={} name={} driver={} {} · present={}",
                               device_type_name(props.properties.deviceType), props.properties.deviceName,
                               driver.driverName, driver.driverInfo,
                               present_ == PresentMode::AutoVsync ? "AutoVsync" : "AutoNoVsync");
        return {};
    }

    std::string adapter_line() override { return adapter_; }

    // Waits for the GPU first, because nothing still in use may be destroyed, then tears down in
    // reverse order of dependence: objects made from the device, the device, the instance.
    // Clearing device_ makes a second call return at once and ready() answer false.
    void shutdown() override {
        if (!device_) return;
        vkDeviceWaitIdle(device_);
        ImGui_ImplVulkan_Shutdown();
        ImGui_ImplVulkanH_DestroyWindow(instance_, device_, &wd_, nullptr);
        vkDestroyDescriptorPool(device_, pool_, nullptr);
        vkDestroyDevice(device_, nullptr);
        vkDestroyInstance(instance_, nullptr);
        device_ = nullptr;
    }

    // A minimised window can report a 0 by 0 framebuffer, and no swapchain can be built at that
    // size, so such frames are skipped before acquire().
    bool ready(int) override {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window_, &w, &h);
        return device_ && w > 0 && h > 0;
    }

    // Opens a frame: rebuilds the swapchain if needed, takes an image and starts its command
    // buffer. On false nothing was recorded and the frame must be dropped. The time blocked in the
    // acquire call is added to wait, not assigned.
    bool acquire(int, double& wait) override {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window_, &w, &h);
        if (rebuild_ || w != wd_.Width || h != wd_.Height) {
            ImGui_ImplVulkan_SetMinImageCount(min_images_);
            ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, family_, nullptr, w, h, min_images_);
            wd_.FrameIndex = 0;
            rebuild_ = false;
        }
        double t0 = glfwGetTime();
        // Semaphores have their own index because the image index is unknown until the acquire
        // call returns.
        VkSemaphore acquired = wd_.FrameSemaphores[wd_.SemaphoreIndex].ImageAcquiredSemaphore;
        VkResult r = vkAcquireNextImageKHR(device_, wd_.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &wd_.FrameIndex);
        wait += glfwGetTime() - t0;
        if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_SURFACE_LOST_KHR) {
            rebuild_ = true;
            return false;
        }
        if (r < 0) {
            check_vk(r);
            return false;
        }
        frame_ = &wd_.Frames[wd_.FrameIndex];
        // The image's previous submission may still be running. Its command pool can be reset only
        // after the fence signals, and the fence must be unsignalled again before the next submit
        // uses it.
        check_vk(vkWaitForFences(device_, 1, &frame_->Fence, VK_TRUE, UINT64_MAX));
        check_vk(vkResetFences(device_, 1, &frame_->Fence));
        check_vk(vkResetCommandPool(device_, frame_->CommandPool, 0));
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        check_vk(vkBeginCommandBuffer(frame_->CommandBuffer, &bi));
        return true;
    }

    // Records the font upload into the open frame, so it must run after acquire() and before
    // record_pass(), since copy commands are not allowed inside a render pass.
    void apply_set(const TextureSet& s) override {
        // The prebuilt back end draws every command with its one font texture, built from the
        // atlas; a new atlas rebuilds its device objects first.
        if (s.id != kFontTexture) return;
        if (font_created_) {
            // Earlier frames may still be sampling the old font image, so the device must be idle
            // before its objects are destroyed.
            vkDeviceWaitIdle(device_);
            ImGui_ImplVulkan_DestroyDeviceObjects();
            ImGui_ImplVulkan_CreateDeviceObjects();
        }
        ImGui_ImplVulkan_CreateFontsTexture(frame_->CommandBuffer);
        font_created_ = true;
        font_upload_in_flight_ = true;
    }

    // Nothing to do: the back end copies vertices and indices itself when record_pass() hands it
    // the draw data.
    bool upload_geometry(const ImDrawData*) override { return true; }

    // The pass runs even with null data or before a font exists. The image is then still cleared
    // to c and left in a presentable state.
    void record_pass(const ImDrawData* data, const float c[4]) override {
        VkClearValue clear;
        clear.color = {{c[0], c[1], c[2], c[3]}};
        VkRenderPassBeginInfo rp{};
        rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rp.renderPass = wd_.RenderPass;
        rp.framebuffer = frame_->Framebuffer;
        rp.renderArea.extent = {uint32_t(wd_.Width), uint32_t(wd_.Height)};
        rp.clearValueCount = 1;
        rp.pClearValues = &clear;
        vkCmdBeginRenderPass(frame_->CommandBuffer, &rp, VK_SUBPASS_CONTENTS_INLINE);
        if (data && font_created_) ImGui_ImplVulkan_RenderDrawData(const_cast<ImDrawData*>(data), frame_->CommandBuffer);
        vkCmdEndRenderPass(frame_->CommandBuffer);
    }

    void release(TextureId) override {}

    // Ends the command buffer, submits it and queues the image for display. The returned seconds
    // cover the submit, any wait for a font upload, and the present call.
    double submit_and_present(bool, std::vector<uint8_t>*) override {
        auto& sem = wd_.FrameSemaphores[wd_.SemaphoreIndex];
        check_vk(vkEndCommandBuffer(frame_->CommandBuffer));
        // Drawing waits for the acquired image only at the stage that writes colour; earlier
        // stages may start sooner.
        VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &sem.ImageAcquiredSemaphore;
        si.pWaitDstStageMask = &stage;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &frame_->CommandBuffer;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &sem.RenderCompleteSemaphore;
        double t0 = glfwGetTime();
        check_vk(vkQueueSubmit(queue_, 1, &si, frame_->Fence));
        // The staging buffer is read by the submission just made, so the queue must drain before
        // it is freed. This stall occurs only on frames that uploaded a font.
        if (font_upload_in_flight_) {
            vkQueueWaitIdle(queue_);
            ImGui_ImplVulkan_DestroyFontUploadObjects();
            font_upload_in_flight_ = false;
        }
        VkPresentInfoKHR pi{};
        pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &sem.RenderCompleteSemaphore;
        pi.swapchainCount = 1;
        pi.pSwapchains = &wd_.Swapchain;
        pi.pImageIndices = &wd_.FrameIndex;
        VkResult r = vkQueuePresentKHR(queue_, &pi);
        // The swapchain no longer matches the surface exactly. It is rebuilt at the start of the
        // next acquire(), not here in the middle of a frame.
        if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) rebuild_ = true;
        else if (r < 0) check_vk(r);
        wd_.SemaphoreIndex = (wd_.SemaphoreIndex + 1) % wd_.ImageCount;
        return glfwGetTime() - t0;
    }

private:
    PresentMode present_;
    std::optional<uint32_t> latency_;
    GLFWwindow* window_ = nullptr;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    uint32_t family_ = 0;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    ImGui_ImplVulkanH_Window wd_;
    // Points into wd_.Frames and is set by acquire(); a swapchain rebuild replaces that array, so
    // it must not be kept across frames.
    ImGui_ImplVulkanH_Frame* frame_ = nullptr;
    uint32_t min_images_ = 2;
    // Set when an acquire or present finds the swapchain stale, cleared once acquire() has rebuilt
    // it.
    bool rebuild_ = false;
    bool font_created_ = false;
    bool font_upload_in_flight_ = false;
    std::string adapter_;
};

}  // namespace

std::unique_ptr<WindowRenderer> make_vulkan_renderer(PresentMode present, std::optional<uint32_t> latency) {
    return std::make_unique<VkRenderer>(present, latency);
}

}  // namespace norvik::ui
