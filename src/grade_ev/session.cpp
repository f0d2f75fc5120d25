/*
 * Turns a session document into pricing work and puts the results back into it. The parsed tree is
 * searched for graded decisions, which are grouped by solution path; after pricing, EVs or error
 * texts go under each decision's grade, the totals go at the top level, and the tree is printed as
 * indented JSON. A decision's index in its array ties these steps together, so the array must not
 * be reordered or resized in between. Decisions that do not qualify for pricing are skipped
 * without an error.
 */
#include "src/grade_ev/session.h"

#include "common/json.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace norvik {

namespace {

using Json = nlohmann::json;

// Offset of the first bracket that opens level kMaxSessionDepth, outside strings.
std::optional<size_t> too_deep_at(std::string_view text) {
    // Counts brackets without parsing, so it gives an answer for malformed text too.
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // An escaped character cannot end the string, so a bracket after \" still counts as
            // text.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 3, "[[[" returns offset 2, the bracket that reaches the limit.
            if (++depth >= kMaxSessionDepth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket at depth 0 is ignored, as the unsigned count would wrap; the
            // parser reports it.
            --depth;
        }
    }
    return std::nullopt;
}

std::string without_exception_tag(std::string_view what) {
    // "[Json.exception.parse_error.101] parse error at ..." → "parse error at ..."
    if (!what.empty() && what.front() == '[') {
        size_t close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

std::string double_text(double v) {
    char buf[64];
    // Gives the shortest text that reads back as the same double. The value must be finite, which
    // write_value checks first.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // Keeps a whole number a floating-point one when read again: 3 becomes "3.0", while "1e+20"
    // already shows its kind.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// The caller has already placed this value's own indent; `level` serves its children and closing
// bracket. It recurses once per nesting level, and on an error `out` holds partial text that must
// be discarded.
Status write_value(const Json& v, size_t level, std::string& out) {
    auto indent = [&](size_t n) { out.append(2 * n, ' '); };
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case Json::value_t::number_float: {
            double d = v.get<double>();
            // JSON has no notation for infinity or NaN.
            out += std::isfinite(d) ? double_text(d) : "null";
            break;
        }
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // Covers strings added after parsing as well, such as error texts.
            if (!norvik::json::valid_utf8(s)) return err_text("string is not valid UTF-8");
            out += norvik::json::quote(s);
            break;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += "[\n";
            bool first = true;
            for (const auto& e : v) {
                // The separator goes before every element but the first, so no comma trails the
                // last one.
                if (!first) out += ",\n";
                first = false;
                indent(level + 1);
                if (auto st = write_value(e, level + 1, out); !st.ok()) return st;
            }
            out += "\n";
            indent(level);
            out += "]";
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += "{\n";
            bool first = true;
            // This JSON type keeps its keys sorted, so the output follows key order and not the
            // order of the input.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ",\n";
                first = false;
                indent(level + 1);
                if (!norvik::json::valid_utf8(it.key())) return err_text("key is not valid UTF-8");
                out += norvik::json::quote(it.key());
                out += ": ";
                if (auto st = write_value(it.value(), level + 1, out); !st.ok()) return st;
            }
            out += "\n";
            indent(level);
            out += "}";
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: return err_text("value cannot be written as JSON");
    }
    return {};
}

// Null means a missing key or a parent that is not an object; a key holding JSON null still gives
// a pointer. The pointer refers into the document, so it lasts only while that value stays in
// place.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

Json cents_value(double v) {
    double r = round_cents(v);
    // A missing number is stored as null, which keeps the key present.
    return std::isfinite(r) ? Json(r) : Json(nullptr);
}

}  // namespace

Result<Json> parse_session_text(std::string_view text) {
    // Scanned before parsing so that the fault standing first in the text is the one reported. The
    // offset is 0-based and the parser's byte 1-based: a bracket at offset 9 is byte 10, and the
    // depth error wins from error byte 11 on.
    auto deep = too_deep_at(text);
    auto depth_error = [&] {
        auto pos = norvik::json::position_of(text, *deep);
        return err("recursion limit exceeded at line {} column {}", pos.line, pos.column);
    };
    try {
        // The last two arguments ask for exceptions on bad input and refuse comments.
        Json doc = Json::parse(text.begin(), text.end(), nullptr, true, false);
        // Well-formed text that nests too deep is refused too, since write_value recurses once per
        // level.
        if (deep) return depth_error();
        return doc;
    } catch (const Json::parse_error& e) {
        // The reader's byte is 1-based and points past the offending character.
        if (deep && *deep + 1 < e.byte) return depth_error();
        return err_text(without_exception_tag(e.what()));
    } catch (const Json::exception& e) {
        // Takes errors other than bad syntax, such as a number too large for a double.
        return err_text(without_exception_tag(e.what()));
    }
}

Result<std::string> write_session_text(const Json& doc) {
    std::string out;
    if (auto st = write_value(doc, 0, out); !st.ok()) return Error{st.error()};
    return out;
}

// Entries that are not strings are dropped and later ones move up: ["a", 1, "b"] gives "a", "b".
// Anything but an array gives an empty list.
std::vector<std::string> json_string_list(const Json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

Result<GradeGroups> collect_grade_items(const Json& root) {
    std::map<std::string, std::string> hands;
    if (const Json* hs = member(root, "hands"); hs && hs->is_array()) {
        for (const auto& h : *hs) {
            const std::string* id = string_member(h, "id");
            const Json* rep = member(h, "rep");
            const std::string* path = rep ? string_member(*rep, "nrx_path") : nullptr;
            // When an id occurs twice, the later hand with a path wins.
            if (id && path) hands[*id] = *path;
        }
    }
    const Json* decisions = member(root, "decisions");
    // The only error here; an empty array is valid and gives no groups.
    if (!decisions || !decisions->is_array()) return err_text("decisions missing");

    GradeGroups groups;
    for (size_t i = 0; i < decisions->size(); ++i) {
        const Json& d = (*decisions)[i];
        if (!d.is_object()) continue;
        // A decision without a street is not taken for preflop and goes on to the next checks.
        if (const std::string* street = string_member(d, "street"); street && *street == "preflop") continue;
        const Json* grade = member(d, "grade");
        const Json* penalty = grade ? member(*grade, "penalty") : nullptr;
        // A numeric penalty is the sign that the decision was graded; its value is not used.
        if (!penalty || !penalty->is_number()) continue;
        const std::string* hand = string_member(d, "hand");
        if (!hand) continue;
        auto h = hands.find(*hand);
        if (h == hands.end()) continue;
        const Json* action = member(d, "action");
        const std::string* token = action ? string_member(*action, "token") : nullptr;
        if (!token || token->empty()) continue;
        const std::string* combo = string_member(*grade, "combo_mapped");
        if (!combo || combo->empty()) continue;

        GradeItem item;
        item.decision_index = i;
        // Without a path the list stays empty, which places the decision at the root of the solved
        // game.
        if (const Json* np = member(d, "node_path")) item.node_path = json_string_list(*np);
        item.token = *token;
        item.combo_mapped = *combo;
        if (const Json* rc = member(*grade, "rep_cards")) item.rep_cards = json_string_list(*rc);
        groups[std::filesystem::path(h->second)].push_back(std::move(item));
    }
    return groups;
}

double round_cents(double v) {
    if (!std::isfinite(v)) return v;
    // Halves round away from zero: 0.125 becomes 12.5, then 13, then 0.13.
    return std::round(v * 100.0) / 100.0;
}

std::string failure_category(std::string_view error) {
    // "nav: navigate failed mid-path" gives "nav". Without a colon the whole text is the category,
    // as with "root board < 3".
    return std::string(error.substr(0, error.find(':')));
}

GradeTotals apply_outcomes(Json& root, const std::vector<GradeOutcome>& outcomes, bool* replaced_totals) {
    GradeTotals totals;
    Json& decisions = root["decisions"];
    for (const auto& o : outcomes) {
        // Indexing would create missing entries, so outcomes must stem from items collected from
        // this same document.
        Json& grade = decisions[o.decision_index]["grade"];
        if (o.priced) {
            ++totals.ev_priced;
            // Best 2.5 and chosen 1.75 lose 0.75. Without the clamp below, one NaN would turn the
            // whole sum into NaN.
            double loss = o.ev_best_bb - o.ev_chosen_bb;
            if (!(loss > 0.0)) loss = 0.0;  // negative, not a number, or a negative zero
            // Sums the unrounded losses and rounds once at the end: three losses of 0.004 each
            // show as 0.0 but total 0.01.
            totals.ev_loss_total += loss;
            grade["ev_chosen_bb"] = cents_value(o.ev_chosen_bb);
            grade["ev_best_bb"] = cents_value(o.ev_best_bb);
            grade["ev_loss_bb"] = cents_value(loss);
            Json by_token = Json::object();
            for (const auto& [token, ev] : o.ev_by_token) by_token[token] = cents_value(ev);
            // Replaces the whole object, so tokens from an earlier run do not linger.
            grade["ev_by_token"] = std::move(by_token);
        } else {
            ++totals.failures[failure_category(o.error)];
            grade["ev_error"] = o.error;
        }
    }
    Json& t = root["grading_totals"];
    bool replaced = false;
    if (!t.is_object()) {
        // Indexing a missing key creates a null, so absent totals are not reported as replaced; a
        // string or an array is.
        replaced = !t.is_null();
        t = Json::object();
    }
    if (replaced_totals) *replaced_totals = replaced;
    // Other keys already in the totals object are kept.
    t["ev_priced"] = totals.ev_priced;
    t["ev_loss_total_bb"] = cents_value(totals.ev_loss_total);
    Json failures = Json::object();
    for (const auto& [k, n] : totals.failures) failures[k] = n;
    t["ev_failures"] = std::move(failures);
    return totals;
}

// Categories come out in key order, for example {"action": 2, "nav": 1}; no failures give {}.
std::string format_failure_counts(const std::map<std::string, uint32_t>& failures) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, n] : failures) {
        if (!first) s += ", ";
        first = false;
        s += "\"" + k + "\": " + std::to_string(n);
    }
    return s + "}";
}

}  // namespace norvik
