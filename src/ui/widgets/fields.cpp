/*
 * Runs single-line text and number editors inside boxes painted by hand. A numeric field takes its
 * text from a pending edit buffer or else formats the stored value, runs the ImGui editor on it,
 * and passes the result with this frame's focus to numeric_edit_step, which stores, clamps or
 * drops it. The buffers sit in one map shared by all numeric fields and keyed by ImGui ID; an
 * entry is erased once its field is drawn without focus. Boxed fields paint first, then place the
 * editor on top, and reserve the box's space last.
 */
#include "src/ui/widgets/fields.h"

#include "src/ui/probe.h"
#include "src/ui/widgets/format.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace norvik::ui {

namespace {

// The result is a view into the caller's text, so it must not outlive it. The uint8_t casts matter
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(uint8_t(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(uint8_t(s.back()))) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string o(s);
    for (char& c : o) c = char(std::tolower(uint8_t(c)));
    return o;
}

// Edit buffers by widget id: the toolkit's per-widget memory holds no strings.
std::map<ImGuiID, std::optional<std::string>>& buffers() {
    // Map nodes stay put when other keys are inserted, so a field can hold a reference to its
    // entry while the editor runs.
    static std::map<ImGuiID, std::optional<std::string>> b;
    return b;
}

}  // namespace

// "1.5e3" gives 1500 and ".5" gives 0.5, while "", ".", "1e" and "--5" are refused. The grammar is
// checked by hand because strtod alone would also accept "nan", hex numbers and trailing text.
std::optional<double> parse_decimal(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    std::string_view body = t;
    bool neg = false;
    // One sign is taken off here and put back at the end, so the scan below sees only unsigned
    // text and a second sign fails it.
    if (body.front() == '+' || body.front() == '-') neg = body.front() == '-', body.remove_prefix(1);
    std::string l = lower(body);
    if (l == "inf" || l == "infinity") return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // Digits, an optional fraction and exponent; nothing else (no "nan", no hex).
    size_t i = 0, digits = 0;
    while (i < body.size() && std::isdigit(uint8_t(body[i]))) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(uint8_t(body[i]))) ++i, ++digits;
    }
    // Digits are counted on both sides of the point, so "5." and ".5" pass but a lone "." does
    // not.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t e = 0;
        while (i < body.size() && std::isdigit(uint8_t(body[i]))) ++i, ++e;
        if (e == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    std::string s(body);
    double v = std::strtod(s.c_str(), nullptr);  // overflow gives infinity, clamped by the callers
    if (std::isnan(v)) return std::nullopt;
    return neg ? -v : v;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
    std::string_view t = trim(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (!std::isdigit(uint8_t(c))) return std::nullopt;
    // The limit is tested after every digit, so `v` is at most 4294967295 before it is multiplied
    // and the 64-bit sum cannot wrap, however long the text is.
    uint64_t v = 0;
    for (char c : t) {
        v = v * 10 + uint64_t(c - '0');
        if (v > 4294967295ull) return std::nullopt;
    }
    return uint32_t(v);
}

// 2.5 with two decimals gives "2.50". A negative count is treated as 0, and NaN or infinity shows
// as "0".
std::string format_decimals(double v, int decimals) {
    if (!std::isfinite(v)) return "0";
    return fmt::format("{:.{}f}", v, std::max(decimals, 0));
}

double drag_value_i32_accessor(int32_t& v, std::optional<double> x) {
    // NaN is tested first and the range clamped before the cast, because converting an
    // out-of-range double to an integer is undefined. Fractions are cut towards zero: -1.9 is
    // stored as -1.
    if (x) v = std::isnan(*x) ? 0 : int32_t(std::trunc(std::clamp(*x, -2147483648.0, 2147483647.0)));
    return double(v);
}
double drag_value_f32_accessor(float& v, std::optional<double> x) {
    if (x) v = float(*x);
    return double(v);
}
double drag_value_u32_accessor(uint32_t& v, std::optional<double> x) {
    // Same order as the signed version, but anything below zero is stored as 0.
    if (x) v = std::isnan(*x) ? 0 : uint32_t(std::trunc(std::clamp(*x, 0.0, 4294967295.0)));
    return double(v);
}

// A big blind is 100 chips here, so 250 chips show as "2.50" or "250".
std::string amount_drag_formatter(bool in_bb, double v) {
    if (!std::isfinite(v)) v = 0;
    return in_bb ? fmt::format("{:.2f}", v / 100.0) : fmt::format("{:.0f}", v);
}

std::optional<double> amount_drag_parser(bool in_bb, std::string_view text) {
    auto v = parse_decimal(text);
    if (!v) return std::nullopt;
    return in_bb ? *v * 100.0 : *v;
}

// The shared minimum gives wide boxes with shorter labels the same cell width, so their dividers
// line up when the boxes are stacked.
float field_label_column(std::string_view label, float box_width) {
    float w = text_width(upper_case(label), Family::Semibold, 11.5f);
    if (box_width >= 170) w = std::max(w, text_width("RIVER DONK", Family::Semibold, 11.5f));
    return w;
}

FieldRect labeled_field_box(FieldRect box, std::string_view label, bool in_error) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (in_error)
        dl->AddRect(box.min, box.max, tri({232, 119, 140}, {165, 46, 69}).get().u32(), 6, 0, 1.5f);
    dl->AddRectFilled(box.min, box.max, palette::field_bg().u32(), 6);
    if (in_error)
        dl->AddRect(box.min, box.max, tri({232, 119, 140}, {165, 46, 69}).get().u32(), 6, 0, 1.5f);
    else
        dl->AddRect(box.min, box.max, palette::border().u32(), 6);
    float col = field_label_column(label, box.max.x - box.min.x);
    // The label cell is the label column plus 20, which leaves 10 on each side of the widest
    // label. For a box at x 0 with a column of 60 the divider falls at about 80 and the returned
    // text area starts at 88.5.
    float s = box.min.x + col + 20;
    dl->AddRectFilled(ImVec2(box.min.x + 0.5f, box.min.y + 0.5f), ImVec2(s - 0.5f, box.max.y - 0.5f),
                      tri({29, 33, 40}, {242, 242, 242}, {22, 38, 181}).get().u32(), 6, ImDrawFlags_RoundCornersLeft);
    dl->AddLine(ImVec2(s - 0.5f, box.min.y), ImVec2(s - 0.5f, box.max.y), palette::divider().u32());
    if (!label.empty())
        paint_text(dl, ImVec2((box.min.x + s) / 2, (box.min.y + box.max.y) / 2), ImVec2(0.5f, 0.5f), upper_case(label),
                   Family::Semibold, 11.5f, palette::text_muted());
    // The returned rectangle is where the editor goes; it is inset by 2 at top and bottom, so a
    // box 34 high leaves 30.
    return {ImVec2(s + 8.5f, box.min.y + 2), ImVec2(box.max.x - 9, box.max.y - 2)};
}

namespace {
// Paints the box at the cursor without allocating; the typed fields allocate it after their
// editor, so the row continues beside the field.
FieldRect paint_field_box(std::string_view label, const std::optional<std::string>& suffix, float w, FieldRect& box) {
    ImVec2 p = ImGui::GetCursorScreenPos();
    box = {p, ImVec2(p.x + w, p.y + 34)};
    FieldRect text;
    if (!label.empty()) {
        text = labeled_field_box(box, label, false);
    } else {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(box.min, box.max, palette::field_bg().u32(), 6);
        dl->AddRect(box.min, box.max, palette::border().u32(), 6);
        text = {ImVec2(box.min.x + 9, box.min.y + 2), ImVec2(box.max.x - 9, box.max.y - 2)};
    }
    // The suffix is right-aligned in the text area, which then shrinks by its width plus 6 so that
    // typed text cannot run under it. An empty suffix still takes the 6, but no suffix takes
    // nothing.
    if (suffix) {
        float sw = suffix->empty() ? 0 : text_width(*suffix, Family::Mono, 12);
        if (!suffix->empty())
            paint_text(ImGui::GetWindowDrawList(), ImVec2(text.max.x, (text.min.y + text.max.y) / 2), ImVec2(1, 0.5f),
                       *suffix, Family::Mono, 12, palette::text_dim());
        text.max.x -= sw + 6;
    }
    return text;
}

// Goes back to the box's corner and makes the whole box the last item, so a following SameLine
// continues beside the box and not beside the editor inside it.
void allocate_box(const FieldRect& box) {
    ImGui::SetCursorScreenPos(box.min);
    ImGui::Dummy(ImVec2(std::max(box.max.x - box.min.x, 1.0f), 34));
}
}  // namespace

FieldRect field_label(std::string_view label, const std::optional<std::string>& suffix, float width) {
    FieldRect box;
    FieldRect text = paint_field_box(label, suffix, guard_size(width), box);
    allocate_box(box);
    return text;
}

// The pushes here must match the destructor's counts: six colours, two style variables and one
// font. A push added on one side only would unbalance ImGui's stacks.
FramelessEditorStyle::FramelessEditorStyle(FieldRect area, float min_pad_y) {
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, palette::accent_soft().vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, palette::text().vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImFont* f = font_of(Family::Mono, 14.5f);
    ImGui::PushFont(f);
    float h = area.max.y - area.min.y, fh = f->FontSize * ImGui::GetIO().FontGlobalScale;
    // A frame is as high as its font plus twice this padding, so the editor fills the area: 30
    // high with a 14.5 font gives 7.75 above and below.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, std::max((h - fh) / 2, min_pad_y)));
    ImGui::SetNextItemWidth(std::max(area.max.x - area.min.x, 1.0f));
}

FramelessEditorStyle::~FramelessEditorStyle() {
    ImGui::PopFont();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(6);
}

// Reads ImGui's last-item state, so it must be called before another item is submitted. For an
// editor, `clicked` means that the text changed this frame, and `held` means that it is active.
Response last_item_response(bool changed) {
    Response r;
    r.clicked = changed;
    r.held = ImGui::IsItemActive();
    r.hovered = ImGui::IsItemHovered();
    r.enabled = !items_disabled();
    r.min = ImGui::GetItemRectMin(), r.max = ImGui::GetItemRectMax();
    r.id = ImGui::GetItemID();
    return r;
}

// Draws the editor at `area` and then puts the cursor back, so it takes no room in the caller's
// layout; callers reserve the space themselves.
Response frameless_editor(std::string_view id, std::string& text, std::string_view hint, FieldRect area) {
    ImVec2 saved = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(area.min);
    Response r;
    {
        FramelessEditorStyle style(area, 0);
        std::string idl = fmt::format("##{}", id);
        char buf[512];
        // At most 511 bytes are copied, which leaves room for the terminator.
        size_t n = std::min(text.size(), sizeof buf - 1);
        std::copy_n(text.data(), n, buf);
        buf[n] = 0;
        bool changed = hint.empty() ? ImGui::InputText(idl.c_str(), buf, sizeof buf)
                                    : ImGui::InputTextWithHint(idl.c_str(), std::string(hint).c_str(), buf, sizeof buf);
        r = last_item_response(changed);
        text = buf;
    }
    probe_last_item(id);
    ImGui::SetCursorScreenPos(saved);
    return r;
}

Response labeled_text_field(std::string_view label, std::string& text, std::string_view hint, float width) {
    static const std::optional<std::string> no_suffix;
    FieldRect box;
    FieldRect area = paint_field_box(label, no_suffix, guard_size(width), box);
    // The response is taken before the box is reserved, so its rectangle and ID are the editor's,
    // not the box's.
    Response r = frameless_editor(label, text, hint, area);
    allocate_box(box);
    return r;
}

namespace {
// With a range of 0 to 100, typing "250" stores 2, then 25; 250 is out of range, so the value
// stays 25 while the text remains as typed. When focus leaves, the buffer is parsed again and
// clamped to 100.
template <typename T, typename Parse, typename Format>
Response numeric_field(std::string_view label, const std::optional<std::string>& suffix, T& value, T min, T max,
                       float width, Parse parse, Format format) {
    ImGuiID id = ImGui::GetID(std::string(label).c_str());
    auto& all = buffers();
    // The lookup inserts an empty entry for an idle field, which the erase below removes. The key
    // comes from the label and the current ID scope, so fields within one scope need different
    // labels to keep their buffers apart.
    std::optional<std::string>& buffer = all[id];
    std::string text = buffer ? *buffer : format(value);
    FieldRect box;
    FieldRect area = paint_field_box(label, suffix, guard_size(width), box);
    Response r = frameless_editor(label, text, {}, area);
    allocate_box(box);
    // Must follow the editor, since both the focus and the text come from this frame's run of it.
    numeric_edit_step(r.held, text, buffer, value, min, max, parse);
    if (!buffer) all.erase(id);
    return r;
}
}  // namespace

Response labeled_f32_field(std::string_view label, const std::optional<std::string>& suffix, float& value, float min,
                           float max, int decimals, float width) {
    // A "%" typed after the number is the field's own unit ("0.5%%" reads as 0.5).
    auto parse = [](std::string_view t) {
        while (!t.empty() && (t.back() == '%' || std::isspace(uint8_t(t.back())))) t.remove_suffix(1);
        return parse_decimal(t);
    };
    return numeric_field(label, suffix, value, min, max, width, parse, [&](float v) { return format_decimals(v, decimals); });
}

Response labeled_u32_field(std::string_view label, uint32_t& value, uint32_t min, uint32_t max, float width) {
    // A double holds every 32-bit unsigned value exactly, so going through the shared numeric step
    // loses nothing.
    auto parse = [](std::string_view t) -> std::optional<double> {
        if (auto v = parse_u32(t)) return double(*v);
        return std::nullopt;
    };
    static const std::optional<std::string> no_suffix;
    return numeric_field(label, no_suffix, value, min, max, width, parse, [](uint32_t v) { return fmt::format("{}", v); });
}

// Works like numeric_field but paints and reserves no box, since the caller supplies the area. The
// limits are in chips whatever the display unit: "0.001" big blinds reads as 0.1 chip, which is
// not stored while typing and becomes 1 when focus leaves.
Response chip_amount_field(std::string_view id, int32_t& amount, bool in_bb, FieldRect area) {
    ImGuiID gid = ImGui::GetID(std::string(id).c_str());
    auto& all = buffers();
    std::optional<std::string>& buffer = all[gid];
    std::string text = buffer ? *buffer : amount_drag_formatter(in_bb, double(amount));
    Response r = frameless_editor(id, text, {}, area);
    auto parse = [in_bb](std::string_view t) { return amount_drag_parser(in_bb, t); };
    numeric_edit_step(r.held, text, buffer, amount, int32_t(1), int32_t(10'000'000), parse);
    if (!buffer) all.erase(gid);
    return r;
}

Response number_field(std::string_view id, const NumberAccess& access, double min, double max,
                      const std::function<std::string(double)>& format,
                      const std::function<std::optional<double>(std::string_view)>& parse, FieldRect area) {
    ImGuiID gid = ImGui::GetID(std::string(id).c_str());
    auto& all = buffers();
    std::optional<std::string>& buffer = all[gid];
    const double held = access(std::nullopt);
    std::string text = buffer ? *buffer : format(held);
    Response r = frameless_editor(id, text, {}, area);
    // The step edits a local copy, and `access` is asked to store only when that copy differs from
    // what was read, so frames without a change write nothing.
    double v = held;
    numeric_edit_step(r.held, text, buffer, v, min, max, parse);
    if (v != held) access(v);
    if (!buffer) all.erase(gid);
    return r;
}

}  // namespace norvik::ui
