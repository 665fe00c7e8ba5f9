#include "halvern/web/data/PermissionRepository.hpp"

#include "Sql.hpp"

namespace halvern::relay::web {
namespace {

constexpr std::string_view kGetPermissions = "SELECT Permission FROM UserPermissions WHERE UserId = @UserId";
constexpr std::string_view kGrouped =
    "SELECT UserId, GROUP_CONCAT(Permission, '|') AS Permission FROM UserPermissions GROUP BY UserId";
constexpr std::string_view kHasAnyAdmin =
    "SELECT EXISTS (SELECT 1 FROM Users WHERE IsSuperuser = 1 "
    "UNION ALL SELECT 1 FROM UserPermissions WHERE Permission = @Permission)";
constexpr std::string_view kDeleteAll = "DELETE FROM UserPermissions WHERE UserId = @UserId";
constexpr std::string_view kInsert =
    "INSERT INTO UserPermissions (UserId, Permission) VALUES (@UserId, @Permission)";
constexpr std::string_view kAdd =
    "INSERT INTO UserPermissions (UserId, Permission) VALUES (@UserId, @Permission) "
    "ON CONFLICT (UserId, Permission) DO NOTHING";

}  // namespace

std::string PermissionRow::ToString() const {
  return "PermissionRow { UserId = " + std::to_string(UserId) + ", Permission = " + Permission + " }";
}

std::vector<std::string> PermissionRepository::GetPermissions(std::int64_t user_id) {
  std::vector<std::string> permissions;
  sql::Query(uow_, kGetPermissions, {{"UserId", user_id}},
             [&](const sql::Row& row) { permissions.push_back(row.Text("Permission")); });
  return permissions;
}

std::map<std::int64_t, std::vector<std::string>> PermissionRepository::GetAllPermissionsGrouped() {
  using Grouped = std::map<std::int64_t, std::vector<std::string>>;
  // Read with the users page's list; between writes the answer stands.
  return sql::QueryUntilWrite<Grouped>(uow_, kGrouped, {}, [](Grouped& grouped, const sql::Row& row) {
    const PermissionRow record{row.Int64("UserId"), row.Text("Permission")};
    auto& names = grouped[record.UserId];
    std::size_t start = 0;
    while (true) {  // empty pieces are kept
      const auto bar = record.Permission.find('|', start);
      names.push_back(
          record.Permission.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  });
}

bool PermissionRepository::HasAnyAdmin() {
  // Asked by every setup-status request and answered the same until a write.
  return sql::ScalarUntilWrite(uow_, kHasAnyAdmin, {{"Permission", kUsersManagePermission}}) != 0;
}

void PermissionRepository::SetPermissions(std::int64_t user_id, std::span<const std::string> permissions) {
  sql::Execute(uow_, kDeleteAll, {{"UserId", user_id}});
  for (const auto& permission : permissions)
    sql::Execute(uow_, kInsert, {{"UserId", user_id}, {"Permission", permission}});
}

void PermissionRepository::AddPermission(std::int64_t user_id, std::string_view permission) {
  sql::Execute(uow_, kAdd, {{"UserId", user_id}, {"Permission", permission}});
}

}  // namespace halvern::relay::web
