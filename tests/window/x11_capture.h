// Reads a window's pixels back from the X server, as a person would see them, and writes
// them as PNG. For the screenshot tests under Xvfb.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvik::testing {

// Rows run top to bottom with no padding, so rgb holds exactly width * height * 3 bytes.
struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes per pixel
    // Coordinates are not range-checked, so x and y must lie inside the shot. With width 10, at(3,
    // 2) reads from byte (2 * 10 + 3) * 3 = 69.
    std::array<int, 3> at(int x, int y) const {
        const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
        return {p[0], p[1], p[2]};
    }
    bool operator==(const Shot&) const = default;
};

// Opens its own connection on each call, which works because window ids are valid across the whole
// server. The window must be viewable, or XGetImage raises a BadMatch error.
inline std::optional<Shot> capture_window(unsigned long id) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, Window(id), &a)) {
        XCloseDisplay(d);
        return std::nullopt;
    }
    XImage* img = XGetImage(d, Window(id), 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) {
        XCloseDisplay(d);
        return std::nullopt;
    }
    Shot s;
    s.width = a.width;
    s.height = a.height;
    s.rgb.resize(size_t(a.width) * size_t(a.height) * 3);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long px = XGetPixel(img, x, y);
            uint8_t* p = &s.rgb[(size_t(y) * size_t(a.width) + size_t(x)) * 3];
            // With masks 0xff0000, 0xff00 and 0xff, a pixel of 0x336699 is stored as 0x33, 0x66,
            // 0x99.
            p[0] = uint8_t((px & img->red_mask) >> 16);
            p[1] = uint8_t((px & img->green_mask) >> 8);
            p[2] = uint8_t(px & img->blue_mask);
        }
    // Frees the pixel data along with the image; s already holds its own copy.
    XDestroyImage(img);
    XCloseDisplay(d);
    return s;
}

// The window's minimum size from its normal hints, and the first icon's size.
struct WindowFacts {
    // Minimum and icon sizes stay 0 when the window doesn't supply them.
    int width = 0, height = 0, min_width = 0, min_height = 0, icon_width = 0, icon_height = 0;
    std::string title;
};
inline std::optional<WindowFacts> window_facts(unsigned long id) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    WindowFacts f;
    XWindowAttributes a;
    XGetWindowAttributes(d, Window(id), &a);
    f.width = a.width;
    f.height = a.height;
    XSizeHints hints;
    long supplied = 0;
    if (XGetWMNormalHints(d, Window(id), &hints, &supplied) && (hints.flags & PMinSize))
        f.min_width = hints.min_width, f.min_height = hints.min_height;
    // True means look up only, so the atom is 0 if no client has ever interned the name.
    Atom icon = XInternAtom(d, "_NET_WM_ICON", True), type;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads just the first two 32-bit items, the width and height that precede the icon's pixels.
    if (icon && XGetWindowProperty(d, Window(id), icon, 0, 2, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                    Success && data && n == 2) {
        // Xlib returns format 32 items as longs, even where long is 64 bits.
        auto* v = reinterpret_cast<long*>(data);
        f.icon_width = int(v[0]);
        f.icon_height = int(v[1]);
    }
    if (data) XFree(data);
    Atom name = XInternAtom(d, "_NET_WM_NAME", True), utf8 = XInternAtom(d, "UTF8_STRING", True);
    // Cleared so that the second XFree can't free the icon data again when the name lookup is
    // skipped.
    data = nullptr;
    // The length is in 4-byte units, so the title is cut at 1024 bytes.
    if (name && XGetWindowProperty(d, Window(id), name, 0, 256, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data)
        f.title.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    XCloseDisplay(d);
    return f;
}

}  // namespace norvik::testing

// Xlib's macros would clash with the test framework and the project's own names.
#undef None
#undef Bool
#undef Status
#undef Always
