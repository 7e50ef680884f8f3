/*
 * Sorts a helper reply into three outcomes from its status alone, without looking at the message
 * or other keys.
 */
#include "tun_service/protocol.hpp"

namespace quorvine::tun_service::protocol {

ReplyStatus reply_status(const platform::xpc::Dictionary& reply) {
  const std::optional<std::int64_t> status = reply.get_int64(kKeyStatus);
  if (!status) {
    return ReplyStatus::Unknown;
  }
  return *status == kStatusSuccess ? ReplyStatus::Success : ReplyStatus::Failure;
}

}  // namespace quorvine::tun_service::protocol
