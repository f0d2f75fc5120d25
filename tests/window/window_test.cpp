// The real window under Xvfb, as a person sees it: the program runs with its own user data
// folder, the test reads the window's pixels back from the X server, writes them as PNG
// (build/screenshots/) and checks opaque colours within ±3 per channel.
#include "common/fs.h"

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "tests/window/x11_capture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace norvik::testing;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

std::string text_of(const fs::path& p) {
    auto r = norvik::read_file(p);
    return r.ok() ? r.value() : std::string();
}

// The settings file of a light-mode run.
const char* const kLightConfig = "{\"dark_mode\": false, \"cores_migrated_to_logical\": true}";

class Program {
public:
    Program(const std::string& name, std::vector<std::string> env, std::vector<std::string> args = {},
            const std::string& config = "") {
        dir_ = fs::temp_directory_path() / ("norvik-window-" + name + "-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "norvik");
        if (!config.empty()) (void)norvik::write_file_atomic(dir_ / "norvik" / "config.json", config);
        probe_ = dir_ / "probe.json";
        env.push_back("APPDATA=" + dir_.string());
        env.push_back("NORVIK_UI_PROBE=" + probe_.string());
        pid_ = fork();
        if (pid_ == 0) {
            for (auto& e : env) putenv(strdup(e.c_str()));
            freopen((dir_ / "stderr.txt").c_str(), "w", stderr);
            std::vector<char*> argv{const_cast<char*>(NORVIK_BINARY)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(NORVIK_BINARY, argv.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    // The probe dump's frame counter and tab, once written.
    std::optional<std::pair<uint64_t, std::string>> probe() const {
        auto text = norvik::read_file(probe_);
        if (!text.ok()) return std::nullopt;
        std::smatch m;
        std::regex re("\"frame\": (\\d+),\\s*\"tab\": \"(\\w+)\"");
        if (!std::regex_search(text.value(), m, re)) return std::nullopt;
        return std::pair<uint64_t, std::string>{std::stoull(m[1]), m[2]};
    }
    bool wait_frames(uint64_t n, std::chrono::seconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto p = probe(); p && p->first >= n) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    unsigned long window() const {
        auto out = run("xdotool search --pid " + std::to_string(pid_) + " --name NORVIK 2>/dev/null");
        return out.empty() ? 0 : std::stoul(out);
    }
    std::string log() const { return text_of(dir_ / "norvik" / "norvik.log"); }
    std::string err() const { return text_of(dir_ / "stderr.txt"); }
    double cpu_seconds() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        std::istringstream in(s.substr(s.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    pid_t pid() const { return pid_; }
    // The program's own folder (its APPDATA) and the probe dump it writes every frame.
    const fs::path& dir() const { return dir_; }
    const fs::path& probe_path() const { return probe_; }

private:
    fs::path dir_, probe_;
    pid_t pid_ = -1;
};

void save_png(const Shot& s, const std::string& name) {
    fs::create_directories(NORVIK_SHOT_DIR);
    stbi_write_png((fs::path(NORVIK_SHOT_DIR) / name).c_str(), s.width, s.height, 3, s.rgb.data(), s.width * 3);
}

void expect_colour(const Shot& s, int x, int y, std::array<int, 3> want, const char* what) {
    auto got = s.at(x, y);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[size_t(c)], want[size_t(c)], 3) << what << " at " << x << "," << y;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(Window, OpensWithTitleSizeIconAndThemeColoursOnBothRenderers) {
    struct Case {
        const char* renderer;
        bool dark;
    } cases[] = {{"vulkan", true}, {"vulkan", false}, {"gl", true}, {"gl", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.renderer) + (c.dark ? " dark" : " light"));
        Program p(std::string(c.renderer) + (c.dark ? "-dark" : "-light"), {}, {"--renderer", c.renderer},
                  c.dark ? "" : kLightConfig);
        ASSERT_TRUE(p.wait_frames(3)) << p.err();
        std::this_thread::sleep_for(300ms);
        unsigned long w = p.window();
        ASSERT_NE(w, 0u);
        auto facts = window_facts(w);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->title, "NORVIK 0.9.46 beta");
        EXPECT_EQ(facts->width, 1400);
        EXPECT_EQ(facts->height, 880);
        EXPECT_EQ(facts->min_width, 1024);
        EXPECT_EQ(facts->min_height, 700);
        EXPECT_EQ(facts->icon_width, 48);
        EXPECT_EQ(facts->icon_height, 48);
        auto shot = capture_window(w);
        ASSERT_TRUE(shot);
        save_png(*shot, std::string("main-") + c.renderer + (c.dark ? "-dark" : "-light") + ".png");
        std::array<int, 3> bg = c.dark ? std::array{12, 14, 19} : std::array{255, 255, 255};
        std::array<int, 3> bar = c.dark ? std::array{22, 25, 32} : std::array{27, 47, 209};
        std::array<int, 3> sidebar = c.dark ? std::array{8, 10, 14} : std::array{240, 240, 240};
        // The strategy view draws the setup's ranges before a solve: its 14-point margin.
        expect_colour(*shot, 893, 400, bg, "strategy panel");
        expect_colour(*shot, 412, 400, bg, "spot setup panel");  // its left margin
        expect_colour(*shot, 200, 400, sidebar, "solve controls panel");
        expect_colour(*shot, 1000, 24, bar, "top bar");
        expect_colour(*shot, 1000, 866, bar, "bottom strip");
        expect_colour(*shot, 1000, 50, bg, "below the top bar");
        expect_colour(*shot, 893, 850, bg, "above the bottom strip");
        size_t adapter = count(p.log(), "[startup] vulkan adapter:");
        EXPECT_EQ(adapter, std::string(c.renderer) == "vulkan" ? 1u : 0u);
    }
}

TEST(Window, ABrokenSettingsFileStillOpensTheWindowWithDefaults) {
    Program p("broken", {}, {"--renderer", "gl"}, "{\"dark_mode\": false,,");
    ASSERT_TRUE(p.wait_frames(3)) << p.err();
    std::this_thread::sleep_for(300ms);
    auto shot = capture_window(p.window());
    ASSERT_TRUE(shot);
    expect_colour(*shot, 893, 400, {12, 14, 19}, "dark default");
}

TEST(Window, ForcedPaintSkipFreezesThePictureButNotTheWork) {
    Program p("skip", {"NORVIK_FORCE_PAINT_SKIP=1"}, {"--renderer", "gl"});
    ASSERT_TRUE(p.wait_frames(1)) << p.err();
    unsigned long w = 0;
    for (int i = 0; i < 50 && !w; ++i) w = p.window(), std::this_thread::sleep_for(100ms);
    ASSERT_NE(w, 0u);
    std::this_thread::sleep_for(2500ms);
    // The first painted frame uploaded the font that waited in the pending list: the tab
    // labels show as text on the top bar.
    auto first = capture_window(w);
    ASSERT_TRUE(first);
    save_png(*first, "paint-skip-first.png");
    int bright = 0;
    for (int y = 12; y < 36; ++y)
        for (int x = 16; x < 80; ++x) bright += first->at(x, y)[0] > 150;
    EXPECT_GT(bright, 20);

    bool frozen = false;
    for (int attempt = 0; attempt < 4 && !frozen; ++attempt) {
        auto a = capture_window(w);
        // Held for a while: a press and release that land in one frame are lost.
        const std::string ws = std::to_string(w);
        for (const char* chord : {"ctrl+j", "ctrl+n"})
            run("xdotool keydown --window " + ws + " " + chord + " sleep 0.3 keyup --window " + ws + " " + chord);
        std::this_thread::sleep_for(500ms);
        auto b = capture_window(w);
        frozen = a && b && *a == *b;
    }
    EXPECT_TRUE(frozen);
    // The key press reached the frame logic although nothing was painted.
    // Paused frames come seldom, and less often still on a loaded machine: wait for one.
    for (int i = 0; i < 150 && p.probe()->second != "Jobs"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.probe()->second, "Jobs");
    // More than 3 s into the run the title says so, and it stays.
    const std::string low = "NORVIK 0.9.46 beta - low memory: display paused, work continues";
    for (int i = 0; i < 40 && window_facts(w)->title != low; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(window_facts(w)->title, low);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(window_facts(w)->title, low);
    EXPECT_NE(p.log().find("[display] NORVIK_FORCE_PAINT_SKIP=1 - governor forced on"), std::string::npos);
}

TEST(Window, AnIdleWindowDrawsNothingAndTheStormDrawsLoggedFrames) {
    Program idle("idle", {});
    ASSERT_TRUE(idle.wait_frames(3)) << idle.err();
    std::this_thread::sleep_for(1500ms);
    auto before = idle.probe()->first;
    double cpu0 = idle.cpu_seconds();
    std::this_thread::sleep_for(10s);
    auto after = idle.probe()->first;
    double cpu1 = idle.cpu_seconds();
    EXPECT_LE(after - before, 2u);
    EXPECT_LT(cpu1 - cpu0, 0.2);  // under 2 % of one core over 10 s
    std::printf("idle: %llu frames, %.3f s CPU in 10 s\n", (unsigned long long)(after - before), cpu1 - cpu0);

    Program storm("storm", {"NORVIK_REPAINT_STORM=1", "NORVIK_FRAME_LOG=1"}, {"--renderer", "gl"});
    ASSERT_TRUE(storm.wait_frames(60)) << storm.err();
    std::this_thread::sleep_for(2500ms);
    EXPECT_NE(storm.log().find("[frame] "), std::string::npos);
}

TEST(Window, WithoutADisplayItExitsOneAndSaysWhy) {
    fs::path dir = fs::temp_directory_path() / ("norvik-window-nodisplay-" + std::to_string(getpid()));
    auto out = run("env -u DISPLAY -u WAYLAND_DISPLAY APPDATA=" + dir.string() + " " NORVIK_BINARY " 2>&1; echo rc=$?");
    fs::remove_all(dir);
    EXPECT_NE(out.find("norvik: the window cannot start: "), std::string::npos) << out;
    EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
}

namespace {

// The probed rectangle of an item by label (window pixels), from the dump's text.
std::optional<std::array<float, 4>> probe_rect(const std::string& dump, const std::string& label) {
    std::string key = "\"label\": \"" + label + "\"";
    auto at = dump.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::smatch m;
    std::string rest = dump.substr(at);
    std::regex re("\"rect\": \\[\\s*([-0-9.e]+),\\s*([-0-9.e]+),\\s*([-0-9.e]+),\\s*([-0-9.e]+)\\s*\\]");
    if (!std::regex_search(rest, m, re)) return std::nullopt;
    return std::array<float, 4>{std::stof(m[1]), std::stof(m[2]), std::stof(m[3]), std::stof(m[4])};
}

// The status card's headline (its label without "status: ", and its rect), whatever it says.
std::optional<std::pair<std::string, std::array<float, 4>>> status_headline(const std::string& dump) {
    std::smatch m;
    if (!std::regex_search(dump, m, std::regex("\"label\": \"status: ([^\"]*)\""))) return std::nullopt;
    auto r = probe_rect(dump, "status: " + std::string(m[1]));
    if (!r) return std::nullopt;
    return std::pair{std::string(m[1]), *r};
}

// Whether a pixel is the colour at an alpha of `min_alpha` or more over the fill under it:
// every channel at the same point between the two, within ±3.
bool blend_of(std::array<int, 3> got, std::array<int, 3> want, std::array<int, 3> under, double min_alpha) {
    size_t k = 0;
    for (size_t c = 1; c < 3; ++c)
        if (std::abs(want[c] - under[c]) > std::abs(want[k] - under[k])) k = c;
    double a = double(got[k] - under[k]) / double(want[k] - under[k]);
    if (a < min_alpha - 0.03 || a > 1.03) return false;
    for (size_t c = 0; c < 3; ++c)
        if (std::abs(double(got[c]) - (under[c] + a * (want[c] - under[c]))) > 3) return false;
    return true;
}

// Small text is anti-aliased without a fully covered pixel: its most covered pixel is the
// one farthest from the fill.
std::array<int, 3> most_covered(const Shot& s, const std::array<float, 4>& r, std::array<int, 3> under) {
    std::array<int, 3> most = under;
    int far = -1;
    for (int y = int(r[1]); y < int(r[3]); ++y)
        for (int x = int(r[0]); x < int(r[2]); ++x) {
            auto got = s.at(x, y);
            int d = 0;
            for (size_t c = 0; c < 3; ++c) d = std::max(d, std::abs(got[c] - under[c]));
            if (d > far) far = d, most = got;
        }
    return most;
}

// Text in a colour: its most covered pixel is that colour blended at half or more.
bool text_in(const Shot& s, const std::array<float, 4>& r, std::array<int, 3> want, std::array<int, 3> under) {
    return blend_of(most_covered(s, r, under), want, under, 0.5);
}

void print_pixels(const char* what, std::array<int, 3> dot, std::array<int, 3> text) {
    std::printf("status %s: dot (%d,%d,%d), most covered text pixel (%d,%d,%d)\n", what, dot[0], dot[1], dot[2], text[0],
                text[1], text[2]);
}

// Waits for the label in the dump, then moves the pointer to its centre (and clicks).
bool pointer_to(unsigned long w, const fs::path& probe, const std::string& label, bool click) {
    for (int i = 0; i < 100; ++i) {
        if (auto r = probe_rect(text_of(probe), label)) {
            int x = int(((*r)[0] + (*r)[2]) / 2), y = int(((*r)[1] + (*r)[3]) / 2);
            run("xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(x) + " " + std::to_string(y) +
                (click ? " click 1" : ""));
            std::this_thread::sleep_for(250ms);
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Used by the tests that drive the bench binary, which a build without it leaves out.
[[maybe_unused]] std::string json_string(const std::string& dump, const std::string& key) {
    std::smatch m;
    std::regex re("\"" + key + "\": \"([^\"]*)\"");
    return std::regex_search(dump, m, re) ? std::string(m[1]) : std::string();
}


// A window manager for the tests that minimise and restore windows; stopped at the end.
class WindowManager {
public:
    WindowManager() {
        if (run("command -v openbox").empty()) return;
        pid_ = fork();
        if (pid_ == 0) {
            freopen("/dev/null", "w", stderr);
            execlp("openbox", "openbox", "--sm-disable", nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(800ms);
    }
    ~WindowManager() {
        if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace

TEST(Window, WidgetGalleryAndTheOpenMenuAtTheirColours) {
    struct Case {
        bool dark;
        std::array<int, 3> primary, primary_bar, menu_fill;
    } cases[] = {{true, {212, 161, 74}, {212, 161, 74}, {22, 25, 32}}, {false, {109, 63, 217}, {255, 74, 28}, {255, 255, 255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dark ? "dark" : "light");
        std::string name = std::string("gallery-") + (c.dark ? "dark" : "light");
        Program p(name, {"NORVIK_UI_GALLERY=1"}, {"--renderer", "gl"},
                  c.dark ? "" : kLightConfig);
        ASSERT_TRUE(p.wait_frames(3)) << p.err();
        std::this_thread::sleep_for(500ms);
        unsigned long w = p.window();
        ASSERT_NE(w, 0u);
        const fs::path probe = p.probe_path();
        auto shot = capture_window(w);
        ASSERT_TRUE(shot);
        save_png(*shot, name + ".png");
        std::string dump = text_of(probe);
        auto prim = probe_rect(dump, "Primary"), bar = probe_rect(dump, "Primary on bar");
        ASSERT_TRUE(prim && bar);
        expect_colour(*shot, int((*prim)[0]) + 3, int(((*prim)[1] + (*prim)[3]) / 2), c.primary, "primary button");
        expect_colour(*shot, int((*bar)[0]) + 3, int(((*bar)[1] + (*bar)[3]) / 2), c.primary_bar, "primary on the bar");
        // The top bar with the menu open.
        ASSERT_TRUE(pointer_to(w, probe, "•••", true));
        ASSERT_TRUE(pointer_to(w, probe, "Solution", false));
        std::this_thread::sleep_for(400ms);
        auto menu = capture_window(w);
        ASSERT_TRUE(menu);
        save_png(*menu, std::string("menu-") + (c.dark ? "dark" : "light") + ".png");
        dump = text_of(probe);
        auto quit = probe_rect(dump, "Quit");
        ASSERT_TRUE(quit) << dump;
        // Below "Quit", inside the panel's bottom margin: the panel's fill.
        expect_colour(*menu, int((*quit)[0]) + 20, int((*quit)[3]) + 3, c.menu_fill, "menu panel");
        ASSERT_TRUE(probe_rect(dump, "Open Solution…"));
    }
}

// These two save a solution with the benchmark, which the sanitizer build leaves out.
#ifdef NORVIK_BENCH_BINARY
TEST(Window, OpeningASavedSolutionFromTheMenuKeepsTheWindowResponsive) {
    fs::path dir = fs::temp_directory_path() / ("norvik-window-open-files-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path nrx = dir / "bench.nrx", answers = dir / "answers.txt";
    auto made = run(std::string(NORVIK_BENCH_BINARY) + " --iters 10 --threads 4 --save " + nrx.string() + " 2>&1");
    ASSERT_TRUE(fs::exists(nrx)) << made;
    ASSERT_TRUE(norvik::write_file_atomic(answers, nrx.string() + "\n").ok());
    {
        Program p("open", {"NORVIK_UI_DIALOG_ANSWERS=" + answers.string()}, {"--renderer", "gl"});
        ASSERT_TRUE(p.wait_frames(3)) << p.err();
        std::this_thread::sleep_for(300ms);
        unsigned long w = p.window();
        ASSERT_NE(w, 0u);
        const fs::path probe = p.probe_path();
        ASSERT_TRUE(pointer_to(w, probe, "•••", true));
        ASSERT_TRUE(pointer_to(w, probe, "Solution", false));
        ASSERT_TRUE(pointer_to(w, probe, "Open Solution…", true));
        auto t0 = std::chrono::steady_clock::now();
        // While the file loads the frames go on.
        std::vector<uint64_t> frames;
        bool finished = false;
        std::string dump;
        while (std::chrono::steady_clock::now() - t0 < 120s) {
            dump = text_of(probe);
            if (auto f = p.probe()) frames.push_back(f->first);
            if (dump.find("\"opening\": false") != std::string::npos && json_string(dump, "last_event") == "Finished") {
                finished = true;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(finished) << dump << p.err();
        std::printf("open: %.2f s from the click to the applied solution, %zu samples\n", secs, frames.size());
        ASSERT_GE(frames.size(), 3u);
        EXPECT_GT(frames.back(), frames.front() + 5);  // the frame counter kept advancing
        std::smatch m;
        ASSERT_TRUE(std::regex_search(dump, m, std::regex("\"ui_ms_max\": ([0-9.e+-]+)")));
        double ui_ms = std::stod(m[1]);
        std::printf("open: longest UI-thread frame while loading %.1f ms\n", ui_ms);
        EXPECT_LE(ui_ms, 50.0);
        // The benchmark's spot is on Qh 8c 3c.
        EXPECT_NE(dump.find("\"board\": [\n    \"Qh\",\n    \"8c\",\n    \"3c\",\n    \"\",\n    \"\"\n  ]"), std::string::npos)
            << dump.substr(0, 300);
        EXPECT_NE(p.err().find("[solution-io] Loaded " + nrx.string()), std::string::npos) << p.err();
    }
    fs::remove_all(dir);
}

// Solution → Export solution… on an opened game writes its JSON spot folder under the name
// the dialog answered, and says so.
TEST(Window, ExportingTheOpenedSolutionWritesItsSpotFolder) {
    fs::path dir = fs::temp_directory_path() / ("norvik-window-export-files-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path nrx = dir / "small.nrx", answers = dir / "answers.txt";
    auto made = run(std::string(NORVIK_BENCH_BINARY) + " --job " + NORVIK_SMALL_JOB + " --iters 3 --threads 4 --save " +
                    nrx.string() + " 2>&1");
    ASSERT_TRUE(fs::exists(nrx)) << made;
    ASSERT_TRUE(norvik::write_file_atomic(answers, nrx.string() + "\n" + (dir / "WinSpot").string() + "\n").ok());
    {
        Program p("export", {"NORVIK_UI_DIALOG_ANSWERS=" + answers.string()}, {"--renderer", "gl"});
        ASSERT_TRUE(p.wait_frames(3)) << p.err();
        std::this_thread::sleep_for(300ms);
        unsigned long w = p.window();
        ASSERT_NE(w, 0u);
        const fs::path probe = p.probe_path();
        ASSERT_TRUE(pointer_to(w, probe, "•••", true));
        ASSERT_TRUE(pointer_to(w, probe, "Solution", false));
        ASSERT_TRUE(pointer_to(w, probe, "Open Solution…", true));
        std::string dump;
        for (int i = 0; i < 1200; ++i) {
            dump = text_of(probe);
            if (dump.find("\"opening\": false") != std::string::npos && json_string(dump, "last_event") == "Finished") break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(json_string(dump, "last_event"), "Finished") << dump << p.err();
        ASSERT_TRUE(pointer_to(w, probe, "•••", true));
        ASSERT_TRUE(pointer_to(w, probe, "Solution", false));
        ASSERT_TRUE(pointer_to(w, probe, "Export solution…", true));
        const std::string done = "→ " + (dir / "WinSpot").string();
        for (int i = 0; i < 1200 && p.log().find(done) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
        EXPECT_NE(p.log().find("\"Export solution (name becomes the output folder)\""), std::string::npos) << p.log();
        EXPECT_NE(p.log().find("[export] "), std::string::npos) << p.log();
        EXPECT_NE(p.log().find(done), std::string::npos) << p.log();
        EXPECT_TRUE(fs::is_directory(dir / "WinSpot"));
    }
    fs::remove_all(dir);
}

#endif  // NORVIK_BENCH_BINARY

TEST(Window, MinimisedDuringASolveTheOverlayShowsAndItsClickRestores) {
    WindowManager wm;
    if (!wm.running()) GTEST_SKIP() << "openbox is not installed (scripts/install-deps.sh adds it)";
    Program p("overlay", {"NORVIK_UI_TEST_SOLVE=1"}, {"--renderer", "gl"},
              "{\"progress_overlay_enabled\": true, \"cores_migrated_to_logical\": true}");
    ASSERT_TRUE(p.wait_frames(3)) << p.err();
    std::this_thread::sleep_for(1500ms);
    unsigned long w = p.window();
    ASSERT_NE(w, 0u);
    run("xdotool windowminimize " + std::to_string(w));
    // The overlay waits for the solve's first progress, which a loaded machine delays.
    unsigned long ov = 0;
    for (int i = 0; i < 300 && !ov; ++i) {
        auto out = run("xdotool search --onlyvisible --name 'NORVIK — progress' 2>/dev/null");
        if (!out.empty()) ov = std::stoul(out);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(ov, 0u) << p.log() << p.err();
    auto facts = window_facts(ov);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width, 320);
    EXPECT_EQ(facts->height, 172);
    // A window just mapped is black until its first swap, which a loaded machine (or the
    // sanitizers) can hold back well past a second.
    std::optional<Shot> shot;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        shot = capture_window(ov);
        if (shot && shot->at(4, 168) != std::array<int, 3>{0, 0, 0}) break;
    }
    ASSERT_TRUE(shot);
    save_png(*shot, "overlay-dark.png");
    expect_colour(*shot, 4, 168, {22, 25, 32}, "overlay panel");
    run("xdotool mousemove --window " + std::to_string(ov) + " 160 80 click 1");
    bool restored = false;
    for (int i = 0; i < 100 && !restored; ++i) {
        // The overlay closes only once the main window has left the minimised state.
        restored = run("xdotool search --onlyvisible --name 'NORVIK — progress' 2>/dev/null").empty();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(restored) << p.log();
    EXPECT_NE(p.log().find("[overlay] clicked"), std::string::npos);
}

TEST(Window, RangeEditorOverAPartlyPaintedRangeAtItsColours) {
    struct Case {
        bool dark;
        std::array<int, 3> pair_full, offsuit_empty;
    } cases[] = {{true, {107, 74, 142}, {26, 29, 36}}, {false, {109, 63, 217}, {255, 255, 255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dark ? "dark" : "light");
        std::string name = std::string("range-editor-") + (c.dark ? "dark" : "light");
        Program p(name, {"NORVIK_UI_TEST_RANGE_EDITOR=1"}, {"--renderer", "gl"},
                  c.dark ? "" : kLightConfig);
        ASSERT_TRUE(p.wait_frames(3)) << p.err();
        std::this_thread::sleep_for(500ms);
        unsigned long w = p.window();
        ASSERT_NE(w, 0u);
        const fs::path probe = p.probe_path();
        auto shot = capture_window(w);
        ASSERT_TRUE(shot);
        save_png(*shot, name + ".png");
        std::string dump = text_of(probe);
        auto aa = probe_rect(dump, "cell AA"), o72 = probe_rect(dump, "cell 72o");
        ASSERT_TRUE(aa && o72) << dump;
        // Left of the label, clear of the rounded corner and the partial bar.
        expect_colour(*shot, int((*aa)[0]) + 4, int(((*aa)[1] + (*aa)[3]) / 2), c.pair_full, "AA at weight 1");
        expect_colour(*shot, int((*o72)[0]) + 4, int(((*o72)[1] + (*o72)[3]) / 2), c.offsuit_empty, "72o empty");
    }
}

TEST(Window, RangeMenuOpenAtItsColours) {
    struct Case {
        bool dark;
        std::array<int, 3> menu_fill;  // the theme's popup fill, `bg`
    } cases[] = {{true, {12, 14, 19}}, {false, {255, 255, 255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dark ? "dark" : "light");
        std::string name = std::string("range-menu-") + (c.dark ? "dark" : "light");
        Program p(name, {}, {"--renderer", "gl"}, c.dark ? "" : kLightConfig);
        ASSERT_TRUE(p.wait_frames(3)) << p.err();
        std::this_thread::sleep_for(500ms);
        unsigned long w = p.window();
        ASSERT_NE(w, 0u);
        const fs::path probe = p.probe_path();
        ASSERT_TRUE(pointer_to(w, probe, "•••", true));
        ASSERT_TRUE(pointer_to(w, probe, "Range", false));
        std::this_thread::sleep_for(400ms);
        auto menu = capture_window(w);
        ASSERT_TRUE(menu);
        save_png(*menu, name + ".png");
        std::string dump = text_of(probe);
        auto open = probe_rect(dump, "Open from file…"), last = probe_rect(dump, "Set library folder…");
        ASSERT_TRUE(open && last) << dump;
        ASSERT_TRUE(probe_rect(dump, "Save current to file…"));
        // Right of the label inside an entry at rest: the drop-down's fill.
        expect_colour(*menu, int((*last)[2]) - 8, int(((*last)[1] + (*last)[3]) / 2), c.menu_fill, "range drop-down");
    }
}

TEST(Window, ASpotSetUpAndSolvedFromTheWindowAsAPersonDoes) {
    Program p("e2e", {}, {"--renderer", "gl"});
    ASSERT_TRUE(p.wait_frames(3)) << p.err();
    std::this_thread::sleep_for(500ms);
    unsigned long w = p.window();
    ASSERT_NE(w, 0u);
    const fs::path probe = p.probe_path();
    std::string ws = std::to_string(w);
    // Ranges from the library that first launch installed.
    ASSERT_TRUE(pointer_to(w, probe, "OOP ▼", true)) << p.err();
    ASSERT_TRUE(pointer_to(w, probe, "bb", false)) << text_of(probe).substr(0, 2000);
    ASSERT_TRUE(pointer_to(w, probe, "bb-call-vs-bu.txt", true));
    ASSERT_TRUE(pointer_to(w, probe, "IP ▼", true));
    ASSERT_TRUE(pointer_to(w, probe, "bu", false));
    ASSERT_TRUE(pointer_to(w, probe, "bu-open.txt", true));
    // Twenty iterations: a short solve of the default-size tree.
    bool typed = false;
    for (int attempt = 0; attempt < 4 && !typed; ++attempt) {
        ASSERT_TRUE(pointer_to(w, probe, "Iters", true));
        std::this_thread::sleep_for(200ms);
        run("xdotool key --delay 60 --window " + ws + " End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace");
        run("xdotool type --delay 60 --window " + ws + " 20");
        run("xdotool key --window " + ws + " Return");
        std::this_thread::sleep_for(400ms);
        typed = text_of(probe).find("\"hover\": \"— / 20\"") != std::string::npos;  // the footer's detail
    }
    ASSERT_TRUE(typed) << text_of(probe).substr(0, 3000);
    // The flop, card by card.
    ASSERT_TRUE(pointer_to(w, probe, "Edit", true));
    for (const char* c : {"Ks", "7d", "2c"}) ASSERT_TRUE(pointer_to(w, probe, c, true)) << c;
    auto picker = capture_window(w);
    ASSERT_TRUE(picker);
    save_png(*picker, "select-board-dark.png");
    ASSERT_TRUE(pointer_to(w, probe, "Done", true));
    std::this_thread::sleep_for(300ms);
    auto setup = capture_window(w);
    ASSERT_TRUE(setup);
    save_png(*setup, "setup-dark.png");
    ASSERT_TRUE(pointer_to(w, probe, "▶  Run Solve", true));
    // The strip's fill in the dark theme, under the pulsing amber dot while solving.
    const std::array<int, 3> strip{22, 25, 32}, amber{212, 167, 62}, muted{185, 192, 204};
    bool progress = false, solved = false;
    auto t0 = std::chrono::steady_clock::now();
    while (!solved && std::chrono::steady_clock::now() - t0 < 240s) {
        std::string d = text_of(probe);
        auto head = status_headline(d);
        if (!progress && head && head->first.rfind("Solving · iter ", 0) == 0) {
            // Kept only when the picture itself still shows the running state.
            auto s = capture_window(w);
            const auto& r = head->second;
            // The pulse runs the dot's alpha from 100/255 to full.
            if (s && blend_of(s->at(int(r[0]) - 11, int((r[1] + r[3]) / 2)), amber, strip, 100.0 / 255.0)) {
                progress = true;
                save_png(*s, "status-progress-dark.png");
                // "Solving" alone: the iteration after it changes from frame to frame.
                EXPECT_TRUE(text_in(*s, {r[0], r[1], r[0] + 40, r[3]}, muted, strip)) << "solving text";
                print_pixels("progress", s->at(int(r[0]) - 11, int((r[1] + r[3]) / 2)),
                             most_covered(*s, {r[0], r[1], r[0] + 40, r[3]}, strip));
            }
        }
        solved = d.find("\"label\": \"footer: Solved\"") != std::string::npos;
        std::this_thread::sleep_for(progress ? 200ms : 20ms);
    }
    if (!solved) {
        // What the window showed instead: a picture, and its status line and widgets.
        if (auto shot = capture_window(w)) save_png(*shot, "e2e-unsolved-dark.png");
        const std::string d = text_of(probe);
        const auto head = status_headline(d);
        ADD_FAILURE() << "status: " << (head ? head->first : std::string("none")) << "\n" << d.substr(0, 6000);
    }
    ASSERT_TRUE(solved) << p.log() << p.err();
    EXPECT_TRUE(progress) << "no picture with the amber dot while solving";
    {
        std::string d = text_of(probe);
        std::smatch m;
        if (std::regex_search(d, m, std::regex("\"ui_ms_max\": ([0-9.e+-]+)")))
            std::printf("solve: longest UI-thread frame while solving %.1f ms\n", std::stod(m[1]));
    }
    std::this_thread::sleep_for(300ms);
    auto done = capture_window(w);
    ASSERT_TRUE(done);
    save_png(*done, "status-solved-dark.png");
    std::string d = text_of(probe);
    EXPECT_NE(d.find("\"label\": \"status: Solved\""), std::string::npos);
    // The solved game's dot is green (47,168,114) at the left of the bottom strip.
    auto dot = probe_rect(d, "status: Solved");
    ASSERT_TRUE(dot);
    expect_colour(*done, int((*dot)[0]) - 11, int(((*dot)[1] + (*dot)[3]) / 2), {47, 168, 114}, "solved dot");
    EXPECT_TRUE(text_in(*done, *dot, muted, strip)) << "solved text";
    print_pixels("solved", done->at(int((*dot)[0]) - 11, int(((*dot)[1] + (*dot)[3]) / 2)), most_covered(*done, *dot, strip));
}

// A solve the driver refuses, from the window: a range of sevens on a flop of three sevens
// has no hand left, so the card turns to Failed with the driver's message.
TEST(Window, ASolveWithNoHandLeftOnTheFlopShowsFailedAtItsColours) {
    std::string name = "status-failed";
    Program p(name, {}, {"--renderer", "gl"});
    ASSERT_TRUE(p.wait_frames(3)) << p.err();
    ASSERT_TRUE(norvik::write_file_atomic(p.dir() / "norvik" / "ranges" / "sevens.txt", "77\n").ok());
    std::this_thread::sleep_for(300ms);
    unsigned long w = p.window();
    ASSERT_NE(w, 0u);
    const fs::path probe = p.probe_path();
    for (const char* menu : {"OOP ▼", "IP ▼"}) {
        ASSERT_TRUE(pointer_to(w, probe, menu, true)) << menu;
        ASSERT_TRUE(pointer_to(w, probe, "sevens.txt", true)) << text_of(probe).substr(0, 2000);
    }
    ASSERT_TRUE(pointer_to(w, probe, "Edit", true));
    for (const char* c : {"7c", "7d", "7h"}) ASSERT_TRUE(pointer_to(w, probe, c, true)) << c;
    ASSERT_TRUE(pointer_to(w, probe, "Done", true));
    ASSERT_TRUE(pointer_to(w, probe, "▶  Run Solve", true));
    const std::string message = "OOP range is empty — paint some combos first.";
    std::string d;
    for (int i = 0; i < 200 && d.find("\"label\": \"footer: Failed\"") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        d = text_of(probe);
    }
    auto head = status_headline(d);
    ASSERT_TRUE(head) << d.substr(0, 3000);
    EXPECT_EQ(head->first, "Failed · " + message);
    std::this_thread::sleep_for(300ms);
    auto shot = capture_window(w);
    ASSERT_TRUE(shot);
    save_png(*shot, "status-failed-dark.png");
    const auto& r = head->second;
    expect_colour(*shot, int(r[0]) - 11, int((r[1] + r[3]) / 2), {196, 58, 82}, "failed dot");
    EXPECT_TRUE(text_in(*shot, r, {232, 119, 140}, {22, 25, 32})) << "failed text";
    // The muted colour of the other states is not mistaken for it.
    EXPECT_FALSE(text_in(*shot, r, {185, 192, 204}, {22, 25, 32}));
    print_pixels("failed", shot->at(int(r[0]) - 11, int((r[1] + r[3]) / 2)), most_covered(*shot, r, {22, 25, 32}));
}

#ifdef NORVIK_BENCH_BINARY
// An opened solution of the default-size tree in the Solver tab's strategy browser: the
// grid with the NEXT rows, a pinned class, EV mode with a focused bet, and the game tree,
// dark and light; saved for a person to look at. Also the browsing figures: the time of a
// click to a new node, the line-frequency cache build, and the longest UI-thread frame.
TEST(Window, TheStrategyBrowserOverAnOpenedSolution) {
    fs::path dir = fs::temp_directory_path() / ("norvik-window-browse-files-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path nrx = dir / "bench.nrx", answers = dir / "answers.txt";
    auto made = run(std::string(NORVIK_BENCH_BINARY) + " --job " + NORVIK_DEFAULT_TREE_JOB + " --iters 40 --threads 6 --save " +
                    nrx.string() + " 2>&1");
    ASSERT_TRUE(fs::exists(nrx)) << made;
    auto number = [](const std::string& dump, const std::string& key) {
        std::smatch m;
        return std::regex_search(dump, m, std::regex("\"" + key + "\": ([-0-9.e+]+)")) ? std::stod(m[1]) : -1.0;
    };
    auto first_label = [](const std::string& dump, const std::string& prefix) {
        std::smatch m;
        return std::regex_search(dump, m, std::regex("\"label\": \"(" + prefix + "[^\"]*)\"")) ? std::string(m[1])
                                                                                                : std::string();
    };
    for (bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ASSERT_TRUE(norvik::write_file_atomic(answers, nrx.string() + "\n").ok());
        std::string name = std::string("browse-") + (dark ? "dark" : "light");
        // Scaled with the window, so both columns of the browser fit beside the setup.
        Program p(name, {"NORVIK_UI_DIALOG_ANSWERS=" + answers.string()}, {"--renderer", "gl"},
                  std::string("{\"scale_with_window\": true, ") + (dark ? "" : "\"dark_mode\": false, ") +
                      "\"cores_migrated_to_logical\": true}");
        ASSERT_TRUE(p.wait_frames(3)) << p.err();
        std::this_thread::sleep_for(300ms);
        unsigned long w = p.window();
        ASSERT_NE(w, 0u);
        const fs::path probe = p.probe_path();
        ASSERT_TRUE(pointer_to(w, probe, "•••", true));
        ASSERT_TRUE(pointer_to(w, probe, "Solution", false));
        ASSERT_TRUE(pointer_to(w, probe, "Open Solution…", true));
        ASSERT_TRUE(pointer_to(w, probe, "grid AA", false)) << p.err();
        // The cache is built off the UI thread once the solution is held.
        std::string dump;
        for (int i = 0; i < 600 && number(dump, "cache_entries") <= 0; ++i) {
            std::this_thread::sleep_for(100ms);
            dump = text_of(probe);
        }
        ASSERT_GT(number(dump, "cache_entries"), 0) << dump.substr(0, 600);
        std::printf("browse: line-frequency cache %.0f lines in %.0f ms\n", number(dump, "cache_entries"),
                    number(dump, "cache_ms"));
        ASSERT_FALSE(first_label(dump, "next: ").empty());
        std::this_thread::sleep_for(300ms);
        if (auto s = capture_window(w)) save_png(*s, name + "-strategy.png");
        ASSERT_TRUE(pointer_to(w, probe, "grid 88", true));
        ASSERT_TRUE(pointer_to(w, probe, "inspector: 88", false));
        std::this_thread::sleep_for(300ms);
        if (auto s = capture_window(w)) save_png(*s, name + "-pinned.png");
        dump = text_of(probe);
        std::string bet = first_label(dump, "freq: Bet ");
        ASSERT_FALSE(bet.empty());
        ASSERT_TRUE(pointer_to(w, probe, bet, true));
        ASSERT_TRUE(pointer_to(w, probe, "EV", true));
        std::this_thread::sleep_for(300ms);
        if (auto s = capture_window(w)) save_png(*s, name + "-ev.png");
        // A click on a NEXT row: the node view is built on the click's frame.
        std::string next = first_label(text_of(probe), "next: ");
        ASSERT_TRUE(pointer_to(w, probe, next, true));
        ASSERT_TRUE(pointer_to(w, probe, "step 0", false));
        dump = text_of(probe);
        std::printf("browse: click to a new node (%s): %.1f ms of navigation and node view\n", next.c_str(),
                    number(dump, "browse_ms"));
        ASSERT_TRUE(pointer_to(w, probe, "Game tree", true));
        std::string row = first_label(text_of(probe), "tree ▶ ");
        ASSERT_FALSE(row.empty());
        ASSERT_TRUE(pointer_to(w, probe, row, true));
        ASSERT_TRUE(pointer_to(w, probe, "tree ▼ " + row.substr(std::string("tree ▶ ").size()), false));
        std::this_thread::sleep_for(300ms);
        if (auto s = capture_window(w)) save_png(*s, name + "-gametree.png");
        std::string label = first_label(text_of(probe), "tree: ");
        ASSERT_TRUE(pointer_to(w, probe, label, true));
        ASSERT_TRUE(pointer_to(w, probe, "Grid", true));
        // A turn and a river card: the cache is built again over the whole runout.
        ASSERT_TRUE(pointer_to(w, probe, "slot 4", true));
        ASSERT_TRUE(pointer_to(w, probe, "2d", true));
        ASSERT_TRUE(pointer_to(w, probe, "7s", true));
        dump = text_of(probe);
        for (int i = 0; i < 600 && number(dump, "cache_entries") <= 14; ++i) {
            std::this_thread::sleep_for(100ms);
            dump = text_of(probe);
        }
        std::printf("browse: line-frequency cache with turn and river cards %.0f lines in %.0f ms\n",
                    number(dump, "cache_entries"), number(dump, "cache_ms"));
        EXPECT_GT(number(dump, "cache_entries"), 14);
        // A click down the line: the node after the next action, on the flop or the turn.
        next = first_label(dump, "next: ");
        ASSERT_TRUE(pointer_to(w, probe, next, true));
        ASSERT_TRUE(pointer_to(w, probe, "step 1", false));
        std::this_thread::sleep_for(300ms);
        dump = text_of(probe);
        std::printf("browse: click to a new node with the runout set (%s): %.1f ms\n", next.c_str(), number(dump, "browse_ms"));
        if (auto s = capture_window(w)) save_png(*s, name + "-runout.png");
        dump = text_of(probe);
        double ui = number(dump, "ui_ms_idle_max");
        std::printf("browse: longest UI-thread frame while browsing %.1f ms\n", ui);
        EXPECT_LE(ui, 50.0);
    }
    fs::remove_all(dir);
}
#endif  // NORVIK_BENCH_BINARY

// The spot setup card as a person sees it: the card at rest, the street blocks after a
// scroll, and a typed bet-size list with an empty gap, its danger frame and hover text.
TEST(Window, TheSpotSetupCardItsStreetBlocksAndABadBetSizeList) {
    Program p("setup", {}, {"--renderer", "gl"});
    ASSERT_TRUE(p.wait_frames(3)) << p.err();
    std::this_thread::sleep_for(500ms);
    unsigned long w = p.window();
    ASSERT_NE(w, 0u);
    std::string ws = std::to_string(w);
    const fs::path probe = p.probe_path();
    ASSERT_TRUE(pointer_to(w, probe, "Pot", false));
    auto card = capture_window(w);
    ASSERT_TRUE(card);
    save_png(*card, "setup-card-dark.png");
    // A profile that first launch installed, picked from the library: its sizes fill the blocks.
    ASSERT_TRUE(pointer_to(w, probe, "profile picker", true));
    ASSERT_TRUE(pointer_to(w, probe, "profile small-ball-25.json", true)) << text_of(probe).substr(0, 3000);
    bool picked = false;
    for (int i = 0; i < 60 && !picked; ++i, std::this_thread::sleep_for(50ms))
        picked = probe_rect(text_of(probe), "SIZING small-ball-25").has_value();
    EXPECT_TRUE(picked) << "the top bar's SIZING chip names the picked profile";
    // The street blocks, open as on first display, once the card is scrolled down.
    ASSERT_TRUE(pointer_to(w, probe, "Flop block", false));
    run("xdotool click --repeat 6 --delay 40 5");
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(pointer_to(w, probe, "Tree options block", false));
    auto blocks = capture_window(w);
    ASSERT_TRUE(blocks);
    save_png(*blocks, "street-blocks-dark.png");
    std::string d = text_of(probe);
    for (const char* l : {"Flop Bet OOP", "River Raise IP", "Turn donk", "Max raises", "All-in at", "Last raise = all-in"})
        EXPECT_TRUE(probe_rect(d, l)) << l;
    // "33 / 75" typed: the slash is dropped and the blanks become commas, leaving a gap.
    bool flagged = false;
    for (int attempt = 0; attempt < 3 && !flagged; ++attempt) {
        ASSERT_TRUE(pointer_to(w, probe, "Turn Bet OOP", true));
        // Key by key with a delay: a chord pressed and released within one frame is lost.
        run("xdotool key --delay 60 --window " + ws + " End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace");
        run("xdotool type --delay 60 --window " + ws + " '33 / 75'");
        std::this_thread::sleep_for(300ms);
        flagged = text_of(probe).find("Some entries can't be read and will be ignored (decimals, 0, empty gaps).\\nSolves: "
                                      "33%, 75%\\n") != std::string::npos;
    }
    ASSERT_TRUE(flagged) << text_of(probe).substr(0, 3000);
    run("xdotool key --window " + ws + " Return");
    ASSERT_TRUE(pointer_to(w, probe, "Turn Bet OOP", false));
    std::this_thread::sleep_for(1200ms);  // the toolkit's hover delay
    auto bad = capture_window(w);
    ASSERT_TRUE(bad);
    save_png(*bad, "bet-size-error-dark.png");
    d = text_of(probe);
    EXPECT_NE(d.find("Some entries can't be read and will be ignored (decimals, 0, empty gaps).\\nSolves: 33%, 75%"),
              std::string::npos);
    // The danger frame: the field box's top edge, 2 px above the editor (the tooltip sits
    // to the right of the pointer, so look near the editor's left end).
    auto r = probe_rect(d, "Turn Bet OOP");
    ASSERT_TRUE(r);
    int x = int((*r)[0]) + 6, reddest = 0;
    for (int y = int((*r)[1]) - 5; y <= int((*r)[1]) + 1; ++y) {
        auto c = bad->at(x, y);
        reddest = std::max(reddest, c[0] - c[1]);
    }
    EXPECT_GT(reddest, 60) << "no danger-coloured frame beside the field";
}

#ifdef NORVIK_BENCH_BINARY
namespace {

// "1.5s", "250ms", "12µs", "80ns" in seconds.
double elapsed_seconds(const std::string& number, const std::string& unit) {
    double v = std::stod(number);
    return unit == "s" ? v : unit == "ms" ? v / 1e3 : unit == "ns" ? v / 1e9 : v / 1e6;
}

// Iterations per second between the driver's checks at iterations `a` and `b`, from the
// window's log: the wall clock at each check less the time of the checks after `a`.
std::optional<double> window_rate(const std::string& log, uint32_t a, uint32_t b) {
    std::regex re("iter (\\d+) BR check: [^\\n]* took ([0-9.]+)(s|ms|µs|ns)\\n[^\\n]*wall-clock so far: (\\d+)m ([0-9.]+)s");
    std::map<uint32_t, std::pair<double, double>> at;  // iteration → (wall, check)
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
        const auto& m = *it;
        at[uint32_t(std::stoul(m[1]))] = {std::stod(m[4]) * 60 + std::stod(m[5]), elapsed_seconds(m[2], m[3])};
    }
    if (!at.count(a) || !at.count(b)) return std::nullopt;
    double checks = 0;
    for (const auto& [i, v] : at)
        if (i > a && i <= b) checks += v.second;
    return double(b - a) / (at[b].first - at[a].first - checks);
}

std::optional<double> bench_rate(const std::string& out, uint32_t a, uint32_t b) {
    std::map<uint32_t, double> at;
    std::regex re("iter=(\\d+) elapsed_s=([0-9.]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
        at[uint32_t(std::stoul((*it)[1]))] = std::stod((*it)[2]);
    if (!at.count(a) || !at.count(b)) return std::nullopt;
    return double(b - a) / (at[b] - at[a]);
}

}  // namespace

// The benchmark's built-in spot set up and solved from the window as a person does it
// (ranges from the library menu, the sizes from a profile in the picker, pot and stack
// typed, the flop picked), in paired runs with norvik-bench on the same cores; prints the
// ratio of iterations per second and the UI thread's frame times while solving. A
// measurement, not a check: it runs only with NORVIK_UI_SPEED_FIGURE=1.
TEST(Window, TheBenchmarkSpotSolvedFromTheWindowKeepsTheBenchmarksPace) {
    if (!std::getenv("NORVIK_UI_SPEED_FIGURE")) GTEST_SKIP() << "set NORVIK_UI_SPEED_FIGURE=1 to measure";
    const int cores = 4, pairs = 5;
    fs::path lib = fs::temp_directory_path() / ("norvik-window-speed-lib-" + std::to_string(getpid()));
    fs::remove_all(lib);
    fs::create_directories(lib / "ranges");
    fs::create_directories(lib / "profiles");
    ASSERT_TRUE(norvik::write_file_atomic(
                    lib / "ranges" / "bench_oop.txt",
                    "22:50, 33:50, 44:50, 55:50, 66:50, 77:50, 88:50, 99:50, TT:25, JJ:25, A2s, A3s, A4s, A5s, A6s, A7s, "
                    "A8s, A9s, ATs:50, AJs:50, K5s+, Q8s+, J8s+, T8s+, 97s+, 86s+, 75s+, 64s+, 54s, A9o, ATo, AJo, KTo+, "
                    "QTo+, JTo")
                    .ok());
    ASSERT_TRUE(norvik::write_file_atomic(lib / "ranges" / "bench_ip.txt",
                                          "22+, A2s+, K6s+, Q8s+, J8s+, T8s+, 98s, 87s, 76s, 65s, A8o+, A5o, KTo+, QTo+, JTo")
                    .ok());
    ASSERT_TRUE(norvik::write_file_atomic(
                    lib / "profiles" / "bench.json",
                    R"({"name": "bench", "flop_bets": ["33,75", "33,75"], "turn_bets": ["33,75", "33,75"],
                        "river_bets": ["33,75", "33,75"], "raise_pct": 60, "flop_raises": ["60", "60"],
                        "turn_raises": ["60", "60"], "river_raises": ["60", "60"], "turn_donks": "", "river_donks": "",
                        "max_raises_per_street": 1, "last_raise_is_all_in": true, "auto_all_in_threshold": 75})")
                    .ok());
    const std::string config = "{\"ranges_folder\": \"" + (lib / "ranges").string() + "\", \"profiles_folder\": \"" +
                               (lib / "profiles").string() + "\", \"solver_cores\": " + std::to_string(cores) +
                               ", \"cores_migrated_to_logical\": true}";
    std::vector<double> ratios;
    for (int pair = 0; pair < pairs; ++pair) {
        std::string out = run(std::string(NORVIK_BENCH_BINARY) + " --threads " + std::to_string(cores) +
                              " --iters 150 --check-every 50 --target 0 2>&1");
        auto bench = bench_rate(out, 50, 150);
        ASSERT_TRUE(bench) << out;
        Program p("speed", {"LP_NUM_THREADS=1", "NORVIK_FRAME_LOG=1"}, {"--renderer", "gl"}, config);
        ASSERT_TRUE(p.wait_frames(3)) << p.err();
        std::this_thread::sleep_for(500ms);
        unsigned long w = p.window();
        ASSERT_NE(w, 0u);
        std::string ws = std::to_string(w);
        const fs::path probe = p.probe_path();
        auto type_into = [&](const char* label, const char* text) {
            ASSERT_TRUE(pointer_to(w, probe, label, true)) << label;
            // Key by key with a delay: a chord pressed and released within one frame is lost.
            run("xdotool key --delay 60 --window " + ws + " End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace");
            run(std::string("xdotool type --delay 60 --window ") + ws + " '" + text + "'");
            run("xdotool key --window " + ws + " Return");
            std::this_thread::sleep_for(300ms);
        };
        ASSERT_TRUE(pointer_to(w, probe, "OOP ▼", true));
        ASSERT_TRUE(pointer_to(w, probe, "bench_oop.txt", true));
        ASSERT_TRUE(pointer_to(w, probe, "IP ▼", true));
        ASSERT_TRUE(pointer_to(w, probe, "bench_ip.txt", true));
        ASSERT_TRUE(pointer_to(w, probe, "profile picker", true));
        ASSERT_TRUE(pointer_to(w, probe, "profile bench.json", true));
        type_into("Pot", "5.5");
        type_into("Stack", "97.5");
        type_into("Iters", "150");
        type_into("Target", "0.05");
        ASSERT_TRUE(pointer_to(w, probe, "Edit", true));
        for (const char* c : {"Qh", "8c", "3c"}) ASSERT_TRUE(pointer_to(w, probe, c, true)) << c;
        ASSERT_TRUE(pointer_to(w, probe, "Done", true));
        std::string d = text_of(probe);
        ASSERT_NE(d.find("\"hover\": \"— / 150\""), std::string::npos) << d.substr(d.find("footer"), 400);
        ASSERT_TRUE(pointer_to(w, probe, "▶  Run Solve", true));
        auto t0 = std::chrono::steady_clock::now();
        bool solved = false;
        while (!solved && std::chrono::steady_clock::now() - t0 < 600s) {
            solved = text_of(probe).find("\"label\": \"footer: Solved\"") != std::string::npos;
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(solved) << p.log() << p.err();
        std::this_thread::sleep_for(300ms);
        const std::string log = p.log(), err = p.err();
        auto window = window_rate(err, 50, 150);
        ASSERT_TRUE(window) << err;
        // The window solved the benchmark's spot: its pot, stack and flop reached the driver.
        EXPECT_NE(err.find("starting_pot=550 effective_stack=9750 max_iter=150"), std::string::npos) << err.substr(0, 3000);
        // The same tree: its node count in both.
        std::smatch tn, wn;
        ASSERT_TRUE(std::regex_search(out, tn, std::regex("tree_nodes=(\\d+)"))) << out;
        ASSERT_TRUE(std::regex_search(err, wn, std::regex("\\[tree-build\\] iso=\\w+ -> (\\d+) nodes"))) << err;
        EXPECT_EQ(tn[1].str(), wn[1].str());
        // Frame times while the solve ran: the per-second "[frame]" lines and the probe's worst.
        double worst_cpu = 0, worst_wall = 0;
        size_t seconds = 0, frames = 0;
        std::regex fre("\\[frame\\] (\\d+) frames · worst cpu ([0-9.]+) ms · worst wall ([0-9.]+) ms");
        for (std::sregex_iterator it(log.begin(), log.end(), fre), end; it != end; ++it) {
            ++seconds, frames += std::stoul((*it)[1]);
            worst_cpu = std::max(worst_cpu, std::stod((*it)[2]));
            worst_wall = std::max(worst_wall, std::stod((*it)[3]));
        }
        std::smatch m;
        std::string dump = text_of(probe);
        double ui_max = std::regex_search(dump, m, std::regex("\"ui_ms_max\": ([0-9.e+-]+)")) ? std::stod(m[1]) : -1;
        std::printf("pair %d: bench %.3f it/s, window %.3f it/s, ratio %.3f; frames: %zu logged seconds, %.1f frames/s, "
                    "worst cpu %.1f ms, worst wall %.1f ms, probe worst UI frame %.1f ms\n",
                    pair + 1, *bench, *window, *window / *bench, seconds, seconds ? double(frames) / double(seconds) : 0.0,
                    worst_cpu, worst_wall, ui_max);
        ratios.push_back(*window / *bench);
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                            : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    std::printf("window / bench iterations per second, median of %d pairs: %.3f (range %.3f–%.3f)\n", pairs, median,
                ratios.front(), ratios.back());
    EXPECT_GE(median, 0.9);
    fs::remove_all(lib);
}
#endif  // NORVIK_BENCH_BINARY
