#pragma once
// User-facing title, advice and page action for a failed subscription download.

#include <string_view>

namespace quorvine::subscription {

// Title, advice and page action for a subscription error, chosen from the wording of its message.
// Every member views a static string literal, so the views never dangle.
struct SubscriptionUserMessage {
  std::string_view title;
  std::string_view description;
  std::string_view action;
};

// `message` is the error's own text, without any display prefix.
SubscriptionUserMessage subscription_user_message(std::string_view message);

}  // namespace quorvine::subscription
