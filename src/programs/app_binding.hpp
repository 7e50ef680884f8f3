#pragma once
// How a saved program names an installed application (a macOS bundle, a Linux desktop entry, a
// Windows package), the records that describe an installed copy, and the checks of each form.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/record.hpp"

namespace quorvine::app_binding {

struct MacosBinding {
  std::string kind = "macos";
  std::string bundle_id;
  std::string location;
  std::optional<std::string> requirement;  // designated requirement; none when unsigned or ad hoc
  friend bool operator==(const MacosBinding&, const MacosBinding&) = default;
};

inline auto record_table(record::Tag<MacosBinding>) {
  using B = MacosBinding;
  return record::strict_table<B>("MacosBinding", record::required("kind", &B::kind),
                                 record::required("bundleId", &B::bundle_id),
                                 record::required("location", &B::location),
                                 record::optional("requirement", &B::requirement));
}

struct LinuxBinding {
  std::string kind = "linux";
  std::string desktop_id;
  std::string location;
  friend bool operator==(const LinuxBinding&, const LinuxBinding&) = default;
};

inline auto record_table(record::Tag<LinuxBinding>) {
  using B = LinuxBinding;
  return record::strict_table<B>("LinuxBinding", record::required("kind", &B::kind),
                                 record::required("desktopId", &B::desktop_id),
                                 record::required("location", &B::location));
}

// A desktop application; its object's `kind` says which.
struct DesktopBinding {
  std::variant<MacosBinding, LinuxBinding> form;
  friend bool operator==(const DesktopBinding&, const DesktopBinding&) = default;
};

struct WindowsBinding {
  std::string package_family_name;
  std::string application_id;
  friend bool operator==(const WindowsBinding&, const WindowsBinding&) = default;
};

inline auto record_table(record::Tag<WindowsBinding>) {
  using B = WindowsBinding;
  return record::strict_table<B>("WindowsBinding",
                                 record::required("packageFamilyName", &B::package_family_name),
                                 record::required("applicationId", &B::application_id));
}

// One of the two forms, with no key of its own that tells which.
struct AppBinding {
  std::variant<DesktopBinding, WindowsBinding> form;
  friend bool operator==(const AppBinding&, const AppBinding&) = default;
};

inline constexpr std::string_view kUntaggedText =
    "data did not match any variant of untagged enum AppBinding";

enum class AppAvailability {
  Ready,
  NotInstalled,
  Updating,
  Maintenance,
  NeedsRelink,
  MissingFile,
  UnsupportedLaunch,
  ReadError,
};

inline auto record_enum(record::Tag<AppAvailability>) {
  using A = AppAvailability;
  return record::enumeration<A>("AppAvailability", {{A::Ready, "ready"},
                                                    {A::NotInstalled, "not_installed"},
                                                    {A::Updating, "updating"},
                                                    {A::Maintenance, "maintenance"},
                                                    {A::NeedsRelink, "needs_relink"},
                                                    {A::MissingFile, "missing_file"},
                                                    {A::UnsupportedLaunch, "unsupported_launch"},
                                                    {A::ReadError, "read_error"}});
}

// One installed application as the page sees it; only ever written.
struct InstalledApplication {
  AppBinding binding;
  std::string name;
  std::string version;
  std::string package_full_name;
  std::string package_root;
  std::string executable;
  AppAvailability availability = AppAvailability::Ready;
  std::string detail;
};

inline auto record_table(record::Tag<InstalledApplication>) {
  using I = InstalledApplication;
  return record::table<I>(
      "InstalledApplication", record::required("binding", &I::binding),
      record::required("name", &I::name), record::required("version", &I::version),
      record::required("packageFullName", &I::package_full_name),
      record::required("packageRoot", &I::package_root),
      record::required("executable", &I::executable),
      record::required("availability", &I::availability), record::required("detail", &I::detail));
}

// What resolving a binding found; only ever written.
struct ApplicationResolution {
  AppAvailability availability = AppAvailability::Ready;
  std::string detail;
  std::optional<InstalledApplication> application;
};

inline auto record_table(record::Tag<ApplicationResolution>) {
  using R = ApplicationResolution;
  return record::table<R>(
      "ApplicationResolution", record::required("availability", &R::availability),
      record::required("detail", &R::detail), record::required("application", &R::application));
}

// Stored texts never hold a NUL, a line feed or a carriage return.
bool has_line_break_or_nul(std::string_view text);
bool valid(const DesktopBinding& binding);
bool valid(const WindowsBinding& binding);
// A package-relative folder: no drive, no leading separator, no empty, "..", or dotted component.
bool relative_windows_path(std::string_view text);
// The identity of the bound application, the key of the resolution cache.
std::string aumid(const AppBinding& binding);

}  // namespace quorvine::app_binding

namespace quorvine::record {

template <>
struct Codec<app_binding::DesktopBinding> {
  static std::string expected() { return "struct DesktopBinding"; }
  static bool read(Reader& reader, app_binding::DesktopBinding& out);
  static void write(Writer& writer, const app_binding::DesktopBinding& value);
};

template <>
struct Codec<app_binding::AppBinding> {
  static std::string expected() { return "enum AppBinding"; }
  static bool read(Reader& reader, app_binding::AppBinding& out);
  static void write(Writer& writer, const app_binding::AppBinding& value);
};

}  // namespace quorvine::record
