# launcher_build_config(<target> [BASE_URL url] [STATUS_URL url] [BUILD_ID id] [TEST_CA_FILE path]
#                       [RELEASE_KEYS key...] [RELEASE_KEY_FILE path])
# Compiles the build constants into <target>; unset values take the cache defaults.
# TEST_CA_FILE (test executables only) replaces the system's trusted certificates.
# RELEASE_KEYS: one or two minisign public keys (their base64 lines, "RW..."); a launcher
# built with keys trusts only manifests and launchers signed by one of them.
# RELEASE_KEY_FILE: instead, the public key file that another rule of the build writes (the
# demo's key, made at build time); the constants are then generated when it changes.
function(launcher_build_config target)
  cmake_parse_arguments(ARG "" "BASE_URL;STATUS_URL;BUILD_ID;TEST_CA_FILE;RELEASE_KEY_FILE" "RELEASE_KEYS" ${ARGN})
  if(NOT DEFINED ARG_BASE_URL)
    set(ARG_BASE_URL "${LAUNCHER_BASE_URL}")
  endif()
  if(NOT DEFINED ARG_STATUS_URL)
    set(ARG_STATUS_URL "${LAUNCHER_STATUS_URL}")
  endif()
  if(NOT DEFINED ARG_BUILD_ID)
    set(ARG_BUILD_ID "${LAUNCHER_BUILD_ID}")
  endif()
  if(NOT DEFINED ARG_RELEASE_KEYS)
    set(ARG_RELEASE_KEYS "${LAUNCHER_RELEASE_KEYS}")
  endif()
  if(NOT ARG_BASE_URL MATCHES "/$")
    message(FATAL_ERROR "${target}: the base URL must end in '/': ${ARG_BASE_URL}")
  endif()
  launcher_check_release_keys("${target}" "${ARG_RELEASE_KEYS}")
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.build_config.cpp")
  if(ARG_RELEASE_KEY_FILE)
    add_custom_command(
      OUTPUT "${generated}"
      COMMAND "${CMAKE_COMMAND}" "-DTEMPLATE=${PROJECT_SOURCE_DIR}/cmake/build_config.cpp.in" "-DOUTPUT=${generated}"
              "-DARG_BASE_URL=${ARG_BASE_URL}" "-DARG_STATUS_URL=${ARG_STATUS_URL}" "-DARG_BUILD_ID=${ARG_BUILD_ID}"
              "-DARG_TEST_CA_FILE=${ARG_TEST_CA_FILE}" "-DKEY_FILE=${ARG_RELEASE_KEY_FILE}"
              -P "${PROJECT_SOURCE_DIR}/cmake/LauncherBuildConfigGenerate.cmake"
      DEPENDS "${ARG_RELEASE_KEY_FILE}" "${PROJECT_SOURCE_DIR}/cmake/build_config.cpp.in"
              "${PROJECT_SOURCE_DIR}/cmake/LauncherBuildConfigGenerate.cmake"
      COMMENT "Build constants of ${target} with the key of ${ARG_RELEASE_KEY_FILE}"
      VERBATIM)
  else()
    list(JOIN ARG_RELEASE_KEYS ";" ARG_RELEASE_KEYS_TEXT)
    configure_file("${PROJECT_SOURCE_DIR}/cmake/build_config.cpp.in" "${generated}" @ONLY)
  endif()
  target_sources(${target} PRIVATE "${generated}")
endfunction()

# One or two minisign public keys, each the base64 of "Ed", a key id and 32 bytes.
function(launcher_check_release_keys target keys)
  list(LENGTH keys count)
  if(count GREATER 2)
    message(FATAL_ERROR "${target}: LAUNCHER_RELEASE_KEYS holds one or two public keys, not ${count}")
  endif()
  foreach(key IN LISTS keys)
    if(NOT key MATCHES "^RW[A-Za-z0-9+/]+$")
      message(FATAL_ERROR "${target}: \"${key}\" in LAUNCHER_RELEASE_KEYS is no minisign public key "
                          "(the base64 line of its .pub file, \"RW...\")")
    endif()
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 56)
      message(FATAL_ERROR "${target}: \"${key}\" in LAUNCHER_RELEASE_KEYS has ${length} characters, not 56")
    endif()
  endforeach()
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
