# The key update packages are verified with: a deployment setting, or else a key pair made once
# per build tree, whose secret half the signing tool `quorvine-update-sign` uses.
set(QUORVINE_UPDATE_KEY_DIR "${CMAKE_BINARY_DIR}/update-signing")
set(QUORVINE_UPDATE_SECRET_KEY_FILE "${QUORVINE_UPDATE_KEY_DIR}/update.key")
if(NOT QUORVINE_UPDATE_PUBLIC_KEY)
  if(NOT EXISTS "${QUORVINE_UPDATE_SECRET_KEY_FILE}")
    try_run(update_keygen_ran update_keygen_built "${QUORVINE_UPDATE_KEY_DIR}/keygen"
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
    file(WRITE "${QUORVINE_UPDATE_KEY_DIR}/update.pub" "${update_keygen_public}\n")
    file(WRITE "${QUORVINE_UPDATE_SECRET_KEY_FILE}" "${update_keygen_secret}\n")
    file(CHMOD "${QUORVINE_UPDATE_SECRET_KEY_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  file(STRINGS "${QUORVINE_UPDATE_KEY_DIR}/update.pub" QUORVINE_UPDATE_BUILD_PUBLIC_KEY LIMIT_COUNT 1)
else()
  set(QUORVINE_UPDATE_BUILD_PUBLIC_KEY "${QUORVINE_UPDATE_PUBLIC_KEY}")
endif()
