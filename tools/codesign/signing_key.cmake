# The build's code-signing key: made once per build tree (or given as a setting), its public half
# compiled in as the verifying key and its secret half used by the signing tool.
set(QUORVINE_CODESIGN_KEY_DIR "${CMAKE_BINARY_DIR}/codesign")
set(QUORVINE_CODESIGN_SECRET_KEY_FILE "${QUORVINE_CODESIGN_KEY_DIR}/signing.key" CACHE FILEPATH
    "Ed25519 secret key (hex) the build signs the bundle with")
if(NOT EXISTS "${QUORVINE_CODESIGN_SECRET_KEY_FILE}")
  try_run(keygen_ran keygen_built "${QUORVINE_CODESIGN_KEY_DIR}/keygen"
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
  file(WRITE "${QUORVINE_CODESIGN_KEY_DIR}/signing.pub" "${keygen_public}\n")
  file(WRITE "${QUORVINE_CODESIGN_SECRET_KEY_FILE}" "${keygen_secret}\n")
  file(CHMOD "${QUORVINE_CODESIGN_SECRET_KEY_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
if(NOT QUORVINE_CODESIGN_PUBLIC_KEY)
  file(STRINGS "${QUORVINE_CODESIGN_KEY_DIR}/signing.pub" QUORVINE_CODESIGN_PUBLIC_KEY LIMIT_COUNT 1)
endif()
