#include "platform/property_list.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace quorvine::platform::property_list {

base::Result<TopLevel, std::string> parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(std::string("the data is not a property list"));
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) {
    return base::fail(std::string("the data is not a property list in a known format"));
  }
  TopLevel out;
  if (plist_get_node_type(root) == PLIST_DICT) {
    out.dictionary = true;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root, &iter);
    while (iter != nullptr) {
      char* key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(root, iter, &key, &item);
      if (key == nullptr) {
        break;
      }
      std::optional<std::string> value;
      if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(item, &text);
        if (text != nullptr) {
          value = std::string(text);
          std::free(text);
        }
      }
      out.entries.insert_or_assign(std::string(key), std::move(value));
      std::free(key);
    }
    std::free(iter);
  }
  plist_free(root);
  return out;
}

}  // namespace quorvine::platform::property_list
