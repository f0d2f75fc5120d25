/*
 * Runs the program's window: it starts GLFW, the chosen renderer and ImGui, then loops over
 * events, layout and painting until the window closes. GLFW callbacks forward input to the right
 * ImGui context and leave raw keys and an input flag in HostState, which the loop consumes once
 * per frame. The loop sleeps until an event, a channel send or the next requested repaint. While
 * the main window is minimised, it can also drive a small progress window with its own contexts,
 * so code that switches contexts puts the previous ones back before the main window is drawn
 * again.
 */
#include "src/ui/gui_host.h"

#include "common/channel.h"
#include "common/fs.h"
#include "common/log.h"
#include "src/app/dialog_answers.h"
#include "src/app/governor.h"
#include "src/app/overlay_state.h"
#include "src/ui/overlay.h"
#include "src/ui/widgets/cards.h"
#include "src/app/solver_app.h"
#include "src/app/theme.h"
#include "src/shell/settings_file.h"
#include "src/ui/fonts.h"
#include "src/ui/main_window.h"
#include "src/ui/probe.h"
#include "src/ui/window_hooks.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace norvik::ui {

// Paints in layers, each put overwriting the one before: tile, letter, then accent bar. Pixels
// outside the tile keep alpha 0.
std::vector<uint8_t> window_icon_rgba() {
    constexpr int N = 48;
    std::vector<uint8_t> px(size_t(N) * N * 4, 0);
    auto put = [&](int x, int y, Rgba c) {
        uint8_t* p = &px[(size_t(y) * N + size_t(x)) * 4];
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    };
    const Rgba blue{27, 47, 209, 255}, white{255, 255, 255, 255}, lime{212, 255, 58, 255};
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            // A rounded square (radius 9) in the light theme's bar blue.
            float dx = std::max({9.0f - x, 0.0f, x - 38.0f}), dy = std::max({9.0f - y, 0.0f, y - 38.0f});
            // Pixel (3, 3) gives 36 + 36 = 72 and is kept; (2, 3) gives 49 + 36 = 85 and stays
            // transparent.
            if (dx * dx + dy * dy > 81.0f) continue;
            put(x, y, blue);
            // The letter N: two stems and a diagonal.
            bool stem = (x >= 12 && x < 18) || (x >= 30 && x < 36);
            // The slope is 1, so the diagonal is simply y = x; in row 20 it covers x from 17 to
            // 23.
            float diag = 12.0f + (x - 12.0f) * (24.0f / 24.0f);
            bool cross = x >= 12 && x < 36 && std::fabs(y - diag) < 3.5f;
            if (y >= 10 && y < 35 && (stem || cross)) put(x, y, white);
            // The accent bar under it.
            if (y >= 38 && y < 42 && x >= 12 && x < 36) put(x, y, lime);
        }
    return px;
}

namespace {

// What the callbacks and the frame loop share. raw collects key events until the loop has
// translated them, and input records that something happened since the last frame. The overlay
// pointers are null while no overlay is open.
struct HostState {
    std::vector<RawEvent> raw;
    bool input = false;
    ImGuiContext* main_ctx = nullptr;
    GLFWwindow* overlay = nullptr;
    ImGuiContext* overlay_ctx = nullptr;
};
// Points at a local of run_gui, so it must be cleared before that function returns. The callbacks
// test it because GLFW gives them no other route to the state.
HostState* g_host = nullptr;

// ImGui 1.86's GLFW back end acts on the current context only: every event is forwarded
// with the context of the window it belongs to made current, and the previous one restored.
class EventContext {
public:
    explicit EventContext(GLFWwindow* w) : prev_(ImGui::GetCurrentContext()) {
        if (g_host && g_host->overlay && w == g_host->overlay) ImGui::SetCurrentContext(g_host->overlay_ctx);
        else if (g_host && g_host->main_ctx) ImGui::SetCurrentContext(g_host->main_ctx);
        overlay_ = g_host && g_host->overlay && w == g_host->overlay;
    }
    ~EventContext() { ImGui::SetCurrentContext(prev_); }
    bool overlay() const { return overlay_; }

private:
    ImGuiContext* prev_;
    bool overlay_ = false;
};

// Both windows pass keys to their ImGui context, but keys typed in the overlay stop there and
// never reach the main window's raw events. Key repeats count as pressed.
void key_cb(GLFWwindow* w, int key, int scancode, int action, int mods) {
    EventContext ec(w);
    ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
    if (!g_host || ec.overlay()) return;
    g_host->input = true;
    RawEvent e;
    e.key = key;
    e.pressed = action != GLFW_RELEASE;
    e.alt = mods & GLFW_MOD_ALT, e.ctrl = mods & GLFW_MOD_CONTROL, e.shift = mods & GLFW_MOD_SHIFT;
    e.command = mods & GLFW_MOD_SUPER;
    g_host->raw.push_back(e);
}
void char_cb(GLFWwindow* w, unsigned c) {
    // AltGr characters come from translate_altgr_keys; GLFW's own would double them.
    if (g_host && !g_host->raw.empty()) {
        // GLFW reports a key press before the character it produces, so the last raw entry is the
        // key behind this character.
        const RawEvent& last = g_host->raw.back();
        if (last.kind == RawEvent::Kind::Key && last.pressed && last.alt && last.ctrl) return;
    }
    EventContext ec(w);
    ImGui_ImplGlfw_CharCallback(w, c);
    if (g_host) g_host->input = true;
}
void mouse_cb(GLFWwindow* w, int b, int a, int m) {
    EventContext ec(w);
    ImGui_ImplGlfw_MouseButtonCallback(w, b, a, m);
    if (g_host) g_host->input = true;
}
void scroll_cb(GLFWwindow* w, double x, double y) {
    EventContext ec(w);
    ImGui_ImplGlfw_ScrollCallback(w, x, y);
    if (g_host) g_host->input = true;
}
// Nothing is forwarded: the event just marks input so that the loop draws fresh frames. The frame
// reads the position from io.MousePos.
void cursor_cb(GLFWwindow*, double, double) {
    if (g_host) g_host->input = true;
}
void focus_cb(GLFWwindow* w, int f) {
    EventContext ec(w);
    ImGui_ImplGlfw_WindowFocusCallback(w, f);
    if (g_host) g_host->input = true;
}
void enter_cb(GLFWwindow* w, int e) {
    EventContext ec(w);
    ImGui_ImplGlfw_CursorEnterCallback(w, e);
    if (g_host) g_host->input = true;
}
void size_cb(GLFWwindow*, int, int) {
    if (g_host) g_host->input = true;
}

std::string glfw_error_text() {
    const char* d = nullptr;
    // Reading the error also clears it, so call this once per failure, before other GLFW calls can
    // replace the message. The pointer stays null if there was no error.
    glfwGetError(&d);
    return d ? d : "unknown error";
}

// CPU time of the calling thread, so time spent asleep waiting for events does not count towards a
// frame.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

// The progress overlay: a second GLFW window with its own ImGui context, fonts and OpenGL 3
// back end (whatever renders the main window), always on top, drawn every 150 ms.
struct OverlayWindow {
    // A null window means the overlay is closed; open_overlay and close_overlay keep the other
    // fields in line with it. next_draw is on the glfwGetTime clock.
    GLFWwindow* window = nullptr;
    ImGuiContext* ctx = nullptr;
    double next_draw = 0;
};

void close_overlay(OverlayWindow& ov, HostState& host) {
    // Lets run_gui call this on exit whether or not an overlay is open.
    if (!ov.window) return;
    ImGuiContext* prev = ImGui::GetCurrentContext();
    // Both back ends keep their data in the current ImGui context, and the OpenGL one frees GL
    // objects, so both contexts must be the overlay's before the shutdown calls.
    ImGui::SetCurrentContext(ov.ctx);
    glfwMakeContextCurrent(ov.window);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(ov.ctx);
    ImGui::SetCurrentContext(prev);
    // Cleared before the window is destroyed, so that an event arriving during destruction is not
    // sent to the freed context.
    host.overlay = nullptr;
    host.overlay_ctx = nullptr;
    glfwDestroyWindow(ov.window);
    ov = OverlayWindow{};
}

bool open_overlay(OverlayWindow& ov, HostState& host, GLFWwindow* main_window) {
    GLFWwindow* prev_gl = glfwGetCurrentContext();
    // Window hints persist between windows, so those set for the main window are reset first.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    // Under OpenGL the overlay shares the main context's objects.
    GLFWwindow* share = glfwGetWindowAttrib(main_window, GLFW_CLIENT_API) == GLFW_OPENGL_API ? main_window : nullptr;
    ov.window = glfwCreateWindow(320, 172, "NORVIK — progress", nullptr, share);
    if (!ov.window) {
        write_log_line(fmt::format("[overlay] cannot open the progress window: {}", glfw_error_text()));
        // ov.window is still null here, so the loop tries again on its next frame while the
        // overlay is wanted.
        glfwMakeContextCurrent(prev_gl);
        return false;
    }
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ov.ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ov.ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    install_fonts(io, 1.0f);
    // False keeps the back end from installing its own callbacks; the ones set below forward
    // events with the right context.
    ImGui_ImplGlfw_InitForOpenGL(ov.window, false);
    glfwMakeContextCurrent(ov.window);
    // Applies to the current GL context, so it has to follow the line above. With no swap
    // interval, the overlay's buffer swap does not hold up the main loop waiting for the display.
    glfwSwapInterval(0);
    ImGui_ImplOpenGL3_Init("#version 330");
    host.overlay = ov.window;
    host.overlay_ctx = ov.ctx;
    glfwSetKeyCallback(ov.window, key_cb);
    glfwSetCharCallback(ov.window, char_cb);
    glfwSetMouseButtonCallback(ov.window, mouse_cb);
    glfwSetScrollCallback(ov.window, scroll_cb);
    glfwSetCursorPosCallback(ov.window, cursor_cb);
    glfwSetWindowFocusCallback(ov.window, focus_cb);
    glfwSetCursorEnterCallback(ov.window, enter_cb);
    ImGui::SetCurrentContext(prev);
    glfwMakeContextCurrent(prev_gl);
    return true;
}

// One overlay frame; a click restores and focuses the main window.
void draw_overlay(OverlayWindow& ov, GLFWwindow* main_window) {
    GLFWwindow* prev_gl = glfwGetCurrentContext();
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ov.ctx);
    glfwMakeContextCurrent(ov.window);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGuiStyle st = build_theme_visuals();
    st.ItemSpacing = ImVec2(8, 6);
    st.FramePadding = ImVec2(12, 6);
    ImGui::GetStyle() = st;
    // The overlay's fonts are baked at zoom 1, whatever zoom the main window uses.
    probe().begin_frame(1.0f);
    bool clicked = show_progress_overlay();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(ov.window, &w, &h);
    glViewport(0, 0, w, h);
    auto clear = frame_clear_color();
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(ov.window);
    ImGui::SetCurrentContext(prev);
    glfwMakeContextCurrent(prev_gl);
    // Handled after the contexts are back. Once the main window is no longer minimised, the loop
    // builds no snapshot and closes the overlay.
    if (clicked) {
        write_log_line("[overlay] clicked — restoring the main window");
        glfwRestoreWindow(main_window);
        glfwFocusWindow(main_window);
    }
}

int run_gui(const GuiOptions& options) {
    // Errors are read through glfwGetError where they matter, so the callback stays silent.
    glfwSetErrorCallback([](int, const char*) {});
    if (!glfwInit()) {
        std::fprintf(stderr, "norvik: the window cannot start: %s\n", glfw_error_text().c_str());
        return 1;
    }
    // Created before the window because its hints decide which graphics API the window is made
    // for.
    auto renderer = options.renderer == Renderer::OpenGl ? make_opengl_renderer(options.present)
                                                         : make_vulkan_renderer(options.present, options.frame_latency);
    glfwDefaultWindowHints();
    renderer->window_hints();
    std::string title = fmt::format("NORVIK {}", kVersionText);
    GLFWwindow* window = glfwCreateWindow(1400, 880, title.c_str(), nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "norvik: the window cannot start: %s\n", glfw_error_text().c_str());
        glfwTerminate();
        return 1;
    }
    glfwSetWindowSizeLimits(window, 1024, 700, GLFW_DONT_CARE, GLFW_DONT_CARE);
    auto icon_px = window_icon_rgba();
    GLFWimage icon{48, 48, icon_px.data()};
    glfwSetWindowIcon(window, 1, &icon);

    IMGUI_CHECKVERSION();
    ImGuiContext* main_ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no toolkit state is kept between runs
    io.LogFilename = nullptr;
    if (options.renderer == Renderer::OpenGl)
        ImGui_ImplGlfw_InitForOpenGL(window, false);
    else
        ImGui_ImplGlfw_InitForVulkan(window, false);
    // Filled in before the callbacks are installed, since they can fire as soon as they are set.
    HostState host_state;
    host_state.main_ctx = main_ctx;
    g_host = &host_state;
    glfwSetKeyCallback(window, key_cb);
    glfwSetCharCallback(window, char_cb);
    glfwSetMouseButtonCallback(window, mouse_cb);
    glfwSetScrollCallback(window, scroll_cb);
    glfwSetCursorPosCallback(window, cursor_cb);
    glfwSetWindowFocusCallback(window, focus_cb);
    glfwSetCursorEnterCallback(window, enter_cb);
    glfwSetWindowSizeCallback(window, size_cb);

    if (std::string e = renderer->init(window); !e.empty()) {
        std::fprintf(stderr, "norvik: the window cannot start: %s\n", e.c_str());
        // From here the failure path undoes the setup in reverse: callbacks' state, ImGui back
        // end, context, window, then GLFW.
        g_host = nullptr;
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
        return 1;
    }
    if (auto line = renderer->adapter_line(); !line.empty()) write_log_line(line);
    // Every channel send wakes the loop, so a solve's first event never waits for a timeout.
    set_channel_wake_hook([] { glfwPostEmptyEvent(); });

    AppOptions app_options;
    app_options.present = options.present;
    app_options.load_settings = [] { return load_settings(); };
    app_options.dialogs = make_app_dialogs();
    SolverApp app(std::move(app_options));

    UiContext ui;
    TextureManager textures;
    Painter painter;
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(kFontTexture)));
    float baked_zoom = 0;
    // Rebuilds the atlas and hands its pixels to the texture manager as a copy. It runs between
    // frames, because the rebuild frees fonts that a frame in progress would still use.
    auto bake = [&](float zoom) {
        ui.fonts = install_fonts(io, zoom);
        // Building the atlas resets its texture id, so it is set again after each bake.
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(kFontTexture)));
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        textures.set_image(kFontTexture, w, h, std::make_shared<const std::vector<uint8_t>>(px, px + size_t(w) * h * 4));
        baked_zoom = zoom;
    };
    bake(app.zoom);

    auto probe_path = probe_dump_path();
    OverlayWindow overlay;
    double ui_ms_max = 0, ui_ms_idle_max = 0;
    bool was_busy = false;
    double last_time = glfwGetTime();
    double last_cpu = thread_cpu_seconds();
    std::optional<float> prev_cpu_ms;
    double timeout = 0;
    int extra_frames = 2;
    while (!glfwWindowShouldClose(window)) {
        // After input the loop runs two further frames without sleeping: the counter goes to 2,
        // then 1, then 0, and the next pass waits. At start it begins at 2, so the first two
        // frames are drawn at once.
        if (extra_frames > 0)
            glfwPollEvents();
        else
            glfwWaitEventsTimeout(std::max(timeout, 0.0));
        if (host_state.input) extra_frames = 2;  // a click completes on the frame after the release
        else if (extra_frames > 0) --extra_frames;
        host_state.input = false;
        // Checked again so that a close request received just now skips the frame.
        if (glfwWindowShouldClose(window)) break;

        // The widgets ask for a zoom during a frame; it is applied here, before the next one
        // begins.
        if (ui.wanted_zoom && *ui.wanted_zoom != baked_zoom) {
            app.zoom = *ui.wanted_zoom;
            bake(app.zoom);
        }
        ui.wanted_zoom.reset();

        ImGui_ImplGlfw_NewFrame();
        // ImGui runs in points: the framebuffer scale carries the zoom.
        io.DisplaySize = ImVec2(io.DisplaySize.x / app.zoom, io.DisplaySize.y / app.zoom);
        io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * app.zoom, io.DisplayFramebufferScale.y * app.zoom);
        // -FLT_MAX is ImGui's mark for no mouse position and must not be scaled.
        if (io.MousePos.x > -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / app.zoom, io.MousePos.y / app.zoom);

        double now_s = glfwGetTime();
        FrameHost host;
        host.input_time = now_s;
        host.interval_ms = float((now_s - last_time) * 1000.0);
        // The cost of the frame before, since this one is not finished yet; empty on the first
        // frame.
        host.cpu_ms = prev_cpu_ms;
        host.set_title = [&](const std::string& t) { glfwSetWindowTitle(window, t.c_str()); };
        last_time = now_s;
        app.begin_frame(host);
        // While painting is paused a click has no effect: the buttons the back end just read
        // are cleared before the toolkit sees them.
        if (host.drop_mouse)
            for (bool& b : io.MouseDown) b = false;
        // Has to come before ImGui::NewFrame, so that the text is available to the widgets of this
        // frame.
        translate_altgr_keys(host_state.raw);
        for (const auto& e : host_state.raw)
            if (e.kind == RawEvent::Kind::Text) io.AddInputCharactersUTF8(e.text.c_str());
        host_state.raw.clear();

        ImGui::NewFrame();
        probe().begin_frame(app.zoom);
        // host lives for one pass of the loop, so the pointer is set again before the widgets can
        // use it.
        ui.repaint = &host.repaint;
        ui.now = host.clock();
        app.end_frame(host, [&](SolverApp& a) { show_main_window(a, ui); });
        ImGui::Render();

        auto clear = frame_clear_color();
        painter.paint_frame_with_deferral(*renderer, 0, paint_skip.load(), clear.data(), ImGui::GetDrawData(),
                                          textures.take_delta(), false);
        if (probe_path) {
            ProbeState st;
            for (const auto& c : app.board) st.board.push_back(c ? card_text(*c) : "");
            // Indexed by the variant's index(), so the order here must match the order of its
            // alternatives.
            const char* kinds[] = {"Idle", "Status", "Progress", "Finished", "Error"};
            st.last_event = kinds[app.last_event.v.index()];
            st.opening = app.solution_opening();
            // The longest frame is counted afresh from the start of each open or solve.
            bool busy = st.opening || app.solve.has_value();
            if (busy && !was_busy) ui_ms_max = ui_ms_idle_max = 0;
            // prev_cpu_ms belongs to the previous frame, so it counts as idle time only if neither
            // that frame nor this one was busy.
            if (!busy && prev_cpu_ms && !was_busy) ui_ms_idle_max = std::max(ui_ms_idle_max, double(*prev_cpu_ms));
            was_busy = busy;
            st.ui_ms_max = ui_ms_max;
            st.ui_ms_idle_max = ui_ms_idle_max;
            st.browse_ms = app.navigation_ms;
            st.cache_ms = app.line_frequency_ms;
            st.cache_entries = app.line_frequencies ? int64_t(app.line_frequencies->size()) : -1;
            st.status = app.status ? app.status->text : "";
            (void)write_file_atomic(*probe_path, probe().dump(app.frames, top_tab_name(app.tab), &st));
        }

        // The progress overlay, only while the setting is on.
        if (app.settings.progress_overlay_enabled) {
            bool minimised = glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_TRUE;
            std::optional<OverlaySnapshot> snap;
            if (minimised) snap = build_overlay_snapshot(overlay_inputs(app));
            // Taken before the snapshot is moved away on the next line.
            bool show = snap.has_value();
            publish_overlay(std::move(snap));
            if (show && !overlay.window && open_overlay(overlay, host_state, window)) overlay.next_draw = 0;
            if (!show && overlay.window) close_overlay(overlay, host_state);
            if (overlay.window && glfwGetTime() >= overlay.next_draw) {
                draw_overlay(overlay, window);
                // Counted from the end of the drawing, so a slow overlay frame pushes the next one
                // back instead of letting them pile up.
                overlay.next_draw = glfwGetTime() + 0.150;
            }
            // Without this request the loop could sleep past the overlay's next drawing time.
            if (overlay.window) host.repaint.after(std::max(overlay.next_draw - glfwGetTime(), 0.0));
        }

        double cpu = thread_cpu_seconds();
        // Covers everything this thread did since the last reading, event handling and overlay
        // included.
        prev_cpu_ms = float((cpu - last_cpu) * 1000.0);
        last_cpu = cpu;
        ui_ms_max = std::max(ui_ms_max, double(*prev_cpu_ms));
        double after = glfwGetTime();
        // The time already spent in the frame is taken off the requested delay: a repaint due in
        // 0.150 s after a frame of 0.010 s leaves 0.140 s. With no request the loop waits up to an
        // hour. The result can be negative, which is why the wait clamps it to 0.
        timeout = host.repaint.earliest().value_or(3600.0) - (after - now_s);
    }

    // Removed first, because the hook posts a GLFW event and must not run once GLFW is shut down.
    // The overlay goes next, while the main ImGui context still exists to be restored, and the
    // renderer goes before its window.
    set_channel_wake_hook(nullptr);
    close_overlay(overlay, host_state);
    renderer->shutdown();
    g_host = nullptr;
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

}  // namespace norvik::ui
