#pragma once
// Release sources of the application update, as stored in the settings.

#include <cstdint>
#include <string_view>

#include "store/record.hpp"

namespace quorvine::app_update {

// In the order in which a release check tries them.
enum class UpdateSource : std::uint8_t { Github, GithubAccelerator, GithubProxy, Hk };

inline auto record_enum(record::Tag<UpdateSource>) {
  // "auto" and "gitee" were sources of earlier releases; settings that still name them mean hk.
  return record::enumeration<UpdateSource>(
      "UpdateSource",
      {{UpdateSource::Github, "github"},
       {UpdateSource::GithubAccelerator, "github_accelerator"},
       {UpdateSource::GithubProxy, "github_proxy"},
       {UpdateSource::Hk, "hk"}},
      {{"auto", UpdateSource::Hk}, {"gitee", UpdateSource::Hk}});
}

// The name written in log lines, e.g. "GithubProxy".
constexpr std::string_view log_name(UpdateSource source) {
  switch (source) {
    case UpdateSource::Github:
      return "Github";
    case UpdateSource::GithubAccelerator:
      return "GithubAccelerator";
    case UpdateSource::GithubProxy:
      return "GithubProxy";
    case UpdateSource::Hk:
      return "Hk";
  }
  return "";
}

// The label shown to the user.
constexpr std::string_view label(UpdateSource source) {
  switch (source) {
    case UpdateSource::Github:
      return "GitHub 直连";
    case UpdateSource::GithubAccelerator:
      return "GitHub 加速代理";
    case UpdateSource::GithubProxy:
      return "GitHub（Quorvine 代理）";
    case UpdateSource::Hk:
      return "下载中心";
  }
  return "";
}

}  // namespace quorvine::app_update
