#version 450
// The layer's own check: out[i] = in[i] * p.scale + p.add over p.count words, with the
// parameters read through a dynamic uniform offset.
layout(local_size_x = 64) in;
layout(std140, set = 0, binding = 0) uniform Params { uint count; float scale; float add; uint pad; } p;
layout(std430, set = 0, binding = 1) readonly buffer In { float src[]; };
layout(std430, set = 0, binding = 2) buffer Out { float dst[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < p.count) dst[i] = src[i] * p.scale + p.add;
}
