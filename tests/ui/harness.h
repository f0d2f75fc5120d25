// The headless frame harness shared by the window's tests: an ImGui context with the real
// fonts at 1400 × 880, fixed time steps and scripted input; frames draw the real main window.
#pragma once

#include "src/ui/main_window.h"
#include "src/ui/probe.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <initializer_list>

namespace norvik::ui {

class Harness {
public:
    explicit Harness(AppOptions o = options()) : app(std::move(o)) {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1400, 880);
        io.DeltaTime = 1.0f / 60.0f;
        ui.fonts = install_fonts(io, 1.0f);
        unsigned char* px;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    ~Harness() { ImGui::DestroyContext(ctx_); }

    void frame() {
        ImGui::NewFrame();
        probe().begin_frame(1.0f);
        RepaintRequests r;
        ui.repaint = &r;
        ui.now = now;
        FrameHost host;
        host.clock = [this] { return now; };
        app.end_frame(host, [&](SolverApp& a) { show_main_window(a, ui); });
        ImGui::Render();
        last_repaint = r.earliest();
        now += std::chrono::milliseconds(16);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    // Moves to the probed item's centre, presses and releases over frames.
    void click(const char* label) {
        const ProbeItem* it = probe().find(label);
        ASSERT_NE(it, nullptr) << label;
        click_at((it->rect[0] + it->rect[2]) / 2, (it->rect[1] + it->rect[3]) / 2);
    }
    void click_at(float x, float y) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frames(2);
    }
    // Keys held down together for one frame, then released for the next.
    void keys(std::initializer_list<int> ks, bool ctrl) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        for (int k : ks) io.KeysDown[k] = true;
        frame();
        for (int k : ks) io.KeysDown[k] = false;
        io.KeyCtrl = false;
        frame();
    }
    void key(int k, bool ctrl) { keys({k}, ctrl); }

    static AppOptions options() {
        AppOptions o;
        o.load_settings = [] { return Settings{}; };
        o.quit_process = [] {};
        return o;
    }

    SolverApp app;
    UiContext ui;
    Instant now = Instant{} + std::chrono::seconds(100);
    std::optional<double> last_repaint;

private:
    ImGuiContext* ctx_;
};


}  // namespace norvik::ui
