#pragma once
// The bans (table BannedPlayers), keyed by the player's GUID text. A ban is in
// force while ExpiresAt is NULL or later than datetime('now'). One instance per request.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "halvern/web/data/DbValue.hpp"
#include "halvern/web/data/GuidListWriter.hpp"
#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web {

class IBannedPlayerRepository {
 public:
  virtual ~IBannedPlayerRepository() = default;
  virtual bool IsBanned(std::string_view user_guid) = 0;
  virtual std::int32_t GetActiveCount() = 0;
  // Of the given GUIDs, those banned; an empty collection runs no statement.
  virtual TextSet GetActiveGuids(std::span<const std::string> user_guids) = 0;
  virtual TextSet GetAllActiveGuids() = 0;
  // Writes or rewrites the ban (an absent value clears the stored one); always true.
  virtual bool Ban(std::string_view user_guid, std::optional<std::int64_t> banned_by_user_id,
                   const std::optional<std::string>& reason, std::optional<UtcDateTime> expires_at) = 0;
  // Deletes the row, in force or expired; true when one was deleted.
  virtual bool Unban(std::string_view user_guid) = 0;
};

class BannedPlayerRepository final : public IBannedPlayerRepository {
 public:
  explicit BannedPlayerRepository(IUnitOfWork& unit_of_work) : uow_(unit_of_work) {}
  bool IsBanned(std::string_view user_guid) override;
  std::int32_t GetActiveCount() override;
  TextSet GetActiveGuids(std::span<const std::string> user_guids) override;
  TextSet GetAllActiveGuids() override;
  bool Ban(std::string_view user_guid, std::optional<std::int64_t> banned_by_user_id,
           const std::optional<std::string>& reason, std::optional<UtcDateTime> expires_at) override;
  bool Unban(std::string_view user_guid) override;

 private:
  IUnitOfWork& uow_;
};

}  // namespace halvern::relay::web
