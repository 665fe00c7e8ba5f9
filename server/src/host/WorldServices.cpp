#include "halvern/server/host/WorldServices.hpp"

#include <mutex>

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/NetworkedWorldTypes.hpp"

namespace halvern::relay::server {

namespace {
namespace ecs = kelpie::engine::ecs;
using namespace api::multiplayer;

const ecs::EntitySchema* CreateOnce() {
  static std::once_flag once;
  static ecs::NativeAOT aot;
  static const ecs::EntitySchema* created = nullptr;
  std::call_once(once, [] {
    RegisterNetworkedWorldTypes(aot);
    created = &ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
  // A failed creation (another schema in use) is tried again, and fails
  // again, by the next instance.
  return created;
}
}  // namespace

WorldSchema::WorldSchema() : schema_(CreateOnce()) {}

}  // namespace halvern::relay::server
