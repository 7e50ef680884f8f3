# Builds the page (ui/) with esbuild and embeds the result into quorvine_shell.
#
# Included from src/shell/CMakeLists.txt. The build step runs ui/build.mjs, which prints the size of
# what is served; the embed step (this file run with `cmake -P`, given PAGE_DIR, CATALOG_DIR and
# OUTPUT) writes page_assets.cpp with every file as a byte array, and beside each text file its gzip
# twin. The catalogs to embed are named from the sources: the page folder may hold stale files.

set(QUORVINE_PAGE_FILES index.html start.js app.js app.css icon.png)
# The files build.mjs also writes gzipped (name + ".gz").
set(QUORVINE_PAGE_COMPRESSED "\\.(html|js|css|json)$")
# The catalogs loaded when their language is needed, each compiled into one file of data that is all
# its language needs (the script carries none).
function(quorvine_page_catalogs catalog_dir out)
  file(GLOB catalogs RELATIVE "${catalog_dir}" "${catalog_dir}/*.ftl")
  list(SORT catalogs)
  list(TRANSFORM catalogs REPLACE "\\.ftl$" ".json")
  list(TRANSFORM catalogs PREPEND "locales/")
  set(${out} ${catalogs} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  quorvine_page_catalogs("${CATALOG_DIR}" catalogs)
  list(APPEND QUORVINE_PAGE_FILES ${catalogs})
  set(entries "")
  set(arrays "")
  set(index 0)
  foreach(name IN LISTS QUORVINE_PAGE_FILES)
    file(READ "${PAGE_DIR}/${name}" bytes HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
    set(gzip_body "{}")
    if(name MATCHES "${QUORVINE_PAGE_COMPRESSED}")
      file(READ "${PAGE_DIR}/${name}.gz" gzip_bytes HEX)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," gzip_bytes "${gzip_bytes}")
      string(APPEND arrays "const char kGzip${index}[] = {${gzip_bytes}};\n")
      set(gzip_body "std::string_view(kGzip${index}, sizeof kGzip${index})")
    endif()
    if(name MATCHES "\\.html$")
      set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
      set(type "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.css$")
      set(type "text/css; charset=utf-8")
    elseif(name MATCHES "\\.json$")
      set(type "application/json; charset=utf-8")
    else()
      set(type "image/png")
    endif()
    string(APPEND arrays "const char kFile${index}[] = {${bytes}};\n")
    string(APPEND entries
           "    {\"/${name}\", \"${type}\", std::string_view(kFile${index}, sizeof kFile${index}), ${gzip_body}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE "${OUTPUT}" "// Generated from the page build by ui/page.cmake; do not edit.
#include \"shell/page_assets.hpp\"

#include <array>

namespace quorvine::shell {
namespace {

${arrays}
const std::array<PageAsset, ${index}> kAssets = {{
${entries}}};

}  // namespace

std::optional<PageAsset> page_asset(std::string_view path) {
  if (path == \"/\") {
    path = \"/index.html\";
  }
  for (const PageAsset& asset : kAssets) {
    if (asset.path == path) {
      return asset;
    }
  }
  return std::nullopt;
}

}  // namespace quorvine::shell
")
  return()
endif()

set(QUORVINE_UI_DIR "${PROJECT_SOURCE_DIR}/ui")
find_program(QUORVINE_NODE node REQUIRED)
if(NOT EXISTS "${QUORVINE_UI_DIR}/node_modules/.package-lock.json")
  message(FATAL_ERROR "The page's npm packages are missing: run scripts/install-deps.sh")
endif()

file(GLOB_RECURSE QUORVINE_PAGE_SOURCES CONFIGURE_DEPENDS "${QUORVINE_UI_DIR}/src/*"
     "${QUORVINE_UI_DIR}/public/*")
file(GLOB QUORVINE_PAGE_CATALOGS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/locales/*.ftl")
set(QUORVINE_PAGE_DIR "${CMAKE_BINARY_DIR}/page")
quorvine_page_catalogs("${PROJECT_SOURCE_DIR}/locales" QUORVINE_PAGE_FETCHED_CATALOGS)
list(APPEND QUORVINE_PAGE_FILES ${QUORVINE_PAGE_FETCHED_CATALOGS})
set(QUORVINE_PAGE_OUTPUTS "")
foreach(name IN LISTS QUORVINE_PAGE_FILES)
  list(APPEND QUORVINE_PAGE_OUTPUTS "${QUORVINE_PAGE_DIR}/${name}")
  if(name MATCHES "${QUORVINE_PAGE_COMPRESSED}")
    list(APPEND QUORVINE_PAGE_OUTPUTS "${QUORVINE_PAGE_DIR}/${name}.gz")
  endif()
endforeach()
add_custom_command(
  OUTPUT ${QUORVINE_PAGE_OUTPUTS}
  COMMAND "${QUORVINE_NODE}" "${QUORVINE_UI_DIR}/build.mjs" "${QUORVINE_PAGE_DIR}"
  DEPENDS ${QUORVINE_PAGE_SOURCES} ${QUORVINE_PAGE_CATALOGS} "${QUORVINE_UI_DIR}/build.mjs"
          "${QUORVINE_UI_DIR}/package-lock.json"
  WORKING_DIRECTORY "${QUORVINE_UI_DIR}"
  COMMENT "Building the page"
  VERBATIM)
set(QUORVINE_PAGE_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/page_assets.cpp")
add_custom_command(
  OUTPUT "${QUORVINE_PAGE_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" "-DPAGE_DIR=${QUORVINE_PAGE_DIR}"
          "-DCATALOG_DIR=${PROJECT_SOURCE_DIR}/locales" "-DOUTPUT=${QUORVINE_PAGE_SOURCE}"
          -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${QUORVINE_PAGE_OUTPUTS} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the page"
  VERBATIM)
target_sources(quorvine_shell PRIVATE "${QUORVINE_PAGE_SOURCE}")
