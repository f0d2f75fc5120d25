#version 450
// Regret and strategy-sum updates of river-bucketed rows, one invocation per (node,
// bucket), after the segment's backward pass has made every value final.
#include "cfr_common.glsl"

void main() {
    uint i = list_item();
    uint p = ip.trav;
    uint k = gl_GlobalInvocationID.x;
    if (i >= dp.cnt || (ip.flags & F_EVAL) != 0u) return;
    uint node = itab[dp.off + i];
    if (rec(node, 0u) != p || rec(node, 1u) == 1u) return;  // single actions hold no row
    uint board = rec(node, 7u);
    uint key = board * 2u + p;
    uint width = itab[OFF_BN + key];
    if (k >= width) return;
    uint n = rec(node, 1u);
    uint wid = rec(node, 8u);
    uint roff = rec(node, 3u);
    uint from = itab[OFF_BS + key * BS1 + k];
    uint to = itab[OFF_BS + key * BS1 + k + 1u];
    precise float own = 0.0;
    for (uint j = from; j < to; ++j) own += reach[reach_at(wid, p, itab[OFF_BH + key * H + j])];
    float sum = column_sum(roff, n, width, k, false);
    for (uint a = 0u; a < n; ++a) {
        uint cw = rec(child_at(node, a), 8u);
        // Per hand (child − node value), summed in hand order like the processor's rows.
        precise float delta = 0.0;
        for (uint j = from; j < to; ++j) {
            uint hh = itab[OFF_BH + key * H + j];
            delta += cfv[cw * H + hh] - cfv[wid * H + hh];
        }
        uint at = roff + a * width + k;
        float r = reg_get(at);
        float sigma = strategy_of(roff, n, width, k, a, false, sum);
        precise float nr;
        if ((ip.flags & F_DCFR_PLUS) != 0u)
            nr = max(0.0, delta + ip.pos_f * r);
        else
            nr = delta + r * (r > 0.0 ? ip.pos_f : ip.neg_f);
        if ((ip.flags & F_WARMUP) == 0u) {
            precise float s = ip.strat_f * ss_get(at) + own * sigma;
            ss_set(at, s);
        }
        reg_set(at, nr);
    }
}
