#pragma once
// The whitelist (table WhitelistedPlayers), keyed by the player's GUID text.
// One instance per request.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "halvern/web/data/GuidListWriter.hpp"
#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web {

class IWhitelistedPlayerRepository {
 public:
  virtual ~IWhitelistedPlayerRepository() = default;
  virtual bool IsWhitelisted(std::string_view user_guid) = 0;
  virtual std::int32_t GetCount() = 0;
  // Of the given GUIDs, those listed; an empty collection runs no statement.
  virtual TextSet GetGuids(std::span<const std::string> user_guids) = 0;
  virtual TextSet GetAllGuids() = 0;
  // false, and nothing changed, when the GUID is listed already.
  virtual bool Add(std::string_view user_guid, std::optional<std::int64_t> added_by_user_id,
                   const std::optional<std::string>& notes) = 0;
  virtual bool Remove(std::string_view user_guid) = 0;
};

class WhitelistedPlayerRepository final : public IWhitelistedPlayerRepository {
 public:
  explicit WhitelistedPlayerRepository(IUnitOfWork& unit_of_work) : uow_(unit_of_work) {}
  bool IsWhitelisted(std::string_view user_guid) override;
  std::int32_t GetCount() override;
  TextSet GetGuids(std::span<const std::string> user_guids) override;
  TextSet GetAllGuids() override;
  bool Add(std::string_view user_guid, std::optional<std::int64_t> added_by_user_id,
           const std::optional<std::string>& notes) override;
  bool Remove(std::string_view user_guid) override;

 private:
  IUnitOfWork& uow_;
};

}  // namespace halvern::relay::web
