# orvel_embed_assets(<target> DIST <folder> FUNCTION <name> [DEPENDS ...])
# A static library embedding every file of <folder> as the AssetBundle returned
# by orvel::<name>(). The packer runs when a dependency changes; its outputs are
# rewritten only when their content changes, so nothing recompiles needlessly.
function(orvel_embed_assets target)
  cmake_parse_arguments(E "" "DIST;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/assets/${target})
  file(MAKE_DIRECTORY ${out})
  add_custom_command(
    OUTPUT ${out}/pack.stamp
    BYPRODUCTS ${out}/asset_index.cpp ${out}/assets.bin
    COMMAND orvel_asset_pack ${E_DIST} ${out} ${E_FUNCTION}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/pack.stamp
    DEPENDS orvel_asset_pack ${E_DEPENDS}
    COMMENT "Packing the web front end assets for ${target}")
  add_custom_target(${target}_pack DEPENDS ${out}/pack.stamp)
  set_source_files_properties(${out}/asset_index.cpp PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${out}/assets.bin)
  add_library(${target} STATIC ${out}/asset_index.cpp)
  add_dependencies(${target} ${target}_pack)
  target_link_libraries(${target} PUBLIC orvel_context)
endfunction()
