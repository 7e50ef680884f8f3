# The build's code-signing key: made once per build tree (or given as a setting), its public half
# compiled in as the verifying key and its secret half used by the signing tool. Built by an
# ordinary user, the keys are root's (QUORVINE_SIGN_AS_ROOT, scripts/root-signing.sh): made and
# used as root in a folder only root reads, the build given their public halves.
set(QUORVINE_CODESIGN_TEAM "QUORVINE01" CACHE STRING "Signing team the build signs the bundle as")
option(QUORVINE_SIGN_AS_ROOT
       "The signing keys are root's (scripts/root-signing.sh), never files of the build tree" OFF)
set(QUORVINE_CODESIGN_KEY_DIR "${CMAKE_BINARY_DIR}/codesign")
set(QUORVINE_CODESIGN_SECRET_KEY_FILE "${QUORVINE_CODESIGN_KEY_DIR}/signing.key" CACHE FILEPATH
    "Ed25519 secret key (hex) the build signs the bundle with")

# Writes a new Ed25519 key pair as `<dir>/signing.pub` and the secret file, unless it exists.
function(quorvine_make_signing_key dir secret_file)
  if(EXISTS "${secret_file}")
    return()
  endif()
  try_run(keygen_ran keygen_built "${dir}/keygen"
          "${CMAKE_CURRENT_LIST_DIR}/keygen.cpp"
          LINK_LIBRARIES ${SODIUM_LINK_LIBRARIES}
          CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${SODIUM_INCLUDE_DIRS}"
          RUN_OUTPUT_VARIABLE keygen_output)
  if(NOT keygen_built OR NOT keygen_ran EQUAL 0)
    message(FATAL_ERROR "cannot make the code-signing key pair")
  endif()
  string(REPLACE "\n" ";" keygen_lines "${keygen_output}")
  list(GET keygen_lines 0 keygen_public)
  list(GET keygen_lines 1 keygen_secret)
  file(WRITE "${dir}/signing.pub" "${keygen_public}\n")
  file(WRITE "${secret_file}" "${keygen_secret}\n")
  file(CHMOD "${secret_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

if(QUORVINE_SIGN_AS_ROOT)
  if(NOT QUORVINE_CODESIGN_PUBLIC_KEY OR NOT QUORVINE_UPDATE_PUBLIC_KEY)
    message(FATAL_ERROR "QUORVINE_SIGN_AS_ROOT needs QUORVINE_CODESIGN_PUBLIC_KEY and "
                        "QUORVINE_UPDATE_PUBLIC_KEY (scripts/root-signing.sh keys prints them)")
  endif()
  # Secret keys an earlier build of this tree made as its user sign nothing any more.
  file(REMOVE "${QUORVINE_CODESIGN_SECRET_KEY_FILE}" "${CMAKE_BINARY_DIR}/update-signing/update.key")
elseif(QUORVINE_CODESIGN_PUBLIC_KEY)
  if(NOT EXISTS "${QUORVINE_CODESIGN_SECRET_KEY_FILE}")
    message(FATAL_ERROR "QUORVINE_CODESIGN_PUBLIC_KEY is given without its secret key file "
                        "QUORVINE_CODESIGN_SECRET_KEY_FILE")
  endif()
else()
  quorvine_make_signing_key("${QUORVINE_CODESIGN_KEY_DIR}" "${QUORVINE_CODESIGN_SECRET_KEY_FILE}")
  file(STRINGS "${QUORVINE_CODESIGN_KEY_DIR}/signing.pub" QUORVINE_CODESIGN_PUBLIC_KEY LIMIT_COUNT 1)
endif()

# The tests' own key and team: only the test programs built to trust them (the tests' launchd,
# helper, `open` and helper client) accept what they sign, never the build's programs.
set(QUORVINE_TEST_CODESIGN_TEAM "TESTTEAM01")
set(QUORVINE_TEST_CODESIGN_KEY_DIR "${CMAKE_BINARY_DIR}/test-codesign")
set(QUORVINE_TEST_CODESIGN_SECRET_KEY_FILE "${QUORVINE_TEST_CODESIGN_KEY_DIR}/signing.key")
quorvine_make_signing_key("${QUORVINE_TEST_CODESIGN_KEY_DIR}"
                          "${QUORVINE_TEST_CODESIGN_SECRET_KEY_FILE}")
file(STRINGS "${QUORVINE_TEST_CODESIGN_KEY_DIR}/signing.pub" QUORVINE_TEST_CODESIGN_PUBLIC_KEY
     LIMIT_COUNT 1)
