// The OpenGL 3 renderer: ImGui's OpenGL 3 back end draws, the program owns the textures.
// Draw commands carry the program's texture ids; the pass maps them to GL names, so a
// texture created in the frame that first draws is already the one the commands use.
#include "src/ui/gui_host.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <map>

namespace norvik::ui {

namespace {

class GlRenderer : public WindowRenderer {
public:
    explicit GlRenderer(PresentMode present) : present_(present) {}

    void window_hints() override {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    }

    std::string init(GLFWwindow* window) override {
        window_ = window;
        glfwMakeContextCurrent(window);
        glfwSwapInterval(present_ == PresentMode::AutoVsync ? 1 : 0);
        if (!ImGui_ImplOpenGL3_Init("#version 330")) return "the OpenGL 3 renderer could not start";
        // The back end creates its programs and a font texture of its own; drop that texture:
        // the font atlas is uploaded by the painter in the first frame that draws.
        ImFontAtlas* real = ImGui::GetIO().Fonts;
        ImFontAtlas scratch;
        ImGui::GetIO().Fonts = &scratch;
        bool ok = ImGui_ImplOpenGL3_CreateDeviceObjects();
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui::GetIO().Fonts = real;
        if (!ok) return "the OpenGL 3 renderer could not build its shaders";
        return {};
    }

    void shutdown() override {
        for (auto& [id, name] : textures_) glDeleteTextures(1, &name);
        textures_.clear();
        ImGui_ImplOpenGL3_Shutdown();
    }

    bool ready(int) override { return window_ != nullptr; }
    bool acquire(int, double&) override {
        glfwMakeContextCurrent(window_);
        return true;
    }

    void apply_set(const TextureSet& s) override {
        GLuint& name = textures_[s.id];
        if (!name) glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        if (s.pos)
            glTexSubImage2D(GL_TEXTURE_2D, 0, (*s.pos)[0], (*s.pos)[1], s.width, s.height, GL_RGBA, GL_UNSIGNED_BYTE,
                            s.rgba->data());
        else
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, s.width, s.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, s.rgba->data());
    }

    // The back end streams its buffers itself.
    bool upload_geometry(const ImDrawData*) override { return true; }

    void record_pass(const ImDrawData* data, const float c[4]) override {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window_, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(c[0], c[1], c[2], c[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        if (!data) return;
        auto* d = const_cast<ImDrawData*>(data);
        for (int n = 0; n < d->CmdListsCount; ++n)
            for (auto& cmd : d->CmdLists[n]->CmdBuffer) {
                auto it = textures_.find(TextureId(reinterpret_cast<intptr_t>(cmd.TextureId)));
                cmd.TextureId = it == textures_.end() ? ImTextureID(0) : reinterpret_cast<ImTextureID>(intptr_t(it->second));
            }
        ImGui_ImplOpenGL3_RenderDrawData(d);
    }

    void release(TextureId id) override {
        auto it = textures_.find(id);
        if (it == textures_.end()) return;
        doomed_.push_back(it->second);  // deleted after this frame's commands are submitted
        textures_.erase(it);
    }

    double submit_and_present(bool want_shot, std::vector<uint8_t>* shot) override {
        if (want_shot && shot) {
            int w = 0, h = 0;
            glfwGetFramebufferSize(window_, &w, &h);
            shot->resize(size_t(w) * size_t(h) * 4);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, shot->data());
        }
        double t0 = glfwGetTime();
        glfwSwapBuffers(window_);
        double waited = glfwGetTime() - t0;
        for (GLuint name : doomed_) glDeleteTextures(1, &name);
        doomed_.clear();
        return waited;
    }

private:
    PresentMode present_;
    GLFWwindow* window_ = nullptr;
    std::map<TextureId, GLuint> textures_;
    std::vector<GLuint> doomed_;
};

}  // namespace

std::unique_ptr<WindowRenderer> make_opengl_renderer(PresentMode present) { return std::make_unique<GlRenderer>(present); }

}  // namespace norvik::ui
