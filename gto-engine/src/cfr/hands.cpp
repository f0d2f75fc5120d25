/*
 * Prepares the players' hand lists by dropping hands the flop blocks, copying out bare card pairs
 * and linking hands both lists hold. Filter first: the links are list positions, which later
 * removals would shift.
 */
#include "gto-engine/src/cfr/hands.h"

namespace gto {

std::vector<WeightedCombo> filter_combos_by_board(std::span<const WeightedCombo> combos,
                                                  std::span<const Card> board) {
    // With an empty board n is 0 and every hand stays.
    const std::size_t n = board.size() < 3 ? board.size() : 3;
    std::vector<WeightedCombo> out;
    out.reserve(combos.size());
    for (const WeightedCombo& c : combos) {
        bool keep = true;
        for (std::size_t i = 0; i < n; ++i) keep = keep && c.c1 != board[i] && c.c2 != board[i];
        if (keep) out.push_back(c);
    }
    return out;
}

std::vector<HandCards> hand_cards(std::span<const WeightedCombo> hands) {
    std::vector<HandCards> out;
    out.reserve(hands.size());
    for (const WeightedCombo& h : hands) out.push_back({h.c1, h.c2});
    return out;
}

void build_same_hand_index(std::span<const WeightedCombo> oop, std::span<const WeightedCombo> ip,
                           std::vector<uint16_t>& oop_same, std::vector<uint16_t>& ip_same) {
    oop_same.assign(oop.size(), kNoSameHand);
    ip_same.assign(ip.size(), kNoSameHand);
    // First IP hand per unordered card pair; a pair key of 256 × low + high covers any byte,
    // so even malformed cards cannot collide.
    std::vector<uint32_t> first_ip(256 * 256, UINT32_MAX);
    // Cards 9 and 5 give 256 × 5 + 9 = 1289 in either order.
    auto key = [](Card a, Card b) { return a < b ? 256u * a + b : 256u * b + a; };
    // Runs backwards so the lowest index is written last: for a pair at 3 and 7, 3 remains.
    for (std::size_t k = ip.size(); k-- > 0;) first_ip[key(ip[k].c1, ip[k].c2)] = uint32_t(k);
    for (std::size_t j = 0; j < oop.size(); ++j) {
        const uint32_t k = first_ip[key(oop[j].c1, oop[j].c2)];
        if (k == UINT32_MAX) continue;
        oop_same[j] = uint16_t(k);
        // When OOP repeats a pair, the last j stays; later IP duplicates keep kNoSameHand.
        ip_same[k] = uint16_t(j);
    }
}

}  // namespace gto
