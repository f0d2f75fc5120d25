# The GPU solver's compute shaders: GLSL 450 compiled by glslc at build time and embedded
# in gto_engine as SPIR-V words (gto-engine/src/gpu/spirv.h names them).
find_package(Vulkan REQUIRED)
find_program(GLSLC glslc REQUIRED)

set(NORVIK_SHADER_DIR ${CMAKE_SOURCE_DIR}/gto-engine/src/gpu/shaders)
set(NORVIK_SPV_DIR ${CMAKE_BINARY_DIR}/spirv)
file(MAKE_DIRECTORY ${NORVIK_SPV_DIR})
file(GLOB NORVIK_SHADER_SOURCES CONFIGURE_DEPENDS ${NORVIK_SHADER_DIR}/*.comp)
file(GLOB NORVIK_SHADER_INCLUDES CONFIGURE_DEPENDS ${NORVIK_SHADER_DIR}/*.glsl)

set(spv_files "")
set(spv_names "")
foreach(src ${NORVIK_SHADER_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  set(out ${NORVIK_SPV_DIR}/${name}.spv)
  add_custom_command(OUTPUT ${out}
    COMMAND ${GLSLC} --target-env=vulkan1.1 -Werror -I ${NORVIK_SHADER_DIR} -o ${out} ${src}
    DEPENDS ${src} ${NORVIK_SHADER_INCLUDES}
    COMMENT "glslc ${name}.comp")
  list(APPEND spv_files ${out})
  list(APPEND spv_names ${name})
endforeach()

set(embedded ${NORVIK_SPV_DIR}/spirv_embedded.cpp)
# A list would split into separate arguments of the command line: pass it comma-separated.
string(REPLACE ";" "," spv_names_csv "${spv_names}")
add_custom_command(OUTPUT ${embedded}
  COMMAND ${CMAKE_COMMAND} -DOUT=${embedded} -DDIR=${NORVIK_SPV_DIR} -DNAMES=${spv_names_csv}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake
  DEPENDS ${spv_files} ${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake
  COMMENT "embed SPIR-V")
target_sources(gto_engine PRIVATE ${embedded})
target_link_libraries(gto_engine PUBLIC Vulkan::Vulkan)
