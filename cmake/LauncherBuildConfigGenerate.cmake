# Writes a target's build constants with the release key read from a public key file
# (launcher_build_config with RELEASE_KEY_FILE): cmake -DTEMPLATE=... -DOUTPUT=... -DKEY_FILE=...
# -DARG_BASE_URL=... -DARG_STATUS_URL=... -DARG_BUILD_ID=... -DARG_TEST_CA_FILE=... -P this file
file(STRINGS "${KEY_FILE}" lines)
set(ARG_RELEASE_KEYS_TEXT "")
foreach(line IN LISTS lines)
  if(line MATCHES "^RW[A-Za-z0-9+/]+$")
    set(ARG_RELEASE_KEYS_TEXT "${line}")
  endif()
endforeach()
if(ARG_RELEASE_KEYS_TEXT STREQUAL "")
  message(FATAL_ERROR "no minisign public key in ${KEY_FILE}")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
