#pragma once
// The game's player templates: the main character (MainCharacter archetype,
// in the server scope, BaseId 0x0002AF42, owned by the player through the
// builder) and the player scope entity (the Player archetype with the
// player's PlayerSaveStateComponent). Loop thread, inside the connect work.
#include "halvern/game/FormIds.hpp"
#include "halvern/game/registration/ServerVantorArchetypeRegistration.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/server/world/IPlayerTemplate.hpp"

namespace halvern::relay::server::vantor {

inline constexpr relay::common::vantor::FormId kMainCharacterBaseForm{0x0002AF42};

class VantorMainCharacterTemplate final : public IPlayerTemplate {
 public:
  explicit VantorMainCharacterTemplate(const ServerVantorArchetypeRegistration& archetypes)
      : archetypes_(archetypes) {}
  void Create(PlayerTemplateBuilder& builder) override;

 private:
  const ServerVantorArchetypeRegistration& archetypes_;
};

class VantorPlayerScopeTemplate final : public IPlayerScopeTemplate {
 public:
  VantorPlayerScopeTemplate(api::multiplayer::INetworkedEntityManager& entities,
                            const api::multiplayer::DefaultPlayerArchetypeRegistration& player)
      : entities_(entities), player_(player) {}
  kelpie::engine::ecs::Entity Create(const PlayerConnectContext& context) override;

 private:
  api::multiplayer::INetworkedEntityManager& entities_;
  const api::multiplayer::DefaultPlayerArchetypeRegistration& player_;
};

}  // namespace halvern::relay::server::vantor
