/*
 * Makes the delta sender factory for the game's own networked components. Its type list is worked
 * out at compile time as the game's list minus the core one, the same subtraction the job
 * registration makes, so both cover the same types.
 */
#include "halvern/game/registration/VantorDeltaSenders.hpp"

#include "halvern/game/registration/VantorComponentLists.hpp"
#include "halvern/replication/NetworkedComponentInstances.hpp"
#include "halvern/replication/TypeListRegistration.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;
namespace components = relay::common::vantor::ecs::components;

std::shared_ptr<replication::IDeltaSenderFactory> MakeVantorDeltaSenderFactory() {
  return std::make_shared<replication::DeltaSenderFactory<
      mp::WithoutTypes<components::VantorNetworkedComponents, mp::CoreNetworkedComponentInstances>>>();
}

}  // namespace halvern::relay::server::vantor
