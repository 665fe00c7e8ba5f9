#pragma once
// Administrators written straight into the composed web host's database
// (under `root`), and the "Cookie" line of their sessions: a superuser, or a
// helper who holds only the given permission.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/host/WebOptions.hpp"
#include "support/SessionCookie.hpp"

namespace halvern::relay::web::test {

inline std::string AdministratorCookie(const std::filesystem::path& root, std::string_view permission = {}) {
  SqliteConnection connection(WebOptions::DefaultConnectionString(root));
  UnitOfWork uow(connection);
  UserRepository users(uow);
  std::vector<std::string> permissions;
  if (!permission.empty()) permissions.emplace_back(permission);
  const auto id = users.Insert(
      permission.empty() ? "7d2e9a40-1b3c-4d5e-8f6a-0b1c2d3e4f50" : "8e3fab51-2c4d-4e6f-9a7b-1c2d3e4f5061",
      permission.empty() ? "root" : "helper", std::nullopt, permission.empty());
  PermissionRepository(uow).SetPermissions(id, permissions);
  return SessionCookieHeader(root / "data", *users.GetById(id), permissions);
}

}  // namespace halvern::relay::web::test
