#version 450
// Working rows back into one chunk's packed rows (a = 0 regrets, 1 strategy sums), one
// workgroup per pnode. 16-bit rows keep one scale per row, the row's largest magnitude, as
// the processor's 16-bit store does.
#include "cfr_common.glsl"

shared float row_max[64];

float elem(uint work, uint k) { return dp.a == 0u ? reg_get(work + k) : ss_get(work + k); }

void put(uint at, uint w) {
    if (dp.a == 0u) pk_r[at] = w; else pk_s[at] = w;
}

void main() {
    uint i = gl_WorkGroupID.y + 32768u * gl_WorkGroupID.z;
    uint t = gl_LocalInvocationID.x;
    if (i >= dp.cnt) return;  // uniform across the workgroup
    uint pn = OFF_PN + 4u * itab[dp.off + i];
    uint work = itab[pn];
    uint len = itab[pn + 1u];
    uint word = itab[pn + 2u];
    uint slot = itab[pn + 3u];
    if (!STREAM_F16) {
        for (uint k = t; k < len; k += 64u) put(word + k, floatBitsToUint(elem(work, k)));
        return;
    }
    float m = 0.0;
    for (uint k = t; k < len; k += 64u) {
        float x = abs(elem(work, k));
        if (x > m) m = x;  // a NaN never wins
    }
    row_max[t] = m;
    barrier();
    for (uint step = 32u; step > 0u; step >>= 1u) {
        if (t < step && row_max[t + step] > row_max[t]) row_max[t] = row_max[t + step];
        barrier();
    }
    float scale = row_max[0];
    float inv = scale > 0.0 ? 1.0 / scale : 0.0;
    // A scale whose reciprocal overflows stores zeros, as the processor's store does.
    if (isinf(inv)) {
        scale = 0.0;
        inv = 0.0;
    }
    if (t == 0u) sc[dp.a == 0u ? slot : SC_S + slot] = scale;
    uint words = (len + 1u) / 2u;
    for (uint j = t; j < words; j += 64u) {
        float lo = elem(work, 2u * j) * inv;
        float hi = 2u * j + 1u < len ? elem(work, 2u * j + 1u) * inv : 0.0;
        put(word + j, packHalf2x16(vec2(lo, hi)));
    }
}
