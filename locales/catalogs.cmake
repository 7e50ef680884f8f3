# Embeds the Fluent catalogs (locales/*.ftl) into quorvine_store.
#
# Included from src/store/CMakeLists.txt, this file adds a build step that writes
# i18n_catalogs.cpp into the build folder whenever a catalog changes (adding or removing a catalog
# re-runs the configuration). Run with `cmake -P`, it is that build step: it needs CATALOG_DIR and
# OUTPUT, and defines i18n::builtin_catalog with every catalog's text as a raw string literal.

# A raw string literal cannot hold its own closing sequence; no catalog may contain it.
set(QUORVINE_CATALOG_DELIMITER "quorvine_ftl")

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB catalog_files "${CATALOG_DIR}/*.ftl")
  list(SORT catalog_files)
  if(NOT catalog_files)
    message(FATAL_ERROR "no catalogs (*.ftl) in ${CATALOG_DIR}")
  endif()
  set(entries "")
  foreach(catalog_file IN LISTS catalog_files)
    get_filename_component(language_id "${catalog_file}" NAME_WLE)
    file(READ "${catalog_file}" catalog_text)
    string(FIND "${catalog_text}" ")${QUORVINE_CATALOG_DELIMITER}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${catalog_file} contains the closing sequence of its string literal")
    endif()
    string(APPEND entries
           "    {\"${language_id}\", R\"${QUORVINE_CATALOG_DELIMITER}(${catalog_text})${QUORVINE_CATALOG_DELIMITER}\"sv},\n")
  endforeach()
  file(WRITE "${OUTPUT}" "// Generated from locales/*.ftl by locales/catalogs.cmake; do not edit.
#include <optional>
#include <string_view>
#include <utility>

#include \"store/i18n.hpp\"

namespace quorvine::i18n {
namespace {

// The literal operator takes each text's length from the literal: measuring a catalog of this
// size character by character would pass the compiler's limit on constant evaluation.
using namespace std::string_view_literals;

constexpr std::pair<std::string_view, std::string_view> kCatalogs[] = {
${entries}};

}  // namespace

std::optional<std::string_view> builtin_catalog(std::string_view id) {
  for (const auto& [language_id, catalog] : kCatalogs) {
    if (language_id == id) {
      return catalog;
    }
  }
  return std::nullopt;
}

}  // namespace quorvine::i18n
")
  return()
endif()

file(GLOB QUORVINE_CATALOG_FILES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.ftl")
set(QUORVINE_CATALOG_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/i18n_catalogs.cpp")
add_custom_command(
  OUTPUT "${QUORVINE_CATALOG_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" "-DCATALOG_DIR=${CMAKE_CURRENT_LIST_DIR}"
          "-DOUTPUT=${QUORVINE_CATALOG_SOURCE}" -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${QUORVINE_CATALOG_FILES} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the message catalogs"
  VERBATIM)
target_sources(quorvine_store PRIVATE "${QUORVINE_CATALOG_SOURCE}")
