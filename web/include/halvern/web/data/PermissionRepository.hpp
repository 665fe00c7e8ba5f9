#pragma once
// The permissions granted to accounts (table UserPermissions). One instance
// per request, over the request's unit of work.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web {

// The permission that makes an account an administrator (with the superuser flag).
inline constexpr std::string_view kUsersManagePermission = "users.manage";

// One grouped row: an account id and its permissions joined with "|".
struct PermissionRow {
  std::int64_t UserId = 0;
  std::string Permission;
  bool operator==(const PermissionRow&) const = default;
  // "PermissionRow { UserId = 1, Permission = a|b }"
  std::string ToString() const;
};

class IPermissionRepository {
 public:
  virtual ~IPermissionRepository() = default;
  virtual std::vector<std::string> GetPermissions(std::int64_t user_id) = 0;
  // Accounts without permissions have no entry.
  virtual std::map<std::int64_t, std::vector<std::string>> GetAllPermissionsGrouped() = 0;
  // A superuser or a holder of "users.manage" exists.
  virtual bool HasAnyAdmin() = 0;
  // Replaces the account's permissions; runs no transaction of its own (its
  // callers run under the transaction filter).
  virtual void SetPermissions(std::int64_t user_id, std::span<const std::string> permissions) = 0;
  // A grant that exists keeps its first GrantedAt.
  virtual void AddPermission(std::int64_t user_id, std::string_view permission) = 0;
};

class PermissionRepository final : public IPermissionRepository {
 public:
  explicit PermissionRepository(IUnitOfWork& unit_of_work) : uow_(unit_of_work) {}
  std::vector<std::string> GetPermissions(std::int64_t user_id) override;
  std::map<std::int64_t, std::vector<std::string>> GetAllPermissionsGrouped() override;
  bool HasAnyAdmin() override;
  void SetPermissions(std::int64_t user_id, std::span<const std::string> permissions) override;
  void AddPermission(std::int64_t user_id, std::string_view permission) override;

 private:
  IUnitOfWork& uow_;
};

}  // namespace halvern::relay::web
