# The key update packages are verified with: a deployment setting, or else a key pair made once
# per build tree, whose secret half the signing tool `quorvine-update-sign` uses. Built by an
# ordinary user, the key is root's (QUORVINE_SIGN_AS_ROOT): the setting holds its public half.

# Writes a new key pair into `dir` (update.pub, the public key setting, and `secret_file`), unless
# the secret file exists.
function(quorvine_make_update_key dir secret_file)
  if(EXISTS "${secret_file}")
    return()
  endif()
  try_run(update_keygen_ran update_keygen_built "${dir}/keygen"
          "${CMAKE_CURRENT_LIST_DIR}/keygen.cpp"
          LINK_LIBRARIES ${SODIUM_LINK_LIBRARIES}
          CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${SODIUM_INCLUDE_DIRS}"
          RUN_OUTPUT_VARIABLE update_keygen_output)
  if(NOT update_keygen_built OR NOT update_keygen_ran EQUAL 0)
    message(FATAL_ERROR "cannot make the update-signing key pair")
  endif()
  string(REPLACE "\n" ";" update_keygen_lines "${update_keygen_output}")
  list(GET update_keygen_lines 0 update_keygen_public)
  list(GET update_keygen_lines 1 update_keygen_secret)
  file(WRITE "${dir}/update.pub" "${update_keygen_public}\n")
  file(WRITE "${secret_file}" "${update_keygen_secret}\n")
  file(CHMOD "${secret_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

set(QUORVINE_UPDATE_KEY_DIR "${CMAKE_BINARY_DIR}/update-signing")
set(QUORVINE_UPDATE_SECRET_KEY_FILE "${QUORVINE_UPDATE_KEY_DIR}/update.key")
if(NOT QUORVINE_UPDATE_PUBLIC_KEY)
  quorvine_make_update_key("${QUORVINE_UPDATE_KEY_DIR}" "${QUORVINE_UPDATE_SECRET_KEY_FILE}")
  file(STRINGS "${QUORVINE_UPDATE_KEY_DIR}/update.pub" QUORVINE_UPDATE_BUILD_PUBLIC_KEY LIMIT_COUNT 1)
else()
  set(QUORVINE_UPDATE_BUILD_PUBLIC_KEY "${QUORVINE_UPDATE_PUBLIC_KEY}")
endif()

# The tests' own update key: only the tests' builds of the application trust it.
set(QUORVINE_TEST_UPDATE_KEY_DIR "${CMAKE_BINARY_DIR}/test-update-signing")
set(QUORVINE_TEST_UPDATE_SECRET_KEY_FILE "${QUORVINE_TEST_UPDATE_KEY_DIR}/update.key")
quorvine_make_update_key("${QUORVINE_TEST_UPDATE_KEY_DIR}" "${QUORVINE_TEST_UPDATE_SECRET_KEY_FILE}")
file(STRINGS "${QUORVINE_TEST_UPDATE_KEY_DIR}/update.pub" QUORVINE_TEST_UPDATE_PUBLIC_KEY
     LIMIT_COUNT 1)
