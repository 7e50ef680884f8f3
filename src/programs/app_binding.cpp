/*
 * Checks the texts of application bindings and reads and writes the bindings as JSON. Both readers
 * first turn the incoming value into compact text with binding_text, because choosing a form means
 * parsing the same value more than once. An AppBinding is tried as the Windows form and then as
 * the desktop form, which in turn goes by its kind. The readers settle only the shape; the length,
 * character and path rules sit in the valid functions, which are called separately.
 */
#include "programs/app_binding.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvine::app_binding {
namespace {

constexpr std::size_t kMaxPathBytes = 32760;
constexpr std::size_t kMaxRequirementBytes = 8192;
constexpr std::size_t kMaxDesktopIdBytes = 1024;

// The limit counts bytes, not characters, and empty text is refused. A field that may be empty,
// such as the Linux desktop id, needs its own check.
bool plain_text(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !has_line_break_or_nul(text);
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) {
    return false;
  }
  const std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the casts.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

bool ascii_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool valid_macos(const MacosBinding& binding) {
  if (!plain_text(binding.bundle_id, kMaxPathBytes)) {
    return false;
  }
  // The suffix may be in any case, so "/Applications/Notes.APP" passes, while a relative path does
  // not.
  if (!plain_text(binding.location, kMaxPathBytes) || !binding.location.starts_with('/') ||
      !ends_with_ignoring_ascii_case(binding.location, ".app")) {
    return false;
  }
  // A missing requirement is accepted, but one that is present must not be empty.
  return !binding.requirement || plain_text(*binding.requirement, kMaxRequirementBytes);
}

bool valid_linux(const LinuxBinding& binding) {
  const std::string_view id = binding.desktop_id;
  // The id may be empty. Otherwise it is a bare file name ending in ".desktop" in exactly that
  // case, with no separator of either kind.
  if (id.size() > kMaxDesktopIdBytes || has_line_break_or_nul(id) ||
      id.find_first_of("/\\") != std::string_view::npos ||
      (!id.empty() && !id.ends_with(".desktop"))) {
    return false;
  }
  return plain_text(binding.location, kMaxPathBytes) && binding.location.starts_with('/') &&
         binding.location.ends_with(".desktop");
}

}  // namespace

bool has_line_break_or_nul(std::string_view text) {
  // The explicit length is needed: built from the bare literal, the view would end at its leading
  // NUL and match nothing.
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool valid(const DesktopBinding& binding) {
  if (const auto* macos = std::get_if<MacosBinding>(&binding.form)) {
    return valid_macos(*macos);
  }
  return valid_linux(std::get<LinuxBinding>(binding.form));
}

bool valid(const WindowsBinding& binding) {
  constexpr std::size_t kMinName = 3;
  constexpr std::size_t kMaxName = 50;
  constexpr std::size_t kPublisherIdLength = 13;
  constexpr std::size_t kMaxApplicationId = 64;
  const std::string_view family = binding.package_family_name;
  // Splits at the last underscore. "My.App_0123456789abc" gives the name "My.App" and a
  // 13-character publisher part. As the name may not hold an underscore itself, a family with two
  // of them fails below.
  const std::size_t underscore = family.rfind('_');
  if (underscore == std::string_view::npos) {
    return false;
  }
  const std::string_view name = family.substr(0, underscore);
  const std::string_view publisher = family.substr(underscore + 1);
  if (name.size() < kMinName || name.size() > kMaxName ||
      !std::all_of(name.begin(), name.end(),
                   [](char c) { return ascii_alnum(c) || c == '-' || c == '.'; })) {
    return false;
  }
  if (publisher.size() != kPublisherIdLength ||
      !std::all_of(publisher.begin(), publisher.end(), ascii_alnum)) {
    return false;
  }
  const std::string_view id = binding.application_id;
  return !id.empty() && id.size() <= kMaxApplicationId &&
         std::all_of(id.begin(), id.end(), [](char c) { return ascii_alnum(c) || c == '.'; });
}

bool relative_windows_path(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathBytes ||
      text.find_first_of(std::string_view(":\0\r\n*?\"<>|", 11)) != std::string_view::npos ||
      text.front() == '/' || text.front() == '\\') {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find_first_of("/\\", start);
    const std::string_view component =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Two separators in a row or one at the end produce an empty component, so "bin\\" is refused.
    // The test for a final dot also covers "." and names such as "bin.".
    if (component.empty() || component == ".." || component.back() == '.' ||
        component.back() == ' ') {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
}

// A Windows binding gives the family name and application id joined by "!". A desktop binding uses
// its whole JSON text, so a change in any written field, such as the location, makes a different
// key.
std::string aumid(const AppBinding& binding) {
  if (const auto* windows = std::get_if<WindowsBinding>(&binding.form)) {
    return windows->package_family_name + "!" + windows->application_id;
  }
  return record::write_compact(std::get<DesktopBinding>(binding.form));
}

}  // namespace quorvine::app_binding

namespace quorvine::record {

using app_binding::AppBinding;
using app_binding::DesktopBinding;
using app_binding::LinuxBinding;
using app_binding::MacosBinding;
using app_binding::WindowsBinding;

namespace {

// A binding's whole value as compact text, for trying it as each form in turn. The value tree
// would keep one of two equal keys, so an object is first looked through for a repeated key,
// which is then reported instead of the text.
bool binding_text(Reader& reader, std::string& text, std::optional<std::string>& repeated) {
  // Looking for repeated keys consumes the object, so the start is kept to read it a second time.
  const Reader::Mark start = reader.mark();
  if (reader.peek() == base::json::Peek::Object) {
    if (!reader.begin_object()) {
      return false;
    }
    std::set<std::string> seen;
    std::string key;
    bool has_key = false;
    while (reader.next_key(key, has_key) && has_key) {
      // Only the first repeated key is kept, but the scan runs on to the end of the object. Keys
      // inside nested values are skipped, not compared.
      if (!seen.insert(key).second && !repeated) {
        repeated = key;
      }
      if (!reader.skip_value()) {
        return false;
      }
    }
    if (reader.failed()) {
      return false;
    }
    if (repeated) {
      // This counts as success with text left unset, so callers have to test repeated before they
      // use text.
      return true;
    }
    reader.rewind(start);
  }
  base::json::Value tree;
  if (!reader.read_value(tree)) {
    return false;
  }
  text = base::json::write_compact(tree);
  return true;
}

// Parses the saved text as one form and passes a parse error on to the outer reader. The output is
// assigned only on success.
template <typename Form, typename Variant>
bool read_form(Reader& reader, const std::string& text, Variant& out) {
  auto parsed = parse<Form>(text);
  if (!parsed.ok()) {
    return reader.fail(parsed.error());
  }
  out = std::move(parsed).value();
  return true;
}

}  // namespace

bool Codec<DesktopBinding>::read(Reader& reader, DesktopBinding& out) {
  if (reader.peek() != base::json::Peek::Object) {
    return invalid_type(reader, expected());
  }
  std::string text;
  std::optional<std::string> repeated;
  if (!binding_text(reader, text, repeated)) {
    return false;
  }
  if (repeated) {
    return reader.fail("duplicate field `" + *repeated + "`");
  }
  base::json::Value tree;
  std::string ignored;
  // The text was written from a value tree just before, so the error output is not needed.
  base::json::parse(text, tree, ignored);
  const auto kind = tree.find("kind");
  // A kind that isn't a string is reported as if it were absent.
  if (kind == tree.end() || !kind->is_string()) {
    return reader.fail("missing field `kind`");
  }
  const std::string spelled = kind->get<std::string>();
  if (spelled == "macos") {
    return read_form<MacosBinding>(reader, text, out.form);
  }
  if (spelled == "linux") {
    return read_form<LinuxBinding>(reader, text, out.form);
  }
  return reader.fail(unknown_variant_text(spelled, {"macos", "linux"}));
}

// The form is written without a wrapper around it, so its own kind field is what read later goes
// by.
void Codec<DesktopBinding>::write(Writer& writer, const DesktopBinding& value) {
  std::visit([&](const auto& form) { Codec<std::decay_t<decltype(form)>>::write(writer, form); },
             value.form);
}

bool Codec<AppBinding>::read(Reader& reader, AppBinding& out) {
  std::string text;
  std::optional<std::string> repeated;
  if (!binding_text(reader, text, repeated)) {
    return false;
  }
  if (repeated) {
    // A repeated key is reported here as matching no form, whereas the DesktopBinding reader names
    // the key.
    return reader.fail(app_binding::kUntaggedText);
  }
  // Both attempts parse the saved text, so a failed first one has used up nothing of the input.
  // Its error is dropped, and if both fail the caller gets the one general message.
  if (auto windows = parse<WindowsBinding>(text); windows.ok()) {
    out.form = std::move(windows).value();
    return true;
  }
  if (auto desktop = parse<DesktopBinding>(text); desktop.ok()) {
    out.form = std::move(desktop).value();
    return true;
  }
  return reader.fail(app_binding::kUntaggedText);
}

void Codec<AppBinding>::write(Writer& writer, const AppBinding& value) {
  std::visit([&](const auto& form) { Codec<std::decay_t<decltype(form)>>::write(writer, form); },
             value.form);
}

}  // namespace quorvine::record
