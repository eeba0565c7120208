# Embedding a front-end output folder as an AssetTable (morvane/config/assets.hpp).
#
# morvane_embed_assets(<target> FOLDER <dir> [DEPENDS <targets or files>...]
#                      [FUNCTION <ns::name>] [QUALITY <0..11>])
#
# Makes the static library <target> defining `const AssetTable& <FUNCTION>()` (default
# morvane::config::embedded_assets) over every file below <dir>. The folder is walked when the
# project is built, not when it is configured, so it may be produced by another target of the
# same build: name that target (or its output files) in DEPENDS. FOLDER and DEPENDS may hold
# generator expressions. QUALITY is Brotli's (default: 11 in release builds, else 9).
#
# The generator runs on every build: a folder written by another build step is seen in the same
# build even when that step announces no outputs. It rewrites its outputs only when their bytes
# change and recompresses only changed contents, so an unchanged folder costs a walk and a hash.
# The generator itself is the host tool morvane_embed_assets_tool (app/config).

function(morvane_embed_assets target)
  cmake_parse_arguments(ARG "" "FOLDER;FUNCTION;QUALITY" "DEPENDS" ${ARGN})
  if(NOT ARG_FOLDER)
    message(FATAL_ERROR "morvane_embed_assets(${target}): FOLDER is required")
  endif()
  if(NOT ARG_FUNCTION)
    set(ARG_FUNCTION morvane::config::embedded_assets)
  endif()
  if(NOT ARG_QUALITY)
    # Quality 11 costs about eight times the time of 9 for a tenth less size: only release
    # builds pay it.
    set(ARG_QUALITY "$<IF:$<CONFIG:Release>,11,9>")
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.assets)
  set(source ${dir}/${target}.cpp)
  set(blob ${dir}/${target}.bin)
  file(MAKE_DIRECTORY ${dir})

  add_custom_target(${target}_generate
    COMMAND morvane_embed_assets_tool
            --folder "${ARG_FOLDER}" --source ${source} --blob ${blob}
            --function ${ARG_FUNCTION} --quality ${ARG_QUALITY}
    BYPRODUCTS ${source} ${blob} ${blob}.manifest
    DEPENDS morvane_embed_assets_tool ${ARG_DEPENDS}
    COMMENT "Embedding the assets of ${target}"
    VERBATIM)

  add_library(${target} STATIC ${source})
  add_dependencies(${target} ${target}_generate)
  # The blob enters the object through .incbin, which the compiler's dependency scan misses.
  set_source_files_properties(${source} PROPERTIES GENERATED ON OBJECT_DEPENDS ${blob})
  target_link_libraries(${target} PUBLIC morvane::config)
  morvane_warnings(${target})
endfunction()
