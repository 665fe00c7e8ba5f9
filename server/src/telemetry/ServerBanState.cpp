/*
 * Holds at most one ban behind an atomic shared pointer, so it can be read without a lock while
 * another thread sets it.
 */
#include "halvern/server/telemetry/ServerBanState.hpp"

namespace halvern::relay::server {

std::string ServerBan::ToString() const {
  return "ServerBan { AppealUrl = " + AppealUrl.value_or("") + ", Reason = " + Reason.value_or("") + " }";
}

std::optional<ServerBan> ServerBanState::Ban() const {
  auto ban = ban_.load();
  if (!ban) return std::nullopt;
  return *ban;
}

bool ServerBanState::IsBanned() const noexcept { return ban_.load() != nullptr; }

bool ServerBanState::Set(ServerBan ban) {
  // Null is the expected value, so only the first Set succeeds; later ones return false and leave
  // that ban in place.
  std::shared_ptr<const ServerBan> expected;
  return ban_.compare_exchange_strong(expected, std::make_shared<const ServerBan>(std::move(ban)));
}

}  // namespace halvern::relay::server
