/*
 * Checks which backend calls a Painter makes, and in what order, by running frames against a
 * recording fake. A frame brings its texture changes as sets and frees. When it is paused or gets
 * no surface, the changes stay queued in the painter, and the next frame that draws applies the
 * backlog oldest first. Sets go to the backend before the geometry and the pass, frees only after
 * the pass. The last test covers the texture manager, which collects such changes and hands them
 * over.
 */
#include "src/app/painter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace norvik::ui;

namespace {
// Records what the painter asked for, in order.
struct FakeBackend : PaintBackend {
    std::vector<std::string> log;
    bool surface_ok = true;
    bool has_state = true;
    bool ready(int) override { return has_state; }
    bool acquire(int, double& wait) override {
        // Adds to the caller's total instead of replacing it, as the parameter is a running sum
        // passed by reference.
        wait += 0.001;
        log.push_back(surface_ok ? "acquire" : "acquire-failed");
        return surface_ok;
    }
    void apply_set(const TextureSet& s) override {
        log.push_back("set " + std::to_string(s.id) + (s.pos ? " region" : " whole"));
    }
    bool upload_geometry(const ImDrawData*) override {
        log.push_back("upload");
        return false;  // a refused staging area: the frame still draws and presents
    }
    void record_pass(const ImDrawData*, const float*) override { log.push_back("pass"); }
    void release(TextureId id) override { log.push_back("free " + std::to_string(id)); }
    double submit_and_present(bool want, std::vector<uint8_t>* shot) override {
        // A picture is filled in only when it was both asked for and given a buffer, so a
        // screenshot in the result means the request came all the way through.
        if (want && shot) shot->assign(4, 7);
        log.push_back("present");
        return 0.002;
    }
};

// A 1x1 change with four bytes of pixels. Having no position makes it a whole upload, while
// region() places it at 0, 0.
TextureSet whole(TextureId id) { return {id, std::nullopt, 1, 1, std::make_shared<const std::vector<uint8_t>>(4, 0)}; }
TextureSet region(TextureId id) { return {id, std::array<int, 2>{0, 0}, 1, 1, std::make_shared<const std::vector<uint8_t>>(4, 0)}; }
const float kClear[4] = {0, 0, 0, 1};
}  // namespace

TEST(Painter, PausedFramesKeepTheirChangesForTheFrameThatDraws) {
    FakeBackend b;
    Painter p;
    auto r = p.paint_frame_with_deferral(b, 0, true, kClear, nullptr, {{whole(1)}, {}}, true);
    EXPECT_FALSE(r.painted || r.screenshot);
    p.paint_frame_with_deferral(b, 0, true, kClear, nullptr, {{region(1)}, {5}}, false);
    EXPECT_TRUE(b.log.empty());  // nothing acquired, uploaded or presented while paused
    // Both sets concern texture 1, and the region changes pixels of the whole upload, so the queue
    // must keep their order of arrival.
    EXPECT_EQ(p.pending_sets().size(), 2u);
    r = p.paint_frame_with_deferral(b, 0, false, kClear, nullptr, {{whole(2)}, {6}}, true);
    EXPECT_TRUE(r.painted);
    ASSERT_TRUE(r.screenshot);
    // Free 5 comes from the second paused frame and free 6 from this one. Both wait until the pass
    // is recorded.
    EXPECT_EQ(b.log, (std::vector<std::string>{"acquire", "set 1 whole", "set 1 region", "set 2 whole", "upload", "pass",
                                               "free 5", "free 6", "present"}));
    EXPECT_TRUE(p.pending_sets().empty() && p.pending_frees().empty());
}

TEST(Painter, LostSurfaceFramesAccumulateAndEarlyExitsKeepNothing) {
    FakeBackend b;
    Painter p;
    b.surface_ok = false;
    for (TextureId id : {1, 2, 3}) {
        auto r = p.paint_frame_with_deferral(b, 0, false, kClear, nullptr, {{whole(id)}, {}}, true);
        EXPECT_FALSE(r.screenshot.has_value());
    }
    b.has_state = false;  // no graphics state: this frame's own change is dropped
    p.paint_frame_with_deferral(b, 0, false, kClear, nullptr, {{whole(9)}, {}}, false);
    EXPECT_EQ(p.pending_sets().size(), 3u);
    b.has_state = true;
    b.surface_ok = true;
    // Drops the acquire-failed entries, so the comparison below sees one frame only.
    b.log.clear();
    // This frame brings no change of its own, yet it must still apply the backlog.
    p.paint_frame_with_deferral(b, 0, false, kClear, nullptr, {}, false);
    EXPECT_EQ(b.log, (std::vector<std::string>{"acquire", "set 1 whole", "set 2 whole", "set 3 whole", "upload", "pass",
                                               "present"}));
}

TEST(Painter, TextureManagerHandsOverEachChangeOnce) {
    TextureManager m;
    m.set_image(kFontTexture, 2, 2, std::make_shared<const std::vector<uint8_t>>(16, 1));
    TextureId id = m.new_id();
    // An id freed without ever getting an image adds a free but no set, so the single set counted
    // below is the font's.
    m.free(id);
    auto d = m.take_delta();
    EXPECT_EQ(d.set.size(), 1u);
    EXPECT_EQ(d.free, std::vector<TextureId>{id});
    EXPECT_TRUE(m.take_delta().empty());
}
