/*
 * Turns command-line and environment text into the window's start-up options. `gui_options` reads
 * the environment and hands the raw text to choosers that depend on their arguments alone; absent
 * or unrecognised text gives a default or an empty value, not an error.
 */
#include "src/shell/startup.h"

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "src/shell/cli.h"

#include <cstdlib>

namespace norvik {

const char* renderer_name(Renderer r) { return r == Renderer::OpenGl ? "opengl" : "vulkan"; }

Renderer choose_renderer(const std::vector<std::string>& args, const char* env_renderer) {
    std::string v;
    // The option wins even when its value is not recognised: `--renderer foo` gives Vulkan
    // although the environment says `gl`.
    if (auto o = option_value(args, "--renderer"))
        v = *o;
    else if (env_renderer && json::valid_utf8(env_renderer))
        v = env_renderer;
    v = to_lower_ascii(trim(v));
    if (v == "gl" || v == "opengl" || v == "ogl3") return Renderer::OpenGl;
    return Renderer::Vulkan;
}

PresentMode choose_present(const char* env) {
    if (!env) return PresentMode::AutoNoVsync;
    auto v = to_lower_ascii(trim(env));
    return (v == "fifo" || v == "vsync") ? PresentMode::AutoVsync : PresentMode::AutoNoVsync;
}

std::optional<uint32_t> choose_frame_latency(const char* env) {
    if (!env) return std::nullopt;
    // Empty and unparsable text end up like an unset variable.
    return parse_iters(trim(env));
}

GuiOptions gui_options(const std::vector<std::string>& args) {
    GuiOptions o;
    o.renderer = choose_renderer(args, std::getenv("NORVIK_RENDERER"));
    o.present = choose_present(std::getenv("NORVIK_PRESENT"));
    o.frame_latency = choose_frame_latency(std::getenv("NORVIK_FRAME_LATENCY"));
    log_line("[startup] renderer = {}", renderer_name(o.renderer));
    return o;
}

}  // namespace norvik
