#include "store/known_secrets.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>

#include "base/url.hpp"
#include "base/utf8.hpp"

namespace quorvine::known_secrets {
namespace {

// Subscription tokens kept at most; the oldest is forgotten first.
constexpr std::size_t kMaxSubscriptionTokens = 64;

struct Known {
  std::string controller;
  std::string session;                    // the controller secret of a kernel the helper runs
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
  for (const std::string* own : {&next.controller, &next.session}) {
    if (!own->empty() &&
        std::find(next.ordered.begin(), next.ordered.end(), *own) == next.ordered.end()) {
      next.ordered.push_back(*own);
    }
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

// What the sanitiser drops: control and format characters (zero-width spaces and joiners, soft
// hyphens, word joiners, byte-order marks, bidi controls, tags, ...). Inside a secret they defeat
// an exact match, and the sanitiser then removes them and shows the secret whole.
bool invisible(char32_t scalar) {
  return base::utf8::is_control(scalar) || base::utf8::is_format(scalar);
}

// A text as the secrets are looked for in it: without its invisible characters, with the offset
// in the text of every byte kept. Nothing is copied when nothing is dropped.
class Folded {
 public:
  explicit Folded(std::string_view text) : view_(text) {
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      // Printable ASCII, most of any text, is never dropped and needs no decoding.
      const auto byte = static_cast<unsigned char>(text[pos]);
      bool dropped = false;
      if (byte >= 0x20 && byte < 0x7F) {
        ++pos;
      } else {
        dropped = invisible(base::utf8::next(text, pos));
      }
      if (dropped && !folded_) {
        // The first one: what came before it is kept as it was.
        folded_ = true;
        kept_.assign(text.substr(0, start));
        origin_.resize(start);
        std::iota(origin_.begin(), origin_.end(), std::size_t{0});
      } else if (folded_ && !dropped) {
        kept_.append(text.substr(start, pos - start));
        for (std::size_t i = start; i < pos; ++i) {
          origin_.push_back(i);
        }
      }
    }
    if (folded_) {
      view_ = kept_;
    }
  }

  // The view may point into the object itself.
  Folded(const Folded&) = delete;
  Folded& operator=(const Folded&) = delete;

  std::string_view view() const { return view_; }
  // The bytes of the text that [begin, end) of the view covers, invisible characters inside
  // included.
  std::pair<std::size_t, std::size_t> span(std::size_t begin, std::size_t end) const {
    return folded_ ? std::pair{origin_[begin], origin_[end - 1] + 1} : std::pair{begin, end};
  }

 private:
  std::string_view view_;
  std::string kept_;
  std::vector<std::size_t> origin_;
  bool folded_ = false;
};

// The secret as it is looked for: without invisible characters of its own.
std::string folded(std::string_view secret) {
  return std::string(Folded(secret).view());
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
    for (std::string value : {folded(raw), folded(form_decode(raw))}) {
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

// Replaces one of the two controller secrets.
void set_secret(std::string Known::*slot, std::string_view secret) {
  Registry& reg = registry();
  const std::lock_guard lock(reg.update_mutex);
  const std::shared_ptr<const Known> current = snapshot();
  std::string kept = folded(secret);
  if (!maskable(kept)) {
    kept.clear();
  }
  if ((*current).*slot == kept) {
    return;
  }
  Known next = *current;
  next.*slot = std::move(kept);
  publish(reg, std::move(next));
}

}  // namespace

void set_controller_secret(std::string_view secret) {
  set_secret(&Known::controller, secret);
}

void set_session_secret(std::string_view secret) {
  set_secret(&Known::session, secret);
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
  if (known->ordered.empty()) {
    return std::nullopt;
  }
  const Folded folded_text(text);
  const std::string_view view = folded_text.view();
  // Every occurrence of every secret, as spans of the text; overlapping ones become one.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::string& secret : known->ordered) {
    for (std::size_t at = view.find(secret); at != std::string_view::npos;
         at = view.find(secret, at + secret.size())) {
      spans.push_back(folded_text.span(at, at + secret.size()));
    }
  }
  if (spans.empty()) {
    return std::nullopt;
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [begin, end] = spans[i];
    for (++i; i < spans.size() && spans[i].first < end; ++i) {
      end = std::max(end, spans[i].second);
    }
    out.append(text.substr(copied, begin - copied));
    out += kMask;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

void clear_for_test() {
  Registry& reg = registry();
  const std::lock_guard lock(reg.update_mutex);
  publish(reg, Known{});
}

}  // namespace quorvine::known_secrets
