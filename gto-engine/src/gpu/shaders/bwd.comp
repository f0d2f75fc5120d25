#version 450
// Backward values, regrets and strategy sums, one tree level per dispatch, one invocation
// per (node, traverser hand).
#include "cfr_common.glsl"

void main() {
    uint i = list_item();
    uint p = ip.trav;
    uint h = gl_GlobalInvocationID.x;
    if (i >= dp.cnt || h >= hand_count(p)) return;
    uint node = itab[dp.off + i];
    uint kind = rec(node, 0u);
    uint n = rec(node, 1u);
    uint wid = rec(node, 8u);
    if (kind == K_CHANCE) {
        // True game: Σ over each class's cards c not held by h of child[σ_c(h)], over the
        // dealt cards minus the four hole cards.
        uint c1, c2;
        hand_cards(p, h, c1, c2);
        precise float acc = 0.0;
        uint cards = 0u;
        for (uint j = 0u; j < n; ++j) {
            uint child = child_at(node, j);
            uint e = rec(child, 5u);
            uint sw = itab[OFF_CSWAP + child];
            uint cw = rec(child, 8u);
            for (uint b = 0u; b < 4u; ++b) {
                uint c = (e >> (8u * b)) & 0xFFu;
                if (c == EMPTY_BYTE) break;
                cards += 1u;
                if (c == c1 || c == c2) continue;
                uint slot = (sw >> (8u * b)) & 0xFFu;
                acc += cfv[cw * H + itab[OFF_SWAP + (p * 16u + slot) * H + h]];
            }
        }
        cfv[wid * H + h] = acc / float(cards - 4u);
        return;
    }
    // A single-action decision plays its action with probability 1 and holds no row.
    if (kind != p || n == 1u) {
        precise float v = 0.0;
        for (uint a = 0u; a < n; ++a) v += cfv[rec(child_at(node, a), 8u) * H + h];
        cfv[wid * H + h] = v;
        return;
    }
    uint width, col;
    row_shape(node, p, h, width, col);
    uint roff = rec(node, 3u);
    if ((ip.flags & F_EVAL) != 0u) {
        precise float v = 0.0;
        if ((ip.flags & F_BEST) != 0u) {
            v = cfv[rec(child_at(node, 0u), 8u) * H + h];
            for (uint a = 1u; a < n; ++a) v = max(v, cfv[rec(child_at(node, a), 8u) * H + h]);
        } else {
            bool avg = plays_average(node);
            float sum = column_sum(roff, n, width, col, avg);
            for (uint a = 0u; a < n; ++a)
                v += strategy_of(roff, n, width, col, a, avg, sum) * cfv[rec(child_at(node, a), 8u) * H + h];
        }
        cfv[wid * H + h] = v;
        return;
    }
    float sum = column_sum(roff, n, width, col, false);
    precise float v = 0.0;
    for (uint a = 0u; a < n; ++a)
        v += strategy_of(roff, n, width, col, a, false, sum) * cfv[rec(child_at(node, a), 8u) * H + h];
    cfv[wid * H + h] = v;
    if (BUCKETED && rec(node, 7u) != NOBOARD) return;  // bupd updates bucketed rows
    float own = reach[reach_at(wid, p, h)];
    for (uint a = 0u; a < n; ++a) {
        uint at = roff + a * width + col;
        float r = reg_get(at);
        float sigma = strategy_of(roff, n, width, col, a, false, sum);
        precise float delta = cfv[rec(child_at(node, a), 8u) * H + h] - v;
        precise float nr;
        if ((ip.flags & F_DCFR_PLUS) != 0u)
            nr = max(0.0, delta + ip.pos_f * r);
        else
            nr = delta + r * (r > 0.0 ? ip.pos_f : ip.neg_f);
        // The strategy sum takes the strategy of the old regrets, read before this write.
        if ((ip.flags & F_WARMUP) == 0u) {
            precise float s = ip.strat_f * ss_get(at) + own * sigma;
            ss_set(at, s);
        }
        reg_set(at, nr);
    }
}
