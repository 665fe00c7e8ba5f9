/*
 * Reads and writes the Users table for the web accounts. The methods bind their arguments by name
 * to fixed statements and run them through the sql helpers on the unit of work, so they take part
 * in a transaction the caller has begun and commit nothing themselves. Reads of whole users share
 * ReadUser, which looks columns up by name. Accounts are found by Id or by SubjectId, which a
 * unique index keeps distinct.
 */
#include "halvern/web/data/UserRepository.hpp"

#include "Sql.hpp"
#include "halvern/web/data/PermissionRepository.hpp"

namespace halvern::relay::web {
namespace {

// The column list here and in the next two statements must keep every name ReadUser asks for.
constexpr std::string_view kGetAll =
    "SELECT Id, SubjectId, Username, AvatarUrl, IsActive, IsSuperuser, SecurityStamp, CreatedAt, LastLoginAt "
    "FROM Users ORDER BY Id";
constexpr std::string_view kGetById =
    "SELECT Id, SubjectId, Username, AvatarUrl, IsActive, IsSuperuser, SecurityStamp, CreatedAt, LastLoginAt "
    "FROM Users WHERE Id = @Id";
constexpr std::string_view kGetBySubjectId =
    "SELECT Id, SubjectId, Username, AvatarUrl, IsActive, IsSuperuser, SecurityStamp, CreatedAt, LastLoginAt "
    "FROM Users WHERE SubjectId = @SubjectId";
// There is no ON CONFLICT clause: a SubjectId already in the table breaks its unique index and the
// insert fails. SecurityStamp, CreatedAt and IsActive come from the column defaults.
constexpr std::string_view kInsert =
    "INSERT INTO Users (SubjectId, Username, AvatarUrl, IsSuperuser, LastLoginAt) "
    "VALUES (@SubjectId, @Username, @AvatarUrl, @IsSuperuser, datetime('now')) RETURNING Id";
constexpr std::string_view kInsertPlaceholder =
    "INSERT INTO Users (SubjectId, Username, AvatarUrl, LastLoginAt) "
    "VALUES (@SubjectId, @Username, @AvatarUrl, @LastLoginAt) RETURNING Id";
constexpr std::string_view kUpdateLogin =
    "UPDATE Users SET Username = @Username, AvatarUrl = @AvatarUrl, LastLoginAt = datetime('now') "
    "WHERE SubjectId = @SubjectId";
constexpr std::string_view kGetSecurityStamp = "SELECT SecurityStamp FROM Users WHERE Id = @Id";
// Sixteen random bytes become 32 hex digits, made by SQLite itself, so the new stamp must be read
// back to be known.
constexpr std::string_view kUpdateSecurityStamp =
    "UPDATE Users SET SecurityStamp = hex(randomblob(16)) WHERE Id = @Id";
constexpr std::string_view kUpdateSuperuser = "UPDATE Users SET IsSuperuser = @IsSuperuser WHERE Id = @Id";
// The superuser test is in the statement itself, so no change can slip in between a check and the
// delete.
constexpr std::string_view kDelete = "DELETE FROM Users WHERE Id = @Id AND IsSuperuser = 0";
// The permission is tested in the join, not in WHERE, so a superuser without that row is kept,
// with p.UserId NULL. A plain user without it fails both tests and drops out. The key on UserId
// and Permission allows one match per user.
constexpr std::string_view kAdminSubjectIds =
    "SELECT u.SubjectId FROM Users u "
    "LEFT JOIN UserPermissions p ON p.UserId = u.Id AND p.Permission = @Permission "
    "WHERE u.SubjectId IN (SELECT value FROM json_each(@Guids)) AND (u.IsSuperuser = 1 OR p.UserId IS NOT "
    "NULL)";

UserEntity ReadUser(const sql::Row& row) {
  UserEntity user;
  user.Id = row.Int64("Id");
  user.SubjectId = row.Text("SubjectId");
  user.Username = row.Text("Username");
  user.AvatarUrl = row.OptionalText("AvatarUrl");
  user.IsActive = row.Bool("IsActive", true);
  user.IsSuperuser = row.Bool("IsSuperuser");
  user.SecurityStamp = row.Text("SecurityStamp");
  user.CreatedAt = row.DateTime("CreatedAt");
  user.LastLoginAt = row.DateTime("LastLoginAt");
  return user;
}

}  // namespace

std::vector<UserEntity> UserRepository::GetAll() {
  // The users page asks for every account on each load; between writes the answer stands.
  return sql::QueryUntilWrite<std::vector<UserEntity>>(
      uow_, kGetAll, {},
      [](std::vector<UserEntity>& users, const sql::Row& row) { users.push_back(ReadUser(row)); });
}

std::optional<UserEntity> UserRepository::GetById(std::int64_t id) {
  return sql::QuerySingle(uow_, kGetById, {{"Id", id}}, ReadUser);
}

std::optional<UserEntity> UserRepository::GetBySubjectId(std::string_view subject_id) {
  return sql::QuerySingle(uow_, kGetBySubjectId, {{"SubjectId", subject_id}}, ReadUser);
}

std::int64_t UserRepository::Insert(std::string_view subject_id, std::string_view username,
                                    const std::optional<std::string>& avatar_url, bool is_superuser) {
  return sql::Scalar(uow_, kInsert,
                     {{"SubjectId", subject_id},
                      {"Username", username},
                      {"AvatarUrl", avatar_url},
                      {"IsSuperuser", is_superuser}});
}

// Stores ZeroDateTime as the last login, whereas Insert stores the current time, so an account
// added this way doesn't look as if it had just signed in.
std::int64_t UserRepository::InsertPlaceholder(std::string_view subject_id, std::string_view username,
                                               const std::optional<std::string>& avatar_url) {
  return sql::Scalar(uow_, kInsertPlaceholder,
                     {{"SubjectId", subject_id},
                      {"Username", username},
                      {"AvatarUrl", avatar_url},
                      {"LastLoginAt", ZeroDateTime()}});
}

// Overwrites the stored avatar even when none is given, and changes nothing when the subject is
// unknown; the caller isn't told.
void UserRepository::UpdateLogin(std::string_view subject_id, std::string_view username,
                                 const std::optional<std::string>& avatar_url) {
  sql::Execute(uow_, kUpdateLogin,
               {{"SubjectId", subject_id}, {"Username", username}, {"AvatarUrl", avatar_url}});
}

std::optional<std::string> UserRepository::GetSecurityStamp(std::int64_t id) {
  return sql::QuerySingle(uow_, kGetSecurityStamp, {{"Id", id}},
                          [](const sql::Row& row) { return row.Text("SecurityStamp"); });
}

void UserRepository::UpdateSecurityStamp(std::int64_t id) {
  sql::Execute(uow_, kUpdateSecurityStamp, {{"Id", id}});
}

// Leaves SecurityStamp as it is; renewing it takes a separate call to UpdateSecurityStamp.
void UserRepository::UpdateSuperuser(std::int64_t id, bool is_superuser) {
  sql::Execute(uow_, kUpdateSuperuser, {{"Id", id}, {"IsSuperuser", is_superuser}});
}

// False covers both an unknown id and a superuser, as neither deletes a row.
bool UserRepository::Delete(std::int64_t id) { return sql::Execute(uow_, kDelete, {{"Id", id}}) > 0; }

TextSet UserRepository::GetAdminSubjectIds(std::span<const std::string> subject_ids) {
  TextSet result;
  if (subject_ids.empty()) return result;
  sql::Query(uow_, kAdminSubjectIds,
             {{"Guids", GuidListWriter::Write(subject_ids)}, {"Permission", kUsersManagePermission}},
             [&](const sql::Row& row) { result.insert(row.Text("SubjectId")); });
  return result;
}

}  // namespace halvern::relay::web
