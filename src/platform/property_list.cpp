/*
 * Turns raw bytes into a libplist tree, copies the strings and arrays of strings at its top level
 * into standard containers, and frees the tree before returning, so the result holds nothing of
 * libplist's.
 */
#include "platform/property_list.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace quorvine::platform::property_list {
namespace {

std::optional<std::string> string_of(plist_t item) {
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) {
    return std::nullopt;
  }
  // libplist hands out a heap copy of the text, which is the caller's to free.
  char* text = nullptr;
  plist_get_string_val(item, &text);
  if (text == nullptr) {
    return std::nullopt;
  }
  std::string value(text);
  std::free(text);
  return value;
}

}  // namespace

base::Result<TopLevel, std::string> parse(std::string_view bytes) {
  // The size is narrowed to 32 bits below; without this limit 4294967306 bytes would be parsed as
  // 10.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(std::string("the data is not a property list"));
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) {
    return base::fail(std::string("the data is not a property list in a known format"));
  }
  TopLevel out;
  // Any other root still succeeds, with `dictionary` false and both maps empty.
  if (plist_get_node_type(root) == PLIST_DICT) {
    out.dictionary = true;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root, &iter);
    while (iter != nullptr) {
      char* key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(root, iter, &key, &item);
      // A null key marks the end of the dictionary; `iter` itself does not become null.
      if (key == nullptr) {
        break;
      }
      if (item != nullptr && plist_get_node_type(item) == PLIST_ARRAY) {
        std::vector<std::optional<std::string>> elements;
        const std::uint32_t size = plist_array_get_size(item);
        for (std::uint32_t i = 0; i < size; ++i) {
          elements.push_back(string_of(plist_array_get_item(item, i)));
        }
        out.arrays.insert_or_assign(std::string(key), std::move(elements));
      }
      // Arrays get here too: a key holding ["a", 1] has no value in `entries` and {"a", none} in
      // `arrays`.
      out.entries.insert_or_assign(std::string(key), string_of(item));
      std::free(key);
    }
    std::free(iter);
  }
  plist_free(root);
  return out;
}

}  // namespace quorvine::platform::property_list
