#version 450
// Block-local prefix sums of the opponent's reach in strength order, one invocation per
// (terminal, 32-wide block).
#include "cfr_common.glsl"

void main() {
    uint i = list_item();
    uint j = gl_GlobalInvocationID.x;
    if (i >= dp.cnt || j >= NBLK) return;
    uint node = itab[dp.off + i];
    uint q = 1u - ip.trav;
    uint wid = rec(node, 8u);
    uint board = rec(node, 7u);
    bool showdown = board != NOBOARD;
    uint key = (showdown ? board : 0u) * 2u + ip.trav;
    uint base = rec(node, 6u) * PR;
    precise float sum = 0.0;
    for (uint s = 0u; s < 32u; ++s) {
        uint k = 32u * j + s;
        if (showdown) pref[base + k] = sum;
        if (k < hand_count(q)) sum += reach[reach_at(wid, q, itab[OFF_SORT + key * H + k])];
    }
    pref[base + PL + j] = sum;
}
