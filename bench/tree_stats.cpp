// norvik-treestats: builds one game tree and prints its size, memory and build time.
// A developer tool for sizing trees; the defaults are the application's default spot.
//
//   norvik-treestats [--flop Ks7d2c] [--pot 1800] [--stack 9100] [--bets-flop 40,80]
//                    [--bets-turn 40,80] [--bets-river 20,40,80] [--raises 60]
//                    [--donks 40] [--max-raises 2] [--no-last-all-in] [--threshold 75]
//                    [--no-all-in] [--plain] [--max-nodes N]
#include "gto-engine/src/iso.h"
#include "gto-engine/src/tree.h"
#include "poker_eval/card.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// "40,80" -> {0.40, 0.80}; empty text gives an empty list.
bool parse_fractions(std::string_view text, std::vector<float>& out) {
    // The old contents go before the first entry is read. A false return leaves the entries parsed
    // up to the bad one in the list.
    out.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t comma = text.find(',', pos);
        // The last entry has no comma after it, so it ends where the text ends. For "40,80" pos
        // goes 0, 3, 6, and 6 is past the size of 5, which stops the loop.
        if (comma == std::string_view::npos) comma = text.size();
        const std::string part(text.substr(pos, comma - pos));
        char* end = nullptr;
        const long v = std::strtol(part.c_str(), &end, 10);
        // strtol stops at the first character it can't use, so "40x" leaves end on the x and the
        // whole list is refused. An empty entry, as in "40,,80", is refused too.
        if (part.empty() || *end != '\0') return false;
        out.push_back(static_cast<float>(v) / 100.0f);
        pos = comma + 1;
    }
    return true;
}

// Accepts text only if strtoll consumes all of it: "12a" stops at the a and fails. The output is
// overwritten even then, so callers must test the result before using the number.
bool parse_int(std::string_view text, long long& out) {
    const std::string s(text);
    char* end = nullptr;
    out = std::strtoll(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0';
}

int usage(const char* why) {
    std::fprintf(stderr, "norvik-treestats: %s\n", why);
    std::fprintf(stderr,
                 "usage: norvik-treestats [--flop Ks7d2c] [--pot N] [--stack N] [--bets-flop L] [--bets-turn L]\n"
                 "       [--bets-river L] [--raises L] [--donks L] [--max-raises N] [--no-last-all-in]\n"
                 "       [--threshold PCT] [--no-all-in] [--plain] [--max-nodes N]\n");
    // Status 2 marks a bad command line; a tree that fails to build exits with 1.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string flop_text = "Ks7d2c";
    std::string bets[3] = {"40,80", "40,80", "20,40,80"};
    std::string raises = "60", donks = "40";
    // These are long long because parse_int writes that type; they are narrowed when the config is
    // filled. The node limit starts at the engine's own cap.
    long long pot = 1800, stack = 9100, max_raises = 2, max_nodes = static_cast<long long>(gto::kMaxTreeNodes);
    float threshold = 75.0f;
    bool last_all_in = true, allow_all_in = true, iso = true;

    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Takes the next argument as this option's value and moves i onto it, so the loop's own
        // ++i continues with the next option. It returns false when the option stands last on the
        // line.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        // Holds the whole-number --threshold before it becomes a float.
        long long n = 0;
        if (a == "--flop") { if (!value(flop_text)) return usage("--flop needs a value"); }
        else if (a == "--pot") { if (!value(v) || !parse_int(v, pot)) return usage("bad --pot"); }
        else if (a == "--stack") { if (!value(v) || !parse_int(v, stack)) return usage("bad --stack"); }
        else if (a == "--bets-flop") { if (!value(bets[0])) return usage("--bets-flop needs a value"); }
        else if (a == "--bets-turn") { if (!value(bets[1])) return usage("--bets-turn needs a value"); }
        else if (a == "--bets-river") { if (!value(bets[2])) return usage("--bets-river needs a value"); }
        else if (a == "--raises") { if (!value(raises)) return usage("--raises needs a value"); }
        else if (a == "--donks") { if (!value(donks)) return usage("--donks needs a value"); }
        else if (a == "--max-raises") { if (!value(v) || !parse_int(v, max_raises) || max_raises < 0) return usage("bad --max-raises"); }
        else if (a == "--threshold") { if (!value(v) || !parse_int(v, n)) return usage("bad --threshold"); threshold = float(n); }
        else if (a == "--max-nodes") { if (!value(v) || !parse_int(v, max_nodes) || max_nodes <= 0) return usage("bad --max-nodes"); }
        else if (a == "--no-last-all-in") last_all_in = false;
        else if (a == "--no-all-in") allow_all_in = false;
        else if (a == "--plain") iso = false;
        else return usage(fmt::format("unknown argument '{}'", a).c_str());
    }

    std::vector<gto::Card> flop;
    // A card is two characters. An odd character at the end is left out here and caught by the
    // length test below.
    for (std::size_t i = 0; i + 2 <= flop_text.size(); i += 2) {
        auto c = poker_eval::parse_card(std::string_view(flop_text).substr(i, 2));
        if (!c) return usage(c.error().c_str());
        flop.push_back(*c);
    }
    // Both tests are needed: a seven-character text such as "Ks7d2cA" yields three cards but has
    // the wrong length.
    if (flop.size() != 3 || flop_text.size() != 6) return usage("--flop needs three cards, e.g. Ks7d2c");

    gto::TreeBuildConfig cfg;
    cfg.starting_pot = static_cast<std::int32_t>(pot);
    cfg.effective_stack = static_cast<std::int32_t>(stack);
    // No option changes the rake, so runs differ only by the sizes and switches given.
    cfg.rake_rate = 0.05f;
    cfg.rake_cap = 300.0f;
    cfg.allow_all_in = allow_all_in;
    cfg.max_nodes = static_cast<std::uint64_t>(max_nodes);
    gto::StreetSizing* streets[3] = {&cfg.flop, &cfg.turn, &cfg.river};
    for (int s = 0; s < 3; ++s) {
        gto::StreetSizing& st = *streets[s];
        // The same raise list serves all three streets. Donk sizes are set for the turn and river
        // only; the flop keeps what the config started with.
        if (!parse_fractions(bets[s], st.oop_bets) || !parse_fractions(raises, st.oop_raises) ||
            (s > 0 && !parse_fractions(donks, st.donks)))
            return usage("bad size list");
        // Both players get the same bets and raises, so these copies must come after the lists
        // have been parsed.
        st.ip_bets = st.oop_bets;
        st.ip_raises = st.oop_raises;
        st.all_in_threshold = threshold;
        st.last_raise_is_all_in = last_all_in;
        // A --max-raises of 0 turns the limit off instead of forbidding raises.
        st.unlimited_raises = max_raises == 0;
        // Clamped before narrowing to eight bits: 300 becomes 255, where a bare cast would wrap it
        // to 44.
        st.max_raises = static_cast<std::uint8_t>(std::min<long long>(max_raises, 255));
    }

    // The clock covers just the build call, not argument parsing or the counting below.
    const auto t0 = std::chrono::steady_clock::now();
    auto tree = iso ? gto::build_tree_iso(cfg, flop) : gto::build_tree(cfg, flop);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!tree) {
        std::fprintf(stderr, "norvik-treestats: %s\n", tree.error().c_str());
        return 1;
    }

    std::size_t by_kind[4] = {0, 0, 0, 0};
    std::size_t actions = 0;
    for (const gto::Node& n : tree->nodes) {
        // The kind's numeric value is the index, so the four print lines below depend on the
        // enum's order: decision, showdown, fold, chance.
        ++by_kind[static_cast<int>(n.kind)];
        // Children of chance nodes are left out, as they are cards dealt and not actions chosen.
        if (n.kind == gto::NodeKind::Decision) actions += n.child_count;
    }
    const std::size_t total = tree->nodes.size();
    const std::size_t bytes = tree->memory_bytes();
    fmt::print("flop {} ({})\n", flop_text, iso ? "iso" : "plain");
    fmt::print("nodes      {:>12}\n", total);
    fmt::print("  decision {:>12}  ({} actions)\n", by_kind[0], actions);
    fmt::print("  showdown {:>12}\n", by_kind[1]);
    fmt::print("  fold     {:>12}\n", by_kind[2]);
    fmt::print("  chance   {:>12}\n", by_kind[3]);
    fmt::print("pools      child {} action {} label {} chance sets {}\n", tree->child_pool.size(),
               tree->action_pool.size(), tree->labels.size(), tree->chance_sets.size());
    // The test on total avoids dividing by zero for a tree without nodes.
    fmt::print("memory     {:.1f} MiB, {:.1f} bytes per node\n", double(bytes) / (1024.0 * 1024.0),
               total ? double(bytes) / double(total) : 0.0);
    fmt::print("build      {:.3f} s\n", secs);
    return 0;
}
