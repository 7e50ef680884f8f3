/*
 * Checks that parse gives the same view of a property list from XML and from the binary format:
 * the top-level keys with their string values, and a flag that tells a dictionary from another
 * top-level value. The binary input is made from the XML text with libplist, so both describe one
 * dictionary. Malformed input must come back as an error.
 */
#include "platform/property_list.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>

namespace quorvine::platform::property_list {
namespace {

TEST(PropertyListTest, TheTopLevelOfEitherFormatWithItsStringValues) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.example.tool</string>"
      "<key>LSUIElement</key><true/><key>Empty</key><string></string></dict></plist>";
  auto parsed = parse(xml);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->dictionary);
  EXPECT_EQ(parsed->entries.at("CFBundleIdentifier"), "com.example.tool");
  EXPECT_EQ(parsed->entries.at("LSUIElement"), std::nullopt);  // not a string
  EXPECT_EQ(parsed->entries.at("Empty"), "");

  // The same dictionary in the binary format.
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  ASSERT_NE(root, nullptr);
  char* binary = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &binary, &length);
  plist_free(root);
  // Built with its length, since binary property lists hold zero bytes at which a string made from
  // the pointer alone would end.
  auto from_binary = parse(std::string(binary, length));
  std::free(binary);
  ASSERT_TRUE(from_binary) << from_binary.error();
  EXPECT_EQ(from_binary->entries.at("CFBundleIdentifier"), "com.example.tool");

  auto array = parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->dictionary);
  for (const std::string& bad : {std::string(), std::string("<<no"), std::string("bplist00x")}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvine::platform::property_list
