# Embeds the region rule document (regions.json) into quorvine_nodes.
#
# Included from src/nodes/CMakeLists.txt, this file adds a build step that writes
# region_rules_document.cpp into the build folder whenever the document changes. Run with
# `cmake -P`, it is that build step: it needs DOCUMENT and OUTPUT, and defines
# node_metadata::rules_document with the document's bytes as a raw string literal.

# A raw string literal cannot hold its own closing sequence; the document may not contain it.
set(QUORVINE_REGIONS_DELIMITER "quorvine_regions")

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${DOCUMENT}" document_text)
  string(FIND "${document_text}" ")${QUORVINE_REGIONS_DELIMITER}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${DOCUMENT} contains the closing sequence of its string literal")
  endif()
  file(WRITE "${OUTPUT}" "// Generated from src/nodes/regions.json by src/nodes/region_rules.cmake; do not edit.
#include <string_view>

#include \"nodes/node_metadata.hpp\"

namespace quorvine::node_metadata {

std::string_view rules_document() {
  return R\"${QUORVINE_REGIONS_DELIMITER}(${document_text})${QUORVINE_REGIONS_DELIMITER}\";
}

}  // namespace quorvine::node_metadata
")
  return()
endif()

set(QUORVINE_REGIONS_DOCUMENT "${CMAKE_CURRENT_LIST_DIR}/regions.json")
set(QUORVINE_REGIONS_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/region_rules_document.cpp")
add_custom_command(
  OUTPUT "${QUORVINE_REGIONS_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" "-DDOCUMENT=${QUORVINE_REGIONS_DOCUMENT}"
          "-DOUTPUT=${QUORVINE_REGIONS_SOURCE}" -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS "${QUORVINE_REGIONS_DOCUMENT}" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the region rule document"
  VERBATIM)
target_sources(quorvine_nodes PRIVATE "${QUORVINE_REGIONS_SOURCE}")
