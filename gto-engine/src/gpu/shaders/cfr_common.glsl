// Shared by the nine entry points of the CFR module: per-solve constants (specialization
// constants, ids in the order of the flattening's prelude), the uniform records, the
// fourteen bindings and the row and strategy helpers. Every entry point runs 64 × 1 × 1.
#extension GL_GOOGLE_include_directive : enable

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint H = 1u;
layout(constant_id = 1) const uint N0 = 1u;
layout(constant_id = 2) const uint N1 = 1u;
layout(constant_id = 3) const uint NOBOARD = 0xFFFFFFFFu;
layout(constant_id = 4) const uint OFF_INFO = 0u;
layout(constant_id = 5) const uint OFF_CHILD = 0u;
layout(constant_id = 6) const uint OFF_CARDS = 0u;
layout(constant_id = 7) const uint OFF_STR = 0u;
layout(constant_id = 8) const uint OFF_LB = 0u;
layout(constant_id = 9) const uint OFF_UB = 0u;
layout(constant_id = 10) const uint OFF_SORT = 0u;
layout(constant_id = 11) const uint OFF_Z = 0u;
layout(constant_id = 12) const uint OFF_CONFS = 0u;
layout(constant_id = 13) const uint OFF_CARDH = 0u;
layout(constant_id = 14) const uint OFF_SAME = 0u;
layout(constant_id = 15) const uint NBLK = 1u;
layout(constant_id = 16) const uint PL = 32u;
layout(constant_id = 17) const uint PR = 86u;
layout(constant_id = 18) const uint OFF_CONF = 0u;
layout(constant_id = 19) const uint OFF_PN = 0u;
layout(constant_id = 20) const uint SC_S = 0u;
layout(constant_id = 21) const bool STREAM_F16 = false;
layout(constant_id = 22) const bool BUCKETED = false;
layout(constant_id = 23) const uint OFF_BN = 0u;
layout(constant_id = 24) const uint OFF_BMAP = 0u;
layout(constant_id = 25) const uint OFF_BH = 0u;
layout(constant_id = 26) const uint OFF_BS = 0u;
layout(constant_id = 27) const uint BS1 = 1u;
layout(constant_id = 28) const uint OFF_SWAP = 0u;
layout(constant_id = 29) const uint OFF_CSWAP = 0u;
layout(constant_id = 30) const uint SPLIT = 0xFFFFFFFFu;
layout(constant_id = 31) const bool NO_SPLIT = true;

const uint REC = 10u;
const uint EMPTY_BYTE = 255u;

layout(std140, set = 0, binding = 0) uniform IterP {
    uint trav;
    uint flags;
    float pos_f;
    float neg_f;
    float strat_f;
    float p0;
    float p1;
    float p2;
} ip;
layout(std140, set = 0, binding = 1) uniform DispP {
    uint off;
    uint cnt;
    uint a;
    uint b;
} dp;
layout(std430, set = 0, binding = 2) readonly buffer ITab { uint itab[]; };
layout(std430, set = 0, binding = 3) readonly buffer FTab { float ftab[]; };
layout(std430, set = 0, binding = 4) buffer Regrets0 { float regrets0[]; };
layout(std430, set = 0, binding = 5) buffer Ssum0 { float ssum0[]; };
layout(std430, set = 0, binding = 6) buffer Reach { float reach[]; };
layout(std430, set = 0, binding = 7) buffer Cfv { float cfv[]; };
layout(std430, set = 0, binding = 8) buffer Pref { float pref[]; };
layout(std430, set = 0, binding = 9) buffer Regrets1 { float regrets1[]; };
layout(std430, set = 0, binding = 10) buffer Ssum1 { float ssum1[]; };
layout(std430, set = 0, binding = 11) buffer PkR { uint pk_r[]; };
layout(std430, set = 0, binding = 12) buffer PkS { uint pk_s[]; };
layout(std430, set = 0, binding = 13) buffer Sc { float sc[]; };

const uint F_WARMUP = 1u;
const uint F_DCFR_PLUS = 2u;
const uint F_EVAL = 4u;
const uint F_BEST = 8u;
const uint F_CURRENT_BELOW = 16u;

const uint K_OOP = 0u;
const uint K_IP = 1u;
const uint K_FOLD = 2u;
const uint K_SHOWDOWN = 3u;
const uint K_CHANCE = 4u;

// The list item of this invocation (dispatch y, z) and whether it exists.
uint list_item() { return gl_GlobalInvocationID.y + 32768u * gl_GlobalInvocationID.z; }

uint rec(uint node, uint w) { return itab[OFF_INFO + node * REC + w]; }
uint child_at(uint node, uint j) { return itab[OFF_CHILD + rec(node, 2u) + j]; }
uint hand_count(uint p) { return p == 0u ? N0 : N1; }
bool is_terminal_kind(uint k) { return k == K_FOLD || k == K_SHOWDOWN; }

uint reach_at(uint w, uint p, uint h) { return (w * 2u + p) * H + h; }

float reg_get(uint i) { return (NO_SPLIT || i < SPLIT) ? regrets0[i] : regrets1[i - SPLIT]; }
void reg_set(uint i, float v) {
    if (NO_SPLIT || i < SPLIT) regrets0[i] = v; else regrets1[i - SPLIT] = v;
}
float ss_get(uint i) { return (NO_SPLIT || i < SPLIT) ? ssum0[i] : ssum1[i - SPLIT]; }
void ss_set(uint i, float v) {
    if (NO_SPLIT || i < SPLIT) ssum0[i] = v; else ssum1[i - SPLIT] = v;
}

// Row width and column of hand h of player p at decision node `node`.
void row_shape(uint node, uint p, uint h, out uint width, out uint col) {
    uint board = rec(node, 7u);
    if (BUCKETED && board != NOBOARD) {
        width = itab[OFF_BN + board * 2u + p];
        col = itab[OFF_BMAP + (board * 2u + p) * H + h];
    } else {
        width = hand_count(p);
        col = h;
    }
}

// Whether this pass plays the node's average strategy.
bool plays_average(uint node) {
    return (ip.flags & F_EVAL) != 0u && ((ip.flags & F_CURRENT_BELOW) == 0u || rec(node, 9u) == 0u);
}

// The weight a column puts on action a: positive regrets (or strategy sums) over their sum,
// uniform when that sum is not above 0. `avg` reads strategy sums unclipped.
float weight_of(uint roff, uint width, uint col, uint a, bool avg) {
    float x = avg ? ss_get(roff + a * width + col) : reg_get(roff + a * width + col);
    return avg ? x : (x > 0.0 ? x : 0.0);
}
precise float column_sum(uint roff, uint n, uint width, uint col, bool avg) {
    precise float s = 0.0;
    for (uint a = 0u; a < n; ++a) s += weight_of(roff, width, col, a, avg);
    return s;
}
float strategy_of(uint roff, uint n, uint width, uint col, uint a, bool avg, float sum) {
    return sum > 0.0 ? weight_of(roff, width, col, a, avg) / sum : 1.0 / float(n);
}

// Hand h's two cards.
void hand_cards(uint p, uint h, out uint c1, out uint c2) {
    uint w = itab[OFF_CARDS + p * H + h];
    c1 = w & 0xFFu;
    c2 = (w >> 8u) & 0xFFu;
}

// P(k): the reach of the k weakest opponent hands of a terminal's prefix row.
float prefix_at(uint base, uint k) { return pref[base + PL + (k >> 5u)] + pref[base + k]; }

// Packed-row helpers.
float scale_of(uint slot, uint which) { return sc[which == 0u ? slot : SC_S + slot]; }
