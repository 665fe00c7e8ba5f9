/*
 * Keeps the whitelist table: single lookups, a count, set lookups and changes, run as single
 * statements on the caller's unit of work. Add and Remove report whether a row really changed, so
 * repeating either returns false.
 */
#include "halvern/web/data/WhitelistedPlayerRepository.hpp"

#include "Sql.hpp"

namespace halvern::relay::web {
namespace {

// EXISTS yields 0 or 1, which IsWhitelisted turns into a bool.
constexpr std::string_view kIsListed =
    "SELECT EXISTS (SELECT 1 FROM WhitelistedPlayers WHERE UserGuid = @UserGuid)";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM WhitelistedPlayers";
// json_each unfolds one JSON parameter into rows, so the statement stays the same however many
// guids are asked for.
constexpr std::string_view kGuids =
    "SELECT UserGuid FROM WhitelistedPlayers WHERE UserGuid IN (SELECT value FROM json_each(@Guids))";
constexpr std::string_view kAllGuids = "SELECT UserGuid FROM WhitelistedPlayers";
// An existing entry keeps its notes and its AddedByUserId: the conflict on the unique UserGuid
// index turns the insert into no change.
constexpr std::string_view kAdd =
    "INSERT INTO WhitelistedPlayers (UserGuid, AddedByUserId, Notes) VALUES (@UserGuid, @AddedByUserId, "
    "@Notes) "
    "ON CONFLICT (UserGuid) DO NOTHING";
constexpr std::string_view kRemove = "DELETE FROM WhitelistedPlayers WHERE UserGuid = @UserGuid";

}  // namespace

bool WhitelistedPlayerRepository::IsWhitelisted(std::string_view user_guid) {
  return sql::Scalar(uow_, kIsListed, {{"UserGuid", user_guid}}) != 0;
}

std::int32_t WhitelistedPlayerRepository::GetCount() {
  return static_cast<std::int32_t>(sql::Scalar(uow_, kCount, {}));
}

TextSet WhitelistedPlayerRepository::GetGuids(std::span<const std::string> user_guids) {
  TextSet result;
  // An empty request is answered without a query.
  if (user_guids.empty()) return result;
  sql::Query(uow_, kGuids, {{"Guids", GuidListWriter::Write(user_guids)}},
             [&](const sql::Row& row) { result.insert(row.Text("UserGuid")); });
  return result;
}

TextSet WhitelistedPlayerRepository::GetAllGuids() {
  TextSet result;
  sql::Query(uow_, kAllGuids, {}, [&](const sql::Row& row) { result.insert(row.Text("UserGuid")); });
  return result;
}

bool WhitelistedPlayerRepository::Add(std::string_view user_guid,
                                      std::optional<std::int64_t> added_by_user_id,
                                      const std::optional<std::string>& notes) {
  return sql::Execute(uow_, kAdd,
                      {{"UserGuid", user_guid}, {"AddedByUserId", added_by_user_id}, {"Notes", notes}}) > 0;
}

bool WhitelistedPlayerRepository::Remove(std::string_view user_guid) {
  return sql::Execute(uow_, kRemove, {{"UserGuid", user_guid}}) > 0;
}

}  // namespace halvern::relay::web
