#version 450
// Terminal values of the traverser's hands from the prefix rows, one invocation per
// (terminal, hand): O(H) per terminal instead of the pairwise product.
#include "cfr_common.glsl"

void main() {
    uint i = list_item();
    uint p = ip.trav;
    uint q = 1u - p;
    uint h = gl_GlobalInvocationID.x;
    if (i >= dp.cnt || h >= hand_count(p)) return;
    uint node = itab[dp.off + i];
    uint wid = rec(node, 8u);
    uint base = rec(node, 6u) * PR;
    uint board = rec(node, 7u);
    uint c1, c2;
    hand_cards(p, h, c1, c2);
    float total = pref[base + PL + NBLK];
    precise float compat = total - pref[base + PL + NBLK + 1u + c1] - pref[base + PL + NBLK + 1u + c2];
    uint same = itab[OFF_SAME + p * H + h];
    if (same != NOBOARD) compat += reach[reach_at(wid, q, same)];
    precise float win = 0.0;
    precise float lose = 0.0;
    if (board != NOBOARD) {
        uint key = board * 2u + p;
        uint sh = itab[OFF_STR + key * H + h];
        if (sh == 0u) {
            cfv[wid * H + h] = 0.0;
            return;
        }
        // Opponent hands that meet the runout (stored strength 0) are not dealt with h:
        // they leave compat too, not only win and lose.
        float pz = prefix_at(base, itab[OFF_Z + key]);
        win = prefix_at(base, itab[OFF_LB + key * H + h]) - pz;
        lose = total - prefix_at(base, itab[OFF_UB + key * H + h]);
        compat -= pz;
        uint from = itab[OFF_CONFS + p * (H + 1u) + h];
        uint to = itab[OFF_CONFS + p * (H + 1u) + h + 1u];
        for (uint k = from; k < to; ++k) {
            uint o = itab[OFF_CONF + k];
            uint so = itab[OFF_STR + (board * 2u + q) * H + o];
            float ro = reach[reach_at(wid, q, o)];
            if (so == 0u)
                compat += ro;  // removed by its card and again as a zero strength
            else if (so < sh)
                win -= ro;
            else if (so > sh)
                lose -= ro;
        }
    }
    precise float value = ftab[node * 4u + p * 2u] * compat + ftab[node * 4u + p * 2u + 1u] * (win - lose);
    cfv[wid * H + h] = value;
}
