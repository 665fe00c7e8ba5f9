#pragma once
// The world save's leave-out rule: a scope a player's message made
// (ServerState::IsMadeByAPlayer) that holds nothing but itself (BareScopes)
// is not written; restored, seeded-with-something and server-made scopes
// are. A slot this rule let a save write for such a scope (it held
// something then) is removed once the scope holds nothing, so no restart
// brings back what went from it. Loop thread only.
#include <span>
#include <unordered_set>

#include "halvern/save/ISaveManager.hpp"
#include "halvern/save/IWorldSaveLeaveOut.hpp"
#include "halvern/save/persistence/BareScopes.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::save::persistence {

class BareScopeSaves final : public IWorldSaveLeaveOut {
 public:
  BareScopeSaves(ServerState& state, ISaveManager& manager, const jobs::SavableComponentJobRegistry& jobs)
      : state_(state), manager_(manager), scopes_(jobs) {}

  bool LeavesOut(const SavePartition& partition, std::span<const EntityToSave> entities,
                 bool required) override;
  // The scope went (its slot written or removed by its deletion).
  void Forget(const SavePartition& partition) { written_.erase(partition); }

 private:
  ServerState& state_;
  ISaveManager& manager_;
  BareScopes scopes_;
  // The players' scopes whose slot a save of this process wrote (at most
  // one per scope that stands).
  std::unordered_set<SavePartition> written_;
};

}  // namespace halvern::relay::server::save::persistence
