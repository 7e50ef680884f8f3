#include "store/known_secrets.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/url.hpp"

namespace quorvine::known_secrets {
namespace {

// Subscription tokens kept at most; the oldest is forgotten first.
constexpr std::size_t kMaxSubscriptionTokens = 64;

struct Known {
  std::string controller;
  std::vector<std::string> subscription;  // oldest first
  // Every value to mask, longest first, so that a secret containing another is masked whole.
  std::vector<std::string> ordered;
};

struct Registry {
  std::mutex update_mutex;  // serialises updates
  std::mutex read_mutex;    // held only to copy or swap the published snapshot
  std::shared_ptr<const Known> current = std::make_shared<const Known>();
};

Registry& registry() {
  // Never destroyed: reader threads may mask while statics are torn down.
  static Registry* const instance = new Registry();
  return *instance;
}

void publish(Registry& reg, Known next) {
  next.ordered.clear();
  if (!next.controller.empty()) {
    next.ordered.push_back(next.controller);
  }
  for (const std::string& token : next.subscription) {
    if (std::find(next.ordered.begin(), next.ordered.end(), token) == next.ordered.end()) {
      next.ordered.push_back(token);
    }
  }
  std::stable_sort(next.ordered.begin(), next.ordered.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::shared_ptr<const Known> published = std::make_shared<const Known>(std::move(next));
  const std::lock_guard lock(reg.read_mutex);
  reg.current.swap(published);
}

std::shared_ptr<const Known> snapshot() {
  Registry& reg = registry();
  const std::lock_guard lock(reg.read_mutex);
  return reg.current;
}

bool maskable(std::string_view value) {
  return value.size() >= kMinSecretBytes;
}

// Query values are form-encoded; the kernel may print either form, so both are remembered.
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return base::url::percent_decode(spaced);
}

// The values a subscription address carries that grant access.
std::vector<std::string> url_tokens(std::string_view url) {
  std::vector<std::string> tokens;
  const auto add = [&tokens](std::string_view raw) {
    for (std::string value : {std::string(raw), form_decode(raw)}) {
      if (maskable(value) && std::find(tokens.begin(), tokens.end(), value) == tokens.end()) {
        tokens.push_back(std::move(value));
      }
    }
  };
  const std::size_t fragment = url.find('#');
  url = url.substr(0, fragment);
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    // The userinfo ends at the last '@' of the authority.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        add(userinfo.substr(colon + 1));
      }
    }
  }
  if (const std::size_t query = url.find('?'); query != std::string_view::npos) {
    std::string_view pairs = url.substr(query + 1);
    while (!pairs.empty()) {
      const std::size_t amp = pairs.find('&');
      const std::string_view pair = pairs.substr(0, amp);
      if (const std::size_t equals = pair.find('='); equals != std::string_view::npos) {
        add(pair.substr(equals + 1));
      }
      pairs = amp == std::string_view::npos ? std::string_view() : pairs.substr(amp + 1);
    }
  }
  return tokens;
}

}  // namespace

void set_controller_secret(std::string_view secret) {
  Registry& reg = registry();
  const std::lock_guard lock(reg.update_mutex);
  const std::shared_ptr<const Known> current = snapshot();
  const std::string_view kept = maskable(secret) ? secret : std::string_view();
  if (current->controller == kept) {
    return;
  }
  Known next = *current;
  next.controller = std::string(kept);
  publish(reg, std::move(next));
}

void remember_subscription_url(std::string_view url) {
  const std::vector<std::string> tokens = url_tokens(url);
  if (tokens.empty()) {
    return;
  }
  Registry& reg = registry();
  const std::lock_guard lock(reg.update_mutex);
  Known next = *snapshot();
  bool changed = false;
  for (const std::string& token : tokens) {
    if (std::find(next.subscription.begin(), next.subscription.end(), token) ==
        next.subscription.end()) {
      next.subscription.push_back(token);
      changed = true;
    }
  }
  if (!changed) {
    return;
  }
  while (next.subscription.size() > kMaxSubscriptionTokens) {
    next.subscription.erase(next.subscription.begin());
  }
  publish(reg, std::move(next));
}

std::string mask(std::string_view text) {
  auto masked = mask_if_found(text);
  return masked ? std::move(*masked) : std::string(text);
}

std::optional<std::string> mask_if_found(std::string_view text) {
  const std::shared_ptr<const Known> known = snapshot();
  const bool found = std::any_of(
      known->ordered.begin(), known->ordered.end(),
      [text](const std::string& secret) { return text.find(secret) != std::string_view::npos; });
  if (!found) {
    return std::nullopt;
  }
  std::string out(text);
  for (const std::string& secret : known->ordered) {
    std::size_t at = out.find(secret);
    if (at == std::string::npos) {
      continue;
    }
    std::string replaced;
    replaced.reserve(out.size());
    std::size_t from = 0;
    while (at != std::string::npos) {
      replaced.append(out, from, at - from);
      replaced += kMask;
      from = at + secret.size();
      at = out.find(secret, from);
    }
    replaced.append(out, from, std::string::npos);
    out = std::move(replaced);
  }
  return out;
}

void clear_for_test() {
  Registry& reg = registry();
  const std::lock_guard lock(reg.update_mutex);
  publish(reg, Known{});
}

}  // namespace quorvine::known_secrets
