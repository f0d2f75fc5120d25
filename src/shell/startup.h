// The window's start-up choices, read from the command line and the environment before the
// GUI runs: the renderer, the presentation mode and the frame latency.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvik {

enum class Renderer : uint8_t { Vulkan, OpenGl };
enum class PresentMode : uint8_t { AutoNoVsync, AutoVsync };

struct GuiOptions {
    Renderer renderer = Renderer::Vulkan;
    PresentMode present = PresentMode::AutoNoVsync;
    std::optional<uint32_t> frame_latency;
};

const char* renderer_name(Renderer r);
// `--renderer` (when it has a value), else `env_renderer`: "gl", "opengl" and "ogl3" pick
// OpenGL after trimming and lower-casing; everything else, empty included, picks Vulkan.
Renderer choose_renderer(const std::vector<std::string>& args, const char* env_renderer);
// "fifo" or "vsync" (trimmed, any case) synchronise with the display.
PresentMode choose_present(const char* env_present);
// An unsigned 32-bit decimal after trimming, or nothing.
std::optional<uint32_t> choose_frame_latency(const char* env_latency);
// All three from this process's arguments and environment; logs the renderer line.
GuiOptions gui_options(const std::vector<std::string>& args);

// The window run: returns the process exit code (0 after a normal close, 1 with the reason
// on standard error when the window cannot start).
using GuiRun = std::function<int(const GuiOptions&)>;

}  // namespace norvik
