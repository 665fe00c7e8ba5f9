#pragma once
// Every player the server has seen (table GamePlayers): the filtered, sorted
// and paged list, joins and sightings. One instance per request. The page
// query picks one of eight fixed statements by sort column and direction;
// the search text is a bound LIKE pattern with "\" as its escape character.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/web/WebRecords.hpp"
#include "halvern/web/data/DbValue.hpp"
#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web {

struct GamePlayerEntity {
  std::int64_t Id = 0;
  std::string UserGuid;
  std::optional<std::string> Nickname;
  std::optional<std::string> AvatarUrl;
  UtcDateTime FirstSeenAt{};
  UtcDateTime LastJoinedAt{};
  std::int32_t JoinCount = 0;
  bool operator==(const GamePlayerEntity&) const = default;
};

// GamePlayerSort and SortDirection are the generated web records' enumerations.

// A query value: the member name in exact case, or any 32-bit number (a
// number that names no member sorts by last join). Other texts: none.
std::optional<GamePlayerSort> ParseGamePlayerSort(std::string_view text);
// The member name in exact case, or any 32-bit number (every value but 0 sorts ascending).
std::optional<SortDirection> ParseSortDirection(std::string_view text);

struct GamePlayerFilter {
  std::optional<std::string> Search;         // trimmed, none for empty
  std::optional<std::string> UserGuidsJson;  // written by GuidListWriter
  GamePlayerSort Sort = GamePlayerSort::LastJoinedAt;
  SortDirection Direction = SortDirection::Descending;
  std::optional<UtcDateTime> ActiveSince;
};

class IGamePlayerRepository {
 public:
  virtual ~IGamePlayerRepository() = default;
  virtual std::int32_t GetCount() = 0;
  // offset and limit go to SQLite unchanged (a negative limit is no limit); callers bound them.
  virtual std::vector<GamePlayerEntity> GetFiltered(const GamePlayerFilter& filter, std::int32_t offset,
                                                    std::int32_t limit) = 0;
  virtual std::optional<GamePlayerEntity> GetByUserGuid(std::string_view user_guid) = 0;
  // An admitted join: inserts with JoinCount 1, or counts the join and moves
  // LastJoinedAt; a given nickname or avatar replaces the stored one.
  virtual void Upsert(std::string_view user_guid, const std::optional<std::string>& nickname,
                      const std::optional<std::string>& avatar_url) = 0;
  // A sighting without a join: inserts with JoinCount 0, or only refreshes the name and avatar.
  virtual void RegisterSeen(std::string_view user_guid, const std::optional<std::string>& nickname,
                            const std::optional<std::string>& avatar_url) = 0;
};

class GamePlayerRepository final : public IGamePlayerRepository {
 public:
  explicit GamePlayerRepository(IUnitOfWork& unit_of_work) : uow_(unit_of_work) {}
  // "%" + the text with "\", "%" and "_" escaped by "\" + "%"; none for none.
  static std::optional<std::string> BuildSearchPattern(const std::optional<std::string>& search);

  std::int32_t GetCount() override;
  std::vector<GamePlayerEntity> GetFiltered(const GamePlayerFilter& filter, std::int32_t offset,
                                            std::int32_t limit) override;
  std::optional<GamePlayerEntity> GetByUserGuid(std::string_view user_guid) override;
  void Upsert(std::string_view user_guid, const std::optional<std::string>& nickname,
              const std::optional<std::string>& avatar_url) override;
  void RegisterSeen(std::string_view user_guid, const std::optional<std::string>& nickname,
                    const std::optional<std::string>& avatar_url) override;

 private:
  IUnitOfWork& uow_;
};

}  // namespace halvern::relay::web
