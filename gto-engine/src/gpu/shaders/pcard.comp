#version 450
// The opponent's reach of the hands holding each card, one invocation per (terminal, card).
#include "cfr_common.glsl"

void main() {
    uint i = list_item();
    uint c = gl_GlobalInvocationID.x;
    if (i >= dp.cnt || c >= 52u) return;
    uint node = itab[dp.off + i];
    uint q = 1u - ip.trav;
    uint wid = rec(node, 8u);
    uint from = itab[OFF_CARDH + q * 53u + c];
    uint to = itab[OFF_CARDH + q * 53u + c + 1u];
    precise float sum = 0.0;
    for (uint k = from; k < to; ++k) sum += reach[reach_at(wid, q, itab[k])];
    pref[rec(node, 6u) * PR + PL + NBLK + 1u + c] = sum;
}
