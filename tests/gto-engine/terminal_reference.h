// Slow, obvious references for the terminal kernels: hands with a strength each, the
// strength-sorted showdown list built from them, and a pairwise showdown value.
#pragma once

#include "gto-engine/src/cfr/showdown.h"
#include "gto-engine/src/cfr/terminal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace terminal_reference {

using gto::HandCards;
using gto::SdEntry;

// One player's hands with a strength each; strength < 0 means "meets the board" (no entry).
struct Side {
    std::vector<HandCards> cards;
    std::vector<int> strength;
    std::vector<float> reach;
};

// The sentinel-framed list in strength order; equal strengths keep hand order.
inline std::vector<SdEntry> make_list(const Side& s) {
    std::vector<SdEntry> list{{0, 0, 0}};
    for (std::size_t h = 0; h < s.cards.size(); ++h)
        if (s.strength[h] >= 0)
            list.push_back({uint16_t(s.strength[h]), uint16_t(h), gto::pack_sd_cards(s.cards[h][0], s.cards[h][1])});
    std::stable_sort(list.begin() + 1, list.end(),
                     [](const SdEntry& a, const SdEntry& b) { return a.strength < b.strength; });
    list.push_back({0xFFFF, 0, 0});
    return list;
}

inline bool share_card(const HandCards& a, const HandCards& b) {
    return a[0] == b[0] || a[0] == b[1] || a[1] == b[0] || a[1] == b[1];
}

// Pairwise reference: each hand of `own` against every card-disjoint opponent hand. An
// opponent without an entry ties (it is in the compatible reach but in neither sweep).
inline std::vector<double> brute_showdown(const Side& own, const Side& opp, double d, double c) {
    std::vector<double> out(own.cards.size(), 0.0);
    for (std::size_t h = 0; h < own.cards.size(); ++h) {
        if (own.strength[h] < 0) continue;
        for (std::size_t o = 0; o < opp.cards.size(); ++o) {
            if (share_card(own.cards[h], opp.cards[o])) continue;
            double pay = d / 2 - c;
            if (opp.strength[o] >= 0 && opp.strength[o] < own.strength[h]) pay = d - c;
            if (opp.strength[o] >= 0 && opp.strength[o] > own.strength[h]) pay = -c;
            out[h] += opp.reach[o] * pay;
        }
    }
    return out;
}

}  // namespace terminal_reference
