#version 450
// One chunk's packed rows into the working rows (a = 0 regrets, 1 strategy sums, 2 zero
// the strategy rows), one invocation per (pnode, element).
#include "cfr_common.glsl"

void main() {
    uint i = list_item();
    uint k = gl_GlobalInvocationID.x;
    if (i >= dp.cnt) return;
    uint pn = OFF_PN + 4u * itab[dp.off + i];
    uint work = itab[pn];
    uint len = itab[pn + 1u];
    if (k >= len) return;
    if (dp.a == 2u) {
        ss_set(work + k, 0.0);
        return;
    }
    uint word = itab[pn + 2u];
    float v;
    if (STREAM_F16) {
        uint w = dp.a == 0u ? pk_r[word + k / 2u] : pk_s[word + k / 2u];
        vec2 halves = unpackHalf2x16(w);
        v = ((k & 1u) == 0u ? halves.x : halves.y) * scale_of(itab[pn + 3u], dp.a);
    } else {
        v = uintBitsToFloat(dp.a == 0u ? pk_r[word + k] : pk_s[word + k]);
    }
    if (dp.a == 0u) reg_set(work + k, v); else ss_set(work + k, v);
}
