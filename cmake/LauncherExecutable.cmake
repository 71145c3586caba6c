# launcher_build_config(<target> [BASE_URL url] [STATUS_URL url] [BUILD_ID id] [TEST_CA_FILE path])
# Compiles the build constants into <target>; unset values take the cache defaults.
# TEST_CA_FILE (test executables only) replaces the system's trusted certificates.
function(launcher_build_config target)
  cmake_parse_arguments(ARG "" "BASE_URL;STATUS_URL;BUILD_ID;TEST_CA_FILE" "" ${ARGN})
  if(NOT DEFINED ARG_BASE_URL)
    set(ARG_BASE_URL "${LAUNCHER_BASE_URL}")
  endif()
  if(NOT DEFINED ARG_STATUS_URL)
    set(ARG_STATUS_URL "${LAUNCHER_STATUS_URL}")
  endif()
  if(NOT DEFINED ARG_BUILD_ID)
    set(ARG_BUILD_ID "${LAUNCHER_BUILD_ID}")
  endif()
  if(NOT ARG_BASE_URL MATCHES "/$")
    message(FATAL_ERROR "${target}: the base URL must end in '/': ${ARG_BASE_URL}")
  endif()
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.build_config.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/build_config.cpp.in" "${generated}" @ONLY)
  target_sources(${target} PRIVATE "${generated}")
endfunction()

# launcher_add_executable(<name> [BASE_URL url] [STATUS_URL url] [BUILD_ID id])
# The launcher executable: start-up sequence, window shell and library, with its own
# build constants.
function(launcher_add_executable name)
  add_executable(${name} "${PROJECT_SOURCE_DIR}/src/main.cpp")
  target_link_libraries(${name} PRIVATE launcher_shell launcher_lib)
  launcher_build_config(${name} ${ARGN})
  launcher_warnings(${name})
  if(WIN32)
    # Manifest, icon and version block; CMake's Windows platforms enable the RC language.
    target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/resources/windows/launcher.rc")
    # A window program (the Windows subsystem): no console of its own opens beside the
    # window. Its streams reach a caller that captures them; see attachCallerConsole.
    set_target_properties(${name} PROPERTIES WIN32_EXECUTABLE ON)
  endif()
endfunction()
