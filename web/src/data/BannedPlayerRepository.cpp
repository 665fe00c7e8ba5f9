/*
 * Keeps one ban row per player and answers who is banned right now. The reads share one SQL
 * condition for a ban in force, so a lapsed ban stops counting without its row being removed. Ban
 * writes or overwrites the row, and Unban deletes it. Each method runs its statement on the
 * repository's unit of work.
 */
#include "halvern/web/data/BannedPlayerRepository.hpp"

#include "Sql.hpp"

namespace halvern::relay::web {
namespace {

// A null expiry is a ban without end. The comparison is strict, so a ban expiring in the current
// second has already ended.
#define HALVERN_BAN_IN_FORCE "(ExpiresAt IS NULL OR ExpiresAt > datetime('now'))"
constexpr std::string_view kIsBanned =
    "SELECT EXISTS (SELECT 1 FROM BannedPlayers WHERE UserGuid = @UserGuid AND " HALVERN_BAN_IN_FORCE ")";
constexpr std::string_view kActiveCount = "SELECT COUNT(*) FROM BannedPlayers WHERE " HALVERN_BAN_IN_FORCE;
constexpr std::string_view kActiveGuids =
    "SELECT UserGuid FROM BannedPlayers WHERE UserGuid IN (SELECT value FROM json_each(@Guids)) "
    "AND " HALVERN_BAN_IN_FORCE;
constexpr std::string_view kAllActiveGuids = "SELECT UserGuid FROM BannedPlayers WHERE " HALVERN_BAN_IN_FORCE;
#undef HALVERN_BAN_IN_FORCE
// A repeated ban replaces the earlier one completely: its time restarts, and a null reason or
// expiry overwrites the stored value.
constexpr std::string_view kBan =
    "INSERT INTO BannedPlayers (UserGuid, BannedByUserId, Reason, ExpiresAt) "
    "VALUES (@UserGuid, @BannedByUserId, @Reason, @ExpiresAt) "
    "ON CONFLICT (UserGuid) DO UPDATE SET BannedAt = datetime('now'), BannedByUserId = "
    "excluded.BannedByUserId, "
    "Reason = excluded.Reason, ExpiresAt = excluded.ExpiresAt";
// No in-force condition here, so lapsed bans are deleted too.
constexpr std::string_view kUnban = "DELETE FROM BannedPlayers WHERE UserGuid = @UserGuid";

}  // namespace

bool BannedPlayerRepository::IsBanned(std::string_view user_guid) {
  return sql::Scalar(uow_, kIsBanned, {{"UserGuid", user_guid}}) != 0;
}

std::int32_t BannedPlayerRepository::GetActiveCount() {
  return static_cast<std::int32_t>(sql::Scalar(uow_, kActiveCount, {}));
}

TextSet BannedPlayerRepository::GetActiveGuids(std::span<const std::string> user_guids) {
  TextSet result;
  // With no guids nothing could match, so the query is skipped.
  if (user_guids.empty()) return result;
  sql::Query(uow_, kActiveGuids, {{"Guids", GuidListWriter::Write(user_guids)}},
             [&](const sql::Row& row) { result.insert(row.Text("UserGuid")); });
  return result;
}

TextSet BannedPlayerRepository::GetAllActiveGuids() {
  TextSet result;
  sql::Query(uow_, kAllActiveGuids, {}, [&](const sql::Row& row) { result.insert(row.Text("UserGuid")); });
  return result;
}

bool BannedPlayerRepository::Ban(std::string_view user_guid, std::optional<std::int64_t> banned_by_user_id,
                                 const std::optional<std::string>& reason,
                                 std::optional<UtcDateTime> expires_at) {
  return sql::Execute(uow_, kBan,
                      {{"UserGuid", user_guid},
                       {"BannedByUserId", banned_by_user_id},
                       {"Reason", reason},
                       {"ExpiresAt", expires_at}}) > 0;
}

bool BannedPlayerRepository::Unban(std::string_view user_guid) {
  return sql::Execute(uow_, kUnban, {{"UserGuid", user_guid}}) > 0;
}

}  // namespace halvern::relay::web
