// The window host: a GLFW window with ImGui on the Vulkan back end (default) or the
// OpenGL 3 one, driving SolverApp once per frame. The loop sleeps in glfwWaitEventsTimeout
// until the earliest repaint the frame asked for, an input event, or a wake from a channel
// (every send posts an empty event), so an idle window costs no CPU.
#pragma once

#include "src/app/painter.h"
#include "src/shell/startup.h"

#include <cstdint>
#include <string>
#include <vector>

struct GLFWwindow;

namespace norvik::ui {

// Runs the window until it is closed: 0, or 1 with the reason on standard error.
int run_gui(const GuiOptions& options);

// The window icon: 48 × 48 RGBA (9,216 bytes), drawn by the program itself.
std::vector<uint8_t> window_icon_rgba();

// A renderer behind the painter: the window hints it needs, its set-up and teardown.
class WindowRenderer : public PaintBackend {
public:
    virtual void window_hints() = 0;
    // An error text when the renderer cannot start on this window.
    virtual std::string init(GLFWwindow* window) = 0;
    virtual void shutdown() = 0;
    // The "[startup] … adapter:" line, or empty (OpenGL has none).
    virtual std::string adapter_line() { return {}; }
};

std::unique_ptr<WindowRenderer> make_opengl_renderer(PresentMode present);
std::unique_ptr<WindowRenderer> make_vulkan_renderer(PresentMode present, std::optional<uint32_t> frame_latency);

}  // namespace norvik::ui
