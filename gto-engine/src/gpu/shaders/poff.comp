#version 450
// Block totals into exclusive block offsets and the grand total, one invocation per terminal.
#include "cfr_common.glsl"

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= dp.cnt) return;
    uint base = rec(itab[dp.off + i], 6u) * PR;
    precise float acc = 0.0;
    for (uint j = 0u; j < NBLK; ++j) {
        float t = pref[base + PL + j];
        pref[base + PL + j] = acc;
        acc += t;
    }
    pref[base + PL + NBLK] = acc;
}
