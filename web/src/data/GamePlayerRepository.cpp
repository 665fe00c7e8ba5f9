/*
 * Stores the players seen in the game and lists them by page, with optional filters and a chosen
 * order. The sort and direction parsers turn text into enum values without checking numeric ones
 * against the known members; GetFiltered settles such values when it picks one of the prepared
 * page statements. Upsert and RegisterSeen both create or refresh a player's row, but only Upsert
 * counts a join.
 */
#include "halvern/web/data/GamePlayerRepository.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "Sql.hpp"

namespace halvern::relay::web {
namespace {

// Builds one page statement per ordering, since a column name or direction cannot be bound as a
// parameter. A filter bound as null switches its condition off, so the same text serves every
// combination of filters.
#define HALVERN_GAME_PLAYER_PAGE(order)                                                                \
  "SELECT Id, UserGuid, Nickname, AvatarUrl, FirstSeenAt, LastJoinedAt, JoinCount FROM GamePlayers "   \
  "WHERE (@Search IS NULL OR Nickname LIKE @Search ESCAPE '\\' OR UserGuid LIKE @Search ESCAPE '\\') " \
  "AND (@ActiveSince IS NULL OR LastJoinedAt >= @ActiveSince) "                                        \
  "AND (@UserGuidsJson IS NULL OR UserGuid IN (SELECT value FROM json_each(@UserGuidsJson))) "         \
  "ORDER BY " order " LIMIT @Limit OFFSET @Offset"

// [sort][direction]: direction 0 descending, 1 ascending.
constexpr std::array<std::array<std::string_view, 2>, 4> kPages{{
    {HALVERN_GAME_PLAYER_PAGE("LastJoinedAt DESC"), HALVERN_GAME_PLAYER_PAGE("LastJoinedAt ASC")},
    {HALVERN_GAME_PLAYER_PAGE("FirstSeenAt DESC"), HALVERN_GAME_PLAYER_PAGE("FirstSeenAt ASC")},
    {HALVERN_GAME_PLAYER_PAGE("JoinCount DESC"), HALVERN_GAME_PLAYER_PAGE("JoinCount ASC")},
    {HALVERN_GAME_PLAYER_PAGE("Nickname COLLATE NOCASE DESC"),
     HALVERN_GAME_PLAYER_PAGE("Nickname COLLATE NOCASE ASC")},
}};
#undef HALVERN_GAME_PLAYER_PAGE

constexpr std::string_view kCount = "SELECT COUNT(*) FROM GamePlayers";
constexpr std::string_view kByGuid =
    "SELECT Id, UserGuid, Nickname, AvatarUrl, FirstSeenAt, LastJoinedAt, JoinCount FROM GamePlayers "
    "WHERE UserGuid = @UserGuid";
// A null nickname or avatar keeps the stored value, so a join without profile data erases nothing.
// On an existing row the count rises by one and the last join becomes now.
constexpr std::string_view kUpsert =
    "INSERT INTO GamePlayers (UserGuid, Nickname, AvatarUrl) VALUES (@UserGuid, @Nickname, @AvatarUrl) "
    "ON CONFLICT (UserGuid) DO UPDATE SET "
    "Nickname = COALESCE(excluded.Nickname, GamePlayers.Nickname), "
    "AvatarUrl = COALESCE(excluded.AvatarUrl, GamePlayers.AvatarUrl), "
    "LastJoinedAt = datetime('now'), JoinCount = GamePlayers.JoinCount + 1";
// A new player starts with zero joins. For a known one neither JoinCount nor LastJoinedAt changes,
// so being seen is not taken for a join.
constexpr std::string_view kRegisterSeen =
    "INSERT INTO GamePlayers (UserGuid, Nickname, AvatarUrl, JoinCount) VALUES (@UserGuid, @Nickname, "
    "@AvatarUrl, 0) "
    "ON CONFLICT (UserGuid) DO UPDATE SET "
    "Nickname = COALESCE(excluded.Nickname, GamePlayers.Nickname), "
    "AvatarUrl = COALESCE(excluded.AvatarUrl, GamePlayers.AvatarUrl)";

GamePlayerEntity ReadPlayer(const sql::Row& row) {
  GamePlayerEntity player;
  player.Id = row.Int64("Id");
  player.UserGuid = row.Text("UserGuid");
  player.Nickname = row.OptionalText("Nickname");
  player.AvatarUrl = row.OptionalText("AvatarUrl");
  player.FirstSeenAt = row.DateTime("FirstSeenAt");
  player.LastJoinedAt = row.DateTime("LastJoinedAt");
  player.JoinCount = row.Int32("JoinCount");
  return player;
}

// The whole text must be one number in range: 12a, a leading space, a plus sign or an overflow
// gives nothing.
std::optional<std::int32_t> ParseInt32(std::string_view text) {
  std::int32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

// Names must match exactly, case included. A number is cast as it stands, so 7 is returned as a
// value without a name, and GetFiltered then sorts by last join.
std::optional<GamePlayerSort> ParseGamePlayerSort(std::string_view text) {
  if (text == "LastJoinedAt") return GamePlayerSort::LastJoinedAt;
  if (text == "FirstSeenAt") return GamePlayerSort::FirstSeenAt;
  if (text == "JoinCount") return GamePlayerSort::JoinCount;
  if (text == "Nickname") return GamePlayerSort::Nickname;
  if (const auto number = ParseInt32(text)) return static_cast<GamePlayerSort>(*number);
  return std::nullopt;
}

std::optional<SortDirection> ParseSortDirection(std::string_view text) {
  if (text == "Descending") return SortDirection::Descending;
  if (text == "Ascending") return SortDirection::Ascending;
  // Any number passes here too; GetFiltered treats whatever is not Descending as ascending.
  if (const auto number = ParseInt32(text)) return static_cast<SortDirection>(*number);
  return std::nullopt;
}

// Makes a contains pattern in which the user's wildcards are literal: 50%_a becomes %50\%\_a%. The
// backslash is escaped as well because the page statements name it as their escape character. An
// empty search gives %%, which matches any text, while an unset one turns the filter off.
std::optional<std::string> GamePlayerRepository::BuildSearchPattern(
    const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  std::string pattern = "%";
  for (const char c : *search) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::int32_t GamePlayerRepository::GetCount() {
  return static_cast<std::int32_t>(sql::Scalar(uow_, kCount, {}));
}

std::vector<GamePlayerEntity> GamePlayerRepository::GetFiltered(const GamePlayerFilter& filter,
                                                                std::int32_t offset, std::int32_t limit) {
  // Only the listed sort columns exist as statements; any other value sorts by last join.
  const auto sort = static_cast<std::int32_t>(filter.Sort);
  // Keeps the index within the four rows of kPages, whose order must follow the numeric values of
  // GamePlayerSort. A new sort needs a row there and a higher bound here.
  const std::size_t column = sort >= 1 && sort <= 3 ? static_cast<std::size_t>(sort) : 0;
  const std::size_t direction = filter.Direction == SortDirection::Descending ? 0 : 1;
  std::vector<GamePlayerEntity> players;
  // Rows with equal sort keys have no further ordering, so their order between pages is not fixed.
  sql::Query(uow_, kPages[column][direction],
             {{"Search", BuildSearchPattern(filter.Search)},
              {"ActiveSince", filter.ActiveSince},
              {"UserGuidsJson", filter.UserGuidsJson},
              {"Limit", limit},
              {"Offset", offset}},
             [&](const sql::Row& row) { players.push_back(ReadPlayer(row)); });
  return players;
}

std::optional<GamePlayerEntity> GamePlayerRepository::GetByUserGuid(std::string_view user_guid) {
  // Gives an empty optional when no row has this guid.
  return sql::QuerySingle(uow_, kByGuid, {{"UserGuid", user_guid}}, ReadPlayer);
}

void GamePlayerRepository::Upsert(std::string_view user_guid, const std::optional<std::string>& nickname,
                                  const std::optional<std::string>& avatar_url) {
  sql::Execute(uow_, kUpsert, {{"UserGuid", user_guid}, {"Nickname", nickname}, {"AvatarUrl", avatar_url}});
}

void GamePlayerRepository::RegisterSeen(std::string_view user_guid,
                                        const std::optional<std::string>& nickname,
                                        const std::optional<std::string>& avatar_url) {
  sql::Execute(uow_, kRegisterSeen,
               {{"UserGuid", user_guid}, {"Nickname", nickname}, {"AvatarUrl", avatar_url}});
}

}  // namespace halvern::relay::web
