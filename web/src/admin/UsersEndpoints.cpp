/*
 * Lists the panel's users and changes their permissions, their superuser flag and their existence.
 * Routes name a user by GUID, which is looked up as the subject id; later writes use the row's
 * numeric id. The changing handlers first turn away callers who aim at themselves, and all but
 * UpdateSuperuser also refuse a superuser as the target. After a change of rights the user's
 * security stamp is updated as the last write.
 */
#include <algorithm>
#include <map>
#include <set>

#include "AdminSupport.hpp"
#include "halvern/web/admin/AdminEndpoints.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/primitives/HelperExtensions.hpp"

namespace halvern::relay::web {
namespace {

using admin::ErrorAnswer;
using admin::GuidText;

using Users = std::shared_ptr<IUserRepository>;
using Permissions = std::shared_ptr<IPermissionRepository>;

// Reports the permissions that EffectiveFor derives from the user and the stored names, not the
// stored names as they are.
UserResponse FromEntity(const UserEntity& user, const std::vector<std::string>& permissions) {
  UserResponse r;
  r.Id = user.Id;
  r.SubjectId = user.SubjectId;
  r.Username = user.Username;
  r.AvatarUrl = user.AvatarUrl;
  r.IsActive = user.IsActive;
  r.IsSuperuser = user.IsSuperuser;
  r.Permissions = Permission::EffectiveFor(user, permissions);
  r.CreatedAt = admin::ToJsonDateTime(user.CreatedAt);
  r.LastLoginAt = admin::ToJsonDateTime(user.LastLoginAt);
  return r;
}

// A principal whose first "sub" claim does not parse is never the route's user.
bool IsSelf(const ClaimsPrincipal& principal, const native::Guid& route) {
  // The claim is compared as a parsed GUID, so differences in how the text is written do not
  // matter.
  auto own = HelperExtensions::GetUserGuid(principal);
  return own && *own == route;
}

}  // namespace

BoundHandler UsersEndpoints::GetUsers() {
  return Bind(
      [](const Users& users, const Permissions& permissions) -> ResultPtr {
        std::vector<UserEntity> rows;
        // Keyed by the user's numeric id. One query fetches the permissions of all users, which
        // avoids a query per row.
        std::map<std::int64_t, std::vector<std::string>> grouped;
        {
          // The guard lives until the closing brace, so the transaction covers just the two
          // queries and not the building of the answer.
          const auto reads = users->ReadTogether();  // one read transaction for both
          rows = users->GetAll();
          grouped = permissions->GetAllPermissionsGrouped();
        }
        std::vector<UserResponse> out;
        out.reserve(rows.size());
        // Stands in for users without an entry in the map. As a named object it lets the
        // conditional below yield a reference, so no list is copied.
        static const std::vector<std::string> kNone;
        for (const auto& row : rows) {
          auto it = grouped.find(row.Id);
          out.push_back(FromEntity(row, it == grouped.end() ? kNone : it->second));
        }
        return Results::Ok(out);
      },
      Service<IUserRepository>("userRepo"), Service<IPermissionRepository>("permissionRepo"));
}

BoundHandler UsersEndpoints::GetUser() {
  return Bind(
      [](const native::Guid& guid, const Users& users, const Permissions& permissions) -> ResultPtr {
        auto user = users->GetBySubjectId(GuidText(guid));
        if (!user) return Results::NotFound();
        return Results::Ok(FromEntity(*user, permissions->GetPermissions(user->Id)));
      },
      Value<native::Guid>("userGuid"), Service<IUserRepository>("userRepo"),
      Service<IPermissionRepository>("permissionRepo"));
}

// The check for the caller's own account comes first because it needs no database.
BoundHandler UsersEndpoints::DeleteUser() {
  return Bind(
      [](const native::Guid& guid, const ClaimsPrincipal& principal, const Users& users) -> ResultPtr {
        if (IsSelf(principal, guid)) return ErrorAnswer("Users.CannotDeleteSelf");
        auto user = users->GetBySubjectId(GuidText(guid));
        if (!user) return Results::NotFound();
        if (user->IsSuperuser) return ErrorAnswer("Users.CannotDeleteSuperuser");
        // The row can disappear between the lookup and this call; a delete that removes nothing is
        // then answered like an unknown user.
        return users->Delete(user->Id) ? Results::NoContent() : Results::NotFound();
      },
      Value<native::Guid>("userGuid"), Principal("principal"), Service<IUserRepository>("userRepo"));
}

// Replaces the user's permissions with the given list. All names are checked before the user is
// looked up, so a bad list gets its error even when the GUID is unknown.
BoundHandler UsersEndpoints::UpdatePermissions() {
  return Bind(
      [](const native::Guid& guid, const UpdatePermissionsRequest& request, const ClaimsPrincipal& principal,
         const Users& users, const Permissions& permissions) -> ResultPtr {
        if (IsSelf(principal, guid)) return ErrorAnswer("Users.CannotModifyOwnPermissions");
        if (!request.Permissions) return ErrorAnswer("Users.PermissionsRequired");
        const auto& names = *request.Permissions;
        // An empty list passes this loop and the duplicate check, so it reaches SetPermissions and
        // leaves the user with no stored names. Only a missing list is refused.
        for (const auto& name : names)
          if (!Permission::IsKnown(name)) return ErrorAnswer("Users.InvalidPermissions");
        // A name given twice would break the table's unique key half way
        // through the replacement; it is refused before anything is written.
        if (std::set<std::string>(names.begin(), names.end()).size() != names.size())
          return ErrorAnswer("Users.DuplicatePermissions");
        auto user = users->GetBySubjectId(GuidText(guid));
        if (!user) return Results::NotFound();
        if (user->IsSuperuser) return ErrorAnswer("Users.CannotModifySuperuserPermissions");
        permissions->SetPermissions(user->Id, names);
        // Comes after the new list is stored, so a failed replacement leaves the stamp as it was.
        users->UpdateSecurityStamp(user->Id);
        return Results::Ok();
      },
      Value<native::Guid>("userGuid"), Body<UpdatePermissionsRequest>("request"), Principal("principal"),
      Service<IUserRepository>("userRepo"), Service<IPermissionRepository>("permissionRepo"));
}

// Sets or clears the flag on another user. As callers must be superusers and cannot name
// themselves, no caller can take away their own flag here.
BoundHandler UsersEndpoints::UpdateSuperuser() {
  return Bind(
      [](const native::Guid& guid, const UpdateSuperuserRequest& request, const ClaimsPrincipal& principal,
         const Users& users) -> ResultPtr {
        // Checked before anything else, so other callers get the same 403 whether or not the GUID
        // exists.
        if (!ClaimsPrincipalExtensions::IsSuperuser(principal))
          return Results::ContractJson(primitives::Error{"Users.RequiresSuperuser"}, 403);
        if (IsSelf(principal, guid)) return ErrorAnswer("Users.CannotModifyOwnSuperuser");
        auto user = users->GetBySubjectId(GuidText(guid));
        if (!user) return Results::NotFound();
        // Asking for the state the user already has succeeds without a write and leaves the stamp
        // alone.
        if (user->IsSuperuser != request.IsSuperuser) {
          users->UpdateSuperuser(user->Id, request.IsSuperuser);
          users->UpdateSecurityStamp(user->Id);
        }
        return Results::Ok();
      },
      Value<native::Guid>("userGuid"), Body<UpdateSuperuserRequest>("request"), Principal("principal"),
      Service<IUserRepository>("userRepo"));
}

// Gives a user the UsersManage permission and creates the user row first if there is none.
// Permissions already held stay, because this adds one name where UpdatePermissions replaces the
// list.
BoundHandler UsersEndpoints::GrantAdmin() {
  return Bind(
      [](const native::Guid& guid, const ClaimsPrincipal& principal, const Users& users,
         const Permissions& permissions, const std::shared_ptr<IGamePlayerRepository>& players) -> ResultPtr {
        if (IsSelf(principal, guid)) return ErrorAnswer("Users.CannotModifyOwnPermissions");
        const auto text = GuidText(guid);
        auto user = users->GetBySubjectId(text);
        // A missing user is no error here, unlike in the other handlers, so the flag is read only
        // when a row was found.
        if (user && user->IsSuperuser) return ErrorAnswer("Users.CannotModifySuperuserPermissions");
        // Set by either branch below before it is used: from the existing row or from the inserted
        // one.
        std::int64_t id = 0;
        if (user) {
          id = user->Id;
        } else {
          // A placeholder lets that person sign in later.
          auto player = players->GetByUserGuid(text);
          // The nickname comes from the game's player row if there is one with a name; otherwise
          // the GUID text serves as the name.
          std::string name = player && player->Nickname ? *player->Nickname : text;
          id = users->InsertPlaceholder(text, name, player ? player->AvatarUrl : std::nullopt);
        }
        permissions->AddPermission(id, Permission::UsersManage);
        users->UpdateSecurityStamp(id);
        return Results::Ok();
      },
      Value<native::Guid>("userGuid"), Principal("principal"), Service<IUserRepository>("userRepo"),
      Service<IPermissionRepository>("permissionRepo"), Service<IGamePlayerRepository>("gamePlayerRepo"));
}

// Deletes the whole user row, not just the permission, so other permissions do not survive it. It
// takes the same steps as DeleteUser, but a superuser target gets a different error key. A later
// GrantAdmin for the same GUID finds no row and inserts a placeholder.
BoundHandler UsersEndpoints::RemoveAdmin() {
  return Bind(
      [](const native::Guid& guid, const ClaimsPrincipal& principal, const Users& users) -> ResultPtr {
        if (IsSelf(principal, guid)) return ErrorAnswer("Users.CannotDeleteSelf");
        auto user = users->GetBySubjectId(GuidText(guid));
        if (!user) return Results::NotFound();
        if (user->IsSuperuser) return ErrorAnswer("Users.CannotModifySuperuserPermissions");
        return users->Delete(user->Id) ? Results::NoContent() : Results::NotFound();
      },
      Value<native::Guid>("userGuid"), Principal("principal"), Service<IUserRepository>("userRepo"));
}

}  // namespace halvern::relay::web
