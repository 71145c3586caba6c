# launcher_embed_files(<target> FUNCTION <name> BASE_DIR <dir> [FILES <file>...] [GLOB_RECURSE <pattern>...])
#
# Compiles files into <target> as a table of (path relative to BASE_DIR, bytes) that the
# function `kestrune::shell::EmbeddedFiles kestrune::shell::<name>()` answers (see
# src/shell/embedded.hpp); the code that uses it declares the function.
# GLOB_RECURSE patterns are relative to BASE_DIR and looked at again on every build, so a
# new file brings its own reconfigure. The source is regenerated only when a file changes.
function(launcher_embed_files target)
  cmake_parse_arguments(ARG "" "FUNCTION;BASE_DIR" "FILES;GLOB_RECURSE" ${ARGN})
  if(NOT ARG_FUNCTION OR NOT ARG_BASE_DIR)
    message(FATAL_ERROR "launcher_embed_files(${target}): FUNCTION and BASE_DIR are required")
  endif()
  get_filename_component(base "${ARG_BASE_DIR}" ABSOLUTE)
  set(files)
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${base}")
    list(APPEND files "${file}")
  endforeach()
  foreach(pattern IN LISTS ARG_GLOB_RECURSE)
    file(GLOB_RECURSE globbed LIST_DIRECTORIES false CONFIGURE_DEPENDS "${base}/${pattern}")
    list(APPEND files ${globbed})
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(SORT files)

  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFilesGenerate.cmake")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/${ARG_FUNCTION}.embedded.cpp")
  set(manifest "${CMAKE_CURRENT_BINARY_DIR}/generated/${ARG_FUNCTION}.embedded.list")
  # The manifest changes only when the file list does, so the source is not rebuilt on
  # every configure.
  string(REPLACE ";" "\n" manifest_text "${files}")
  file(CONFIGURE OUTPUT "${manifest}" CONTENT "${manifest_text}\n")
  # MSVC caps string literals at 64 KiB; other compilers read long literals far faster
  # than long initialiser lists.
  if(MSVC)
    set(style array)
  else()
    set(style literal)
  endif()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DOUTPUT=${output} -DMANIFEST=${manifest} -DBASE_DIR=${base}
            -DFUNCTION=${ARG_FUNCTION} -DSTYLE=${style} -P "${script}"
    DEPENDS ${files} "${manifest}" "${script}"
    COMMENT "Embedding ${ARG_FUNCTION} (${base})"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
