/*
 * Answers the admin panel's requests about known players: a filtered page of them, and the ban,
 * kick and whitelist actions on a single one. Each handler is a lambda passed to Bind, followed by
 * the sources of its arguments in parameter order. GuidText turns a route's GUID into the text the
 * repositories are asked with, while connection checks and kicks take the parsed Guid. The list
 * combines stored rows with live connection state; ban and kick also write a log line naming the
 * admin.
 */
#include <ctime>

#include "AdminSupport.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/web/admin/AdminEndpoints.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/data/BannedPlayerRepository.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/GuidListWriter.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/data/WhitelistedPlayerRepository.hpp"

namespace halvern::relay::web {
namespace {

using admin::ErrorAnswer;
using admin::GuidText;

constexpr std::string_view kCategory = "GamePlayersEndpoints";
// Shared by the 404 answers here, so an unknown player, a missing ban and a missing whitelist
// entry carry the same key.
constexpr std::string_view kNotFound = "Players.NotFound";

// The four flags do not come from the row: HandleGetPlayers looks them up for the page and passes
// in the results for this player.
GamePlayerResponse FromEntity(const GamePlayerEntity& e, bool online, bool whitelisted, bool banned,
                              bool admin) {
  GamePlayerResponse r;
  r.Id = e.Id;
  r.UserGuid = e.UserGuid;
  r.Nickname = e.Nickname;
  r.AvatarUrl = e.AvatarUrl;
  r.FirstSeenAt = admin::ToJsonDateTime(e.FirstSeenAt);
  r.LastJoinedAt = admin::ToJsonDateTime(e.LastJoinedAt);
  r.JoinCount = e.JoinCount;
  r.IsOnline = online;
  r.IsWhitelisted = whitelisted;
  r.IsBanned = banned;
  r.IsAdmin = admin;
  return r;
}

// A date-time given with an offset or as UTC is exact; one without offset
// is the server's local time.
UtcDateTime ToUtc(const json::DateTime& value) {
  // The JSON value counts its ticks from another zero than UtcDateTime, so the epoch is taken off
  // first. Times before 1970 are negative from here on.
  const std::int64_t unix_ticks = value.ticks - json::kUnixEpochTicks;
  if (value.kind == json::DateTimeKind::Utc) return UtcDateTime(DbTicks(unix_ticks));
  // Integer division rounds toward zero, so negative ticks are rounded down by hand; otherwise the
  // fraction below could be negative. With T ticks to a second, -1 gives -((1 + T - 1) / T) = -1
  // second, and the fraction is then -1 + T = T - 1.
  const std::int64_t seconds = unix_ticks >= 0
                                   ? unix_ticks / json::kTicksPerSecond
                                   : -((-unix_ticks + json::kTicksPerSecond - 1) / json::kTicksPerSecond);
  const std::int64_t fraction = unix_ticks - seconds * json::kTicksPerSecond;
  const std::time_t clock = static_cast<std::time_t>(seconds);
  // gmtime_r only splits the count into calendar fields, without a zone shift; mktime then reads
  // those same fields as local time. On a server two hours ahead of UTC, 12:00 without an offset
  // becomes 10:00 UTC.
  std::tm parts{};
  ::gmtime_r(&clock, &parts);
  // Lets mktime decide whether daylight saving time applies on that date. gmtime_r leaves 0 here,
  // which would have summer times read as standard time.
  parts.tm_isdst = -1;
  const std::time_t utc = ::mktime(&parts);
  // mktime works in whole seconds, so the part below a second is added back here.
  return UtcDateTime(DbTicks(static_cast<std::int64_t>(utc) * json::kTicksPerSecond + fraction));
}

// An absent id is logged as an empty value, not as a number that could be taken for a real id.
logging::LogValue AdminIdValue(const std::optional<std::int64_t>& id) {
  return id ? logging::LogValue(*id) : logging::LogValue{};
}
std::string AdminName(const ClaimsPrincipal& principal) {
  const auto* name = principal.FindFirst(claim_types::Name);
  return name ? name->value : std::string("<unknown>");
}

}  // namespace

// Collects the counts, then an optional set of GUIDs that narrows the rows, then the rows
// themselves, and last the flags of the rows on this page.
BoundHandler GamePlayersEndpoints::HandleGetPlayers() {
  return Bind(
      [](HttpContext& context, const std::shared_ptr<IGamePlayerRepository>& repo,
         const std::shared_ptr<IWhitelistedPlayerRepository>& whitelist,
         const std::shared_ptr<IBannedPlayerRepository>& bans, const std::shared_ptr<IUserRepository>& users,
         std::int32_t offset, std::int32_t limit, const std::optional<std::string>& search,
         const std::optional<std::string>& scope, GamePlayerSort sort, SortDirection direction,
         std::optional<std::int32_t> active_within_days, bool online_only) -> ResultPtr {
        auto peers = context.Services().GetRequired<server::PeerManager>();
        // Out-of-range paging is corrected, not refused: a limit of 0 becomes 1, 500 becomes 200,
        // and an offset of -5 becomes 0.
        if (limit <= 0) limit = 1;
        if (limit > 200) limit = 200;
        if (offset < 0) offset = 0;

        GamePlayersPagedResponse page;
        // These counts ignore the request's filters, and they are filled in first so that the
        // early return for an empty set still carries them.
        page.WhitelistedCount = whitelist->GetCount();
        page.BannedCount = bans->GetActiveCount();
        page.OnlineCount = peers->ConnectedCount();
        page.TotalCount = repo->GetCount();

        // Unset means no restriction by GUID, while set but empty means that nobody can match; the
        // two must not be merged. Scope texts other than the two below leave it unset, as a
        // missing scope does.
        std::optional<TextSet> set;
        if (scope && *scope == "whitelist")
          set = whitelist->GetAllGuids();
        else if (scope && *scope == "banned")
          set = bans->GetAllActiveGuids();
        if (online_only) {
          if (set) {
            // Keeps the scope's members that are connected: with A and B whitelisted and only B
            // online, B remains. The stored text is inserted as it was read, so it still equals
            // the text in the database.
            TextSet online;
            for (const auto& text : *set) {
              auto guid = native::Guid::TryParse(text);
              if (!guid) throw FormatException("A stored player GUID does not parse: " + text);
              if (peers->IsConnected(*guid)) online.insert(text);
            }
            set = std::move(online);
          } else {
            // Without a scope the connected players are the whole set, written by GuidText like
            // the GUIDs of the other handlers.
            set.emplace();
            for (const auto& guid : peers->ConnectedUserGuids()) set->insert(GuidText(guid));
          }
        }
        // Nobody can match, so the query is skipped and the page goes out with its counts and no
        // items.
        if (set && set->empty()) return Results::Ok(page);

        GamePlayerFilter filter;
        if (set) {
          std::vector<std::string> list(set->begin(), set->end());
          filter.UserGuidsJson = GuidListWriter::Write(list);
        }
        if (search) {
          // Blanks around the search text are cut off, so " bob " has first 1 and last 3 and
          // searches for "bob". A search of blanks alone leaves the filter unset.
          const auto first = search->find_first_not_of(" \t\r\n\v\f");
          if (first != std::string::npos) {
            const auto last = search->find_last_not_of(" \t\r\n\v\f");
            filter.Search = search->substr(first, last - first + 1);
          }
        }
        filter.Sort = sort;
        filter.Direction = direction;
        // Zero and negative values mean no activity limit; 7 keeps players active within the last
        // 168 hours.
        if (active_within_days && *active_within_days > 0)
          filter.ActiveSince = UtcNow() - std::chrono::hours(24) * *active_within_days;

        auto rows = repo->GetFiltered(filter, offset, limit);
        std::vector<std::string> guids;
        guids.reserve(rows.size());
        for (const auto& row : rows) guids.push_back(row.UserGuid);
        // The flags are fetched with one call per repository for all GUIDs of the page, which
        // saves three lookups for each row.
        const auto whitelisted = whitelist->GetGuids(guids);
        const auto banned = bans->GetActiveGuids(guids);
        const auto admins = users->GetAdminSubjectIds(guids);
        page.Items.reserve(rows.size());
        for (const auto& row : rows) {
          auto guid = native::Guid::TryParse(row.UserGuid);
          // One stored GUID that does not parse fails the whole request; the row is not left out
          // silently.
          if (!guid) throw FormatException("A stored player GUID does not parse: " + row.UserGuid);
          page.Items.push_back(FromEntity(row, peers->IsConnected(*guid), whitelisted.contains(row.UserGuid),
                                          banned.contains(row.UserGuid), admins.contains(row.UserGuid)));
        }
        return Results::Ok(page);
      },
      Context("context"), Service<IGamePlayerRepository>("repo"),
      Service<IWhitelistedPlayerRepository>("whitelist"), Service<IBannedPlayerRepository>("bans"),
      Service<IUserRepository>("users"), Value<std::int32_t>("offset").Default(0),
      Value<std::int32_t>("limit").Default(50), Value<std::optional<std::string>>("search"),
      Value<std::optional<std::string>>("scope"),
      Value<GamePlayerSort>("sort").Default(GamePlayerSort::LastJoinedAt),
      Value<SortDirection>("direction").Default(SortDirection::Descending),
      Value<std::optional<std::int32_t>>("activeWithinDays"), Value<bool>("onlineOnly").Default(false));
}

// Bans a player who already has a stored row; an unknown GUID gets 404 before anything is written
// or kicked. The body may be absent, which means a ban without reason or expiry.
BoundHandler GamePlayersEndpoints::HandleBan() {
  return Bind(
      [](HttpContext& context, const native::Guid& guid, const std::optional<BanPlayerRequest>& request,
         const std::shared_ptr<IGamePlayerRepository>& players,
         const std::shared_ptr<IBannedPlayerRepository>& bans) -> ResultPtr {
        const auto text = GuidText(guid);
        auto player = players->GetByUserGuid(text);
        if (!player) return ErrorAnswer(kNotFound, 404);
        std::optional<UtcDateTime> expires;
        if (request && request->ExpiresAt) expires = ToUtc(*request->ExpiresAt);
        const auto admin_id = ClaimsPrincipalExtensions::GetUserId(context.User());
        std::optional<std::string> reason = request ? request->Reason : std::nullopt;
        // The ban is stored before the kick, so it is already in place when the player is
        // disconnected. If storing throws, nobody is kicked and no ban is logged.
        bans->Ban(text, admin_id, reason, expires);
        // Whatever the expiry, also one in the past.
        context.Services().GetRequired<server::IPlayerKicker>()->KickPlayer(
            guid, server::DisconnectedReason::Banned);
        // Only for the log line. The epoch that ToUtc subtracted is added again, because the JSON
        // formatter expects ticks from its own zero.
        std::string expiry = "never";
        if (expires)
          expiry = json::FormatRoundTrip(json::DateTime{
              expires->time_since_epoch().count() + json::kUnixEpochTicks, json::DateTimeKind::Utc});
        logging::GetLogger(kCategory).Information(
            "Player banned: player [{PlayerGuid}] ({PlayerNickname}) by admin [{AdminId}] ({AdminName}); "
            "reason: {Reason}, expires: {ExpiresAt}",
            guid, player->Nickname.value_or("<unknown>"), AdminIdValue(admin_id), AdminName(context.User()),
            reason.value_or("<none>"), expiry);
        return Results::NoContent();
      },
      Context("context"), Value<native::Guid>("userGuid"), Body<std::optional<BanPlayerRequest>>("request"),
      Service<IGamePlayerRepository>("players"), Service<IBannedPlayerRepository>("bans"));
}

// Does not look up the player: the 404 comes from Unban returning false.
BoundHandler GamePlayersEndpoints::HandleUnban() {
  return Bind(
      [](const native::Guid& guid, const std::shared_ptr<IBannedPlayerRepository>& bans) -> ResultPtr {
        return bans->Unban(GuidText(guid)) ? Results::NoContent() : ErrorAnswer(kNotFound, 404);
      },
      Value<native::Guid>("userGuid"), Service<IBannedPlayerRepository>("bans"));
}

// Kicks first and reads the player only to name them in the log, so a GUID without a stored row is
// still kicked and answered with 204.
BoundHandler GamePlayersEndpoints::HandleKick() {
  return Bind(
      [](HttpContext& context, const native::Guid& guid,
         const std::shared_ptr<IGamePlayerRepository>& players) -> ResultPtr {
        context.Services().GetRequired<server::IPlayerKicker>()->KickPlayer(
            guid, server::DisconnectedReason::Kicked);
        auto player = players->GetByUserGuid(GuidText(guid));
        const auto admin_id = ClaimsPrincipalExtensions::GetUserId(context.User());
        logging::GetLogger(kCategory).Information(
            "Player kicked: player [{PlayerGuid}] ({PlayerNickname}) by admin [{AdminId}] ({AdminName})",
            guid, player && player->Nickname ? *player->Nickname : std::string("<unknown>"),
            AdminIdValue(admin_id), AdminName(context.User()));
        return Results::NoContent();
      },
      Context("context"), Value<native::Guid>("userGuid"), Service<IGamePlayerRepository>("players"));
}

// Like a ban, this needs a stored player row. The body is optional, and without it the entry is
// added without notes.
BoundHandler GamePlayersEndpoints::HandleWhitelist() {
  return Bind(
      [](const native::Guid& guid, const std::optional<WhitelistPlayerRequest>& request,
         const ClaimsPrincipal& principal, const std::shared_ptr<IGamePlayerRepository>& players,
         const std::shared_ptr<IWhitelistedPlayerRepository>& whitelist) -> ResultPtr {
        const auto text = GuidText(guid);
        if (!players->GetByUserGuid(text)) return ErrorAnswer(kNotFound, 404);
        whitelist->Add(text, ClaimsPrincipalExtensions::GetUserId(principal),
                       request ? request->Notes : std::nullopt);
        return Results::NoContent();
      },
      Value<native::Guid>("userGuid"), Body<std::optional<WhitelistPlayerRequest>>("request"),
      Principal("principal"), Service<IGamePlayerRepository>("players"),
      Service<IWhitelistedPlayerRepository>("whitelist"));
}

// Only removes the entry; unlike HandleBan, it does not kick a connected player.
BoundHandler GamePlayersEndpoints::HandleUnwhitelist() {
  return Bind(
      [](const native::Guid& guid,
         const std::shared_ptr<IWhitelistedPlayerRepository>& whitelist) -> ResultPtr {
        return whitelist->Remove(GuidText(guid)) ? Results::NoContent() : ErrorAnswer(kNotFound, 404);
      },
      Value<native::Guid>("userGuid"), Service<IWhitelistedPlayerRepository>("whitelist"));
}

}  // namespace halvern::relay::web
