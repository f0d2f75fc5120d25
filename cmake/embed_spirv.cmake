# Writes OUT: one array of 32-bit words per NAMES entry (comma-separated) read from DIR/<name>.spv, and the
# lookup `gto::gpu::shader_spirv(name)`.
set(body "// Generated from the compute shaders; do not edit.\n#include \"gto-engine/src/gpu/spirv.h\"\n\nnamespace gto::gpu {\nnamespace {\n")
set(table "")
string(REPLACE "," ";" NAMES "${NAMES}")
foreach(name ${NAMES})
  file(READ ${DIR}/${name}.spv hex HEX)
  # SPIR-V is little-endian words: reverse the bytes of each group of four.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])" "0x\\4\\3\\2\\1u," words "${hex}")
  string(APPEND body "const std::uint32_t k_${name}[] = {${words}};\n")
  string(APPEND table "    {\"${name}\", k_${name}, sizeof(k_${name}) / 4},\n")
endforeach()
string(APPEND body "struct Entry { const char* name; const std::uint32_t* words; std::size_t count; };\nconst Entry kShaders[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND body "std::span<const std::uint32_t> shader_spirv(std::string_view name) {\n    for (const Entry& e : kShaders)\n        if (name == e.name) return {e.words, e.count};\n    return {};\n}\n\n}  // namespace gto::gpu\n")
file(WRITE ${OUT} "${body}")
