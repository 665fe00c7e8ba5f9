#pragma once
// The "Cookie" header line of an administrator's session, sealed under the
// key the web host keeps in `data_folder`, for end-to-end tests that call
// the admin routes without the sign-in flow.
#include <chrono>
#include <filesystem>
#include <span>
#include <string>

#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/auth/SessionProtector.hpp"
#include "halvern/web/auth/WebAuthentication.hpp"
#include "halvern/web/data/UserRepository.hpp"

namespace halvern::relay::web::test {

inline std::string SessionCookieHeader(const std::filesystem::path& data_folder, const UserEntity& user,
                                       std::span<const std::string> permissions) {
  SessionTicket ticket;
  ticket.identity = ClaimsPrincipalExtensions::BuildClaimsIdentity(user, permissions);
  ticket.issued = std::chrono::system_clock::now();
  ticket.expires = ticket.issued + WebAuthentication::kSessionLifetime;
  auto protector = SessionProtector::LoadOrCreate(data_folder);
  return "Cookie: " + std::string(kSessionCookieName) + "=" + protector.Protect(ticket) + "\r\n";
}

}  // namespace halvern::relay::web::test
