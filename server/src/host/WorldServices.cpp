#include "halvern/server/host/WorldServices.hpp"

#include <mutex>

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/NetworkedWorldTypes.hpp"

namespace halvern::relay::server {

namespace {
namespace ecs = kelpie::engine::ecs;
using namespace api::multiplayer;

const ecs::EntitySchema* CreateOnce(const AllComponentRegistry* registry, ecs::NativeAOT* given) {
  static std::once_flag once;
  static ecs::NativeAOT own;
  static const ecs::EntitySchema* created = nullptr;
  std::call_once(once, [&] {
    ecs::NativeAOT& aot = given ? *given : own;
    RegisterNetworkedWorldTypes(aot);
    if (registry) registry->RegisterSchemaTypes(aot);
    created = &ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
  // A failed creation (another schema in use) is tried again, and fails
  // again, by the next instance.
  return created;
}
}  // namespace

WorldSchema::WorldSchema(const AllComponentRegistry* registry, ecs::NativeAOT* aot)
    : schema_(CreateOnce(registry, aot)) {}

}  // namespace halvern::relay::server
