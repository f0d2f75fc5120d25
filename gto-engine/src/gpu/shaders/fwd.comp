#version 450
// Forward reach, one tree level per dispatch, one invocation per (node, hand).
#include "cfr_common.glsl"

void main() {
    uint i = list_item();
    if (i >= dp.cnt) return;
    uint node = itab[dp.off + i];
    uint h = gl_GlobalInvocationID.x;
    uint kind = rec(node, 0u);
    uint n = rec(node, 1u);
    uint wid = rec(node, 8u);
    for (uint p = 0u; p < 2u; ++p) {
        if (h >= hand_count(p)) continue;
        float r = reach[reach_at(wid, p, h)];
        if (kind == K_CHANCE) {
            // True game: the child is solved at its representative card, so the holders of
            // that card get no reach into it.
            uint c1, c2;
            hand_cards(p, h, c1, c2);
            for (uint j = 0u; j < n; ++j) {
                uint child = child_at(node, j);
                if (p == ip.trav && is_terminal_kind(rec(child, 0u))) continue;
                uint rep = rec(child, 5u) & 0xFFu;
                reach[reach_at(rec(child, 8u), p, h)] = (c1 == rep || c2 == rep) ? 0.0 : r;
            }
        } else if (kind == p && n > 1u) {
            uint width, col;
            row_shape(node, p, h, width, col);
            uint roff = rec(node, 3u);
            bool avg = plays_average(node);
            float sum = column_sum(roff, n, width, col, avg);
            for (uint a = 0u; a < n; ++a) {
                uint child = child_at(node, a);
                if (p == ip.trav && is_terminal_kind(rec(child, 0u))) continue;
                reach[reach_at(rec(child, 8u), p, h)] = r * strategy_of(roff, n, width, col, a, avg, sum);
            }
        } else {
            for (uint a = 0u; a < n; ++a) {
                uint child = child_at(node, a);
                if (p == ip.trav && is_terminal_kind(rec(child, 0u))) continue;
                reach[reach_at(rec(child, 8u), p, h)] = r;
            }
        }
    }
}
