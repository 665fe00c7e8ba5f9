// The world thread's cost of a client's creation message of the most records
// one message may carry, through the composed server: a creator and a
// watcher in one area, each message applied on the loop thread as the
// synchronizer applies a received one (checks, creations, the sections,
// the forward to the watcher). Prints per entity, for the first message (the
// kind's first entities, in the storage the world made at start) and the
// median of the later ones: the message's first round
// (the checks of the whole message, then one update's share of creations,
// their sections and forward; the rest follows in the next updates); the
// networked entity manager's remote creations alone (the world's creation
// listeners included); and the floor, the same number of plain creations of
// the entity's component set in a store without listeners, measured in the
// same run. Then the deletion of the manager's creations, per entity: one
// command buffer's playback in the composed store (the world's deletion
// listeners and the announcement to the watcher included, as an orphan
// deletion plays back), beside the floor of the same playback in a store
// without listeners.
//
//   bench_entity_creation [--messages N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/EntityCreatedMessageHeader.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "kelpie/ecs/CommandBuffer.hpp"

namespace {

using namespace halvern;
using namespace halvern::relay;
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using testing::RelayTestClient;

const api::AreaId kArea("Estmark", true);
const api::CellId kCell("3,4", true);

// The calling thread's CPU time: a shared machine's other work stays out.
double ThreadMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A creation message: `count` records of the creator's own id space into
// `scope`.
transport::NetDataWriter CreationBody(mp::NetworkId scope, std::uint32_t first, int count,
                                      api::ArchetypeId archetype, api::PlayerId owner) {
  transport::NetDataWriter w(true, 64);
  mp::EntityCreatedMessageHeader{scope}.Write(w);
  w.Put(static_cast<std::int32_t>(count));
  for (int i = 0; i < count; ++i)
    mp::MetadataComponent(mp::NetworkId(first + static_cast<std::uint32_t>(i), owner), archetype, owner)
        .Serialize(w);
  return w;
}

// Fills a batch with an archetype's registered steps.
class FillBatch final : public api::IArchetypeBuilderCallback {
 public:
  explicit FillBatch(ecs::CreateEntityBatch& batch) : batch_(batch) {}
  void AcceptComponentType(api::ArchetypeBuilder&, const api::ArchetypeComponent& c,
                           const void* value) override {
    c.add_to_batch(batch_, value);
  }
  void AcceptTag(api::ArchetypeBuilder&, const api::ArchetypeTag& tag) override {
    batch_.AddTags(ecs::Tags::Of(tag.tag_index()));
  }
  void AcceptStrideComponent(api::ArchetypeBuilder&, int struct_index, int stride) override {
    batch_.Add(struct_index, static_cast<std::uint32_t>(stride));
  }
  void AcceptTags(api::ArchetypeBuilder&, const ecs::Tags& tags) override { batch_.AddTags(tags); }

 private:
  ecs::CreateEntityBatch& batch_;
};

struct Floor {
  double create_us = 0;
  double delete_us = 0;
};

// `count` plain creations of the archetype's set with distinct network ids,
// in a store of the same schema without listeners, then their deletion by one
// command buffer's playback; microseconds per entity.
Floor FloorPerEntity(const api::ArchetypeBuilder& builder, api::ArchetypeId archetype, int count,
                     std::uint32_t first) {
  ecs::EntityStore store;
  ecs::CreateEntityBatch& batch = store.Batch(false);
  FillBatch fill(batch);
  const_cast<api::ArchetypeBuilder&>(builder).Accept(fill);
  const api::PlayerId owner(7);
  batch.Add(mp::MetadataComponent(mp::NetworkId(first - 1, owner), archetype, owner));
  batch.Add(mp::InScopeComponent{store.CreateEntity()});
  batch.CreateEntity();  // the archetype exists before the clock starts
  std::vector<int> ids;
  ids.reserve(static_cast<std::size_t>(count));
  Floor floor;
  double start = ThreadMicros();
  for (int i = 0; i < count; ++i) {
    batch.Get<mp::MetadataComponent>() =
        mp::MetadataComponent(mp::NetworkId(first + static_cast<std::uint32_t>(i), owner), archetype, owner);
    ids.push_back(batch.CreateEntity().Id());
  }
  floor.create_us = (ThreadMicros() - start) / count;
  store.ReturnBatch(batch);
  ecs::CommandBuffer& buffer = store.GetCommandBuffer();
  for (int id : ids) buffer.DeleteEntity(id);
  start = ThreadMicros();
  buffer.Playback();
  floor.delete_us = (ThreadMicros() - start) / count;
  return floor;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 40;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::max(2, std::atoi(argv[i + 1]));
  logging::ScopedLogCapture quiet(logging::LogLevel::Fatal);

  testing::ComposedServer server({.settings = {{"World:EntityCreationsPerSecond", "1000000"},
                                               {"World:MaxEntitiesPerPlayer", "1000000"}}});
  RelayTestClient creator, watcher;
  const api::PlayerId player = server.Join(creator);
  server.Join(watcher);
  const api::CellId cells[] = {kCell};
  server.EnterArea({&creator, &watcher}, kArea, cells);
  auto state = server.Get<server::ServerState>();
  auto store = server.Get<api::Store>();
  auto sync = server.Get<server::ServerNetworkedStateSynchronizer>();
  auto entities = server.Get<mp::INetworkedEntityManager>();
  const int per_message = server::PlayerShareOptions{}.MaxCreationsPerMessage();
  mp::NetworkId area_id;
  ecs::Entity scope;
  const api::ArchetypeId item = server.OnLoop([&] {
    scope = state->TryGetAreaEntry(kArea)->ScopeEntity;
    area_id = scope.GetComponent<mp::MetadataComponent>().NetId();
    return *store->GetId("DroppedItem");
  });

  std::uint32_t next = 10'000;
  std::vector<double> message_us, manager_us, floor_us, delete_us, delete_floor_us;
  std::vector<int> made_ids;
  made_ids.reserve(static_cast<std::size_t>(per_message));
  for (int m = 0; m < messages; ++m) {
    // The whole message, as the loop applies a received one.
    const transport::NetDataWriter body = CreationBody(area_id, next, per_message, item, player);
    next += static_cast<std::uint32_t>(per_message);
    // Applied a round per update: the first round is timed, per entity it
    // made; the rest is waited for before the next message.
    message_us.push_back(server.OnLoop([&] {
      auto reader = std::make_shared<transport::NetDataReader>(body);
      api::GetVarUShort(*reader);  // the code, read by the message switch
      const int before = sync->LiveCreationsOf(player);
      const double start = ThreadMicros();
      sync->ReceiveCreate(reader, player);
      const double us = ThreadMicros() - start;
      return us / std::max(1, sync->LiveCreationsOf(player) - before);
    }));
    server.WaitOnLoop([&] { return sync->LiveCreationsOf(player) == (m + 1) * per_message; });
    // The manager's creations alone, under ids of the same space.
    manager_us.push_back(server.OnLoop([&] {
      made_ids.clear();
      const double start = ThreadMicros();
      for (int i = 0; i < per_message; ++i)
        if (auto made = entities->CreateRemoteNetworkedEntity(
                mp::MetadataComponent(mp::NetworkId(next + static_cast<std::uint32_t>(i), player), item,
                                      player),
                scope))
          made_ids.push_back(made->Id());
      return (ThreadMicros() - start) / per_message;
    }));
    next += static_cast<std::uint32_t>(per_message);
    // Their deletion by one playback, as the orphans of an update go.
    delete_us.push_back(server.OnLoop([&] {
      ecs::CommandBuffer& buffer = store->EntityStore().GetCommandBuffer();
      for (int id : made_ids) buffer.DeleteEntity(id);
      const double start = ThreadMicros();
      buffer.Playback();
      return (ThreadMicros() - start) / std::max<std::size_t>(1, made_ids.size());
    }));
    const Floor floor = FloorPerEntity(store->GetBuilder(item), item, per_message, next);
    floor_us.push_back(floor.create_us);
    delete_floor_us.push_back(floor.delete_us);
  }
  const int made = server.OnLoop([&] { return sync->LiveCreationsOf(player); });
  std::printf("path,first_message_us_per_entity,median_us_per_entity,entities_per_message,messages\n");
  auto row = [&](const char* name, const std::vector<double>& v) {
    std::printf("%s,%.3f,%.3f,%d,%d\n", name, v.front(), Median(std::vector<double>(v.begin() + 1, v.end())),
                per_message, messages);
  };
  row("creation message (first round)", message_us);
  row("manager remote creations", manager_us);
  row("floor: plain store creations", floor_us);
  row("manager entity deletions (one playback)", delete_us);
  row("floor: plain store deletions (one playback)", delete_floor_us);
  std::printf("created_by_messages=%d (expected %d)\n", made, messages * per_message);
  return made == messages * per_message ? 0 : 1;
}
