// The native twin of the plugin host assembly: the same entries with the
// same C records, exported under the names the stand-in runtime looks up.
// Its schema-time entry declares one networked mod component,
// "Halvern.Mods.StandIn.ScoreComponent" (a 32-bit score, 4 bytes on the
// wire, its heap and serializers below), and extends the player archetype
// and the game's player character ("MainCharacter") with it. HALVERN_STANDIN_MODS picks another declaration
// set for tests: "none", "duplicate" (the score twice), "wide" (its name in UTF-16), "two" (B then A, both
// networked), "local" (one without serializers). StandIn_* exports let tests read and change values as the
// mod would. The main entry installs nothing, except in the "host" set
// (below): a tick, creation and deletion hooks, an area seeder, an RPC
// handler and a server-event handler, with StandIn_* exports for tests; the
// tick also runs a system body a test hands it, as a mod system would.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvern/mods/PluginHostAbi.hpp"

using halvern::relay::server::mods::AotInitParams;
using halvern::relay::server::mods::HostInitParams;
using halvern::relay::server::mods::ModPointers;
namespace interop = halvern::api::multiplayer::interop;

namespace {

constexpr const char* kScore = "Halvern.Mods.StandIn.ScoreComponent";
constexpr const char* kPlayerShape = "Halvern.SDK.Archetypes.Core.Player";
constexpr const char* kPlayerCharacter = "MainCharacter";  // the game's player character

// One heap: a score per row with its change marks.
struct ScoreHeap {
  std::vector<std::int32_t> values;
  std::vector<std::uint8_t> dirty;     // to send
  std::vector<std::uint8_t> from_api;  // changed on the server's side
  void Resize(std::size_t n) {
    values.resize(n);
    dirty.resize(n);
    from_api.resize(n);
  }
};

ScoreHeap& Of(void* self) { return *static_cast<ScoreHeap*>(self); }

// Heaps live as long as the process, like the mod runtime's (a deque, so
// they keep their addresses).
std::deque<ScoreHeap>& AllHeaps() {
  static std::deque<ScoreHeap> heaps;
  return heaps;
}

std::int32_t Count(void* self) { return static_cast<std::int32_t>(Of(self).values.size()); }
void Resize(void* self, std::int32_t capacity, std::int32_t /*count*/) {
  Of(self).Resize(static_cast<std::size_t>(capacity));
}
void Move(void* self, std::int32_t from, std::int32_t to) {
  ScoreHeap& h = Of(self);
  h.values[to] = h.values[from];
  h.dirty[to] = h.dirty[from];
  h.from_api[to] = h.from_api[from];
}
void CopyTo(void* self, std::int32_t source, void* target_self, std::int32_t target) {
  ScoreHeap& s = Of(self);
  ScoreHeap& t = Of(target_self);
  t.values[target] = s.values[source];
  t.dirty[target] = s.dirty[source];
  t.from_api[target] = s.from_api[source];
}
void SetDefault(void* self, std::int32_t index) {
  ScoreHeap& h = Of(self);
  h.values[index] = 0;
  h.dirty[index] = 0;
  h.from_api[index] = 0;
}
void ClearRange(void* self, std::int32_t start, std::int32_t count) {
  for (std::int32_t i = start; i < start + count; ++i) SetDefault(self, i);
}

void AllocHeap(std::int32_t capacity, void* out) {
  ScoreHeap& heap = AllHeaps().emplace_back();
  heap.Resize(static_cast<std::size_t>(capacity));
  auto* record = static_cast<interop::ModHeapPointers*>(out);
  *record = interop::ModHeapPointers{&heap, &Count, &Resize, &Move, &CopyTo, &SetDefault, &ClearRange};
}

void Put(std::uint8_t* buffer, std::int32_t value) { std::memcpy(buffer, &value, 4); }
std::int32_t Get(const std::uint8_t* buffer) {
  std::int32_t value;
  std::memcpy(&value, buffer, 4);
  return value;
}

std::int32_t WriteSnapshot(void* self, std::int32_t index, std::uint8_t* buffer, std::int32_t size) {
  if (size < 4) return -1;
  Put(buffer, Of(self).values[index]);
  return 4;
}
std::int32_t ReadSnapshot(void* self, std::int32_t index, const std::uint8_t* buffer, std::int32_t size) {
  if (size < 4) return -1;
  if (self != nullptr) Of(self).values[index] = Get(buffer);
  return 4;
}
std::int32_t WriteDelta(void* self, std::int32_t index, std::uint8_t* buffer, std::int32_t size) {
  ScoreHeap& h = Of(self);
  if (!h.dirty[index]) return 0;
  if (size < 4) return -1;
  Put(buffer, h.values[index]);
  h.dirty[index] = 0;
  h.from_api[index] = 0;
  return 4;
}
std::int32_t ReadDelta(void* self, std::int32_t index, const std::uint8_t* buffer, std::int32_t size,
                       std::uint8_t clear_dirty, std::int32_t /*entity_id*/, std::uint32_t /*current_time*/,
                       std::uint32_t /*last_observed_time*/, std::uint8_t /*resolve_conflicts*/) {
  if (size < 4) return -1;
  if (self != nullptr) {
    ScoreHeap& h = Of(self);
    h.values[index] = Get(buffer);
    h.dirty[index] = clear_dirty ? 0 : 1;  // a client's change goes on to the others
    h.from_api[index] = 0;
  }
  return 4;
}
std::uint8_t ChangedFromApi(void* self, std::int32_t index) { return Of(self).from_api[index]; }

interop::ModComponentInfo ScoreInfo(bool networked) {
  interop::ModComponentInfo info{};
  info.Stride = 4;
  info.Blittable = 1;
  info.AllocHeap = &AllocHeap;
  if (networked) {
    info.WriteSnapshot = &WriteSnapshot;
    info.ReadSnapshot = &ReadSnapshot;
    info.WriteDelta = &WriteDelta;
    info.ReadDelta = &ReadDelta;
    info.ChangedFromApi = &ChangedFromApi;
  }
  return info;
}

// Length byte, flag, bytes (UTF-16LE of ASCII text when wide).
halvern::native::NativeString256 Name(std::string_view text, bool wide = false) {
  std::vector<std::uint8_t> bytes;
  for (const char c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    if (wide) bytes.push_back(0);
  }
  return halvern::native::NativeString256::FromRaw(
      wide ? halvern::native::NativeStringEncoding::Utf16 : halvern::native::NativeStringEncoding::Utf8,
      bytes);
}

std::string Scenario() {
  const char* v = std::getenv("HALVERN_STANDIN_MODS");
  return v ? v : "";
}

// ---- the "host" scenario: a mod that ticks, hooks creations and
// deletions, seeds areas, answers an RPC and listens to server events ----

HostInitParams g_table{};
constexpr const char* kMarkerArchetype = "Halvern.Mods.StandIn:Marker";
constexpr std::uint16_t kRequestCode = 99, kReplyCode = 100;  // one varint byte each
std::uint8_t g_marker_archetype = 0;
std::atomic<std::int32_t> g_ticks{0}, g_created{0}, g_deleted{0}, g_seeded{0};
std::atomic<std::int32_t> g_seed_on_world{-1};
interop::RawEntity g_last_seeded{};
std::uint8_t g_seeders[257] = {};  // one SeederDescriptor: kind, owner

// A creation asked for by a test, made by the next tick on the loop thread.
std::mutex g_mutex;
struct TickRequest {
  bool pending = false;
  bool done = false;
  halvern::api::AreaId area;
  std::uint8_t archetype = 0;
  interop::RawEntity result{};
  std::uint8_t on_world = 0;
} g_tick_request;

// A mod system's body handed over by a test, run once by the next tick.
using SystemBody = void (*)(const HostInitParams* table);
SystemBody g_body = nullptr;
std::int32_t g_body_tick = -1;  // the tick that ran the last one

std::int32_t g_connected_player = -1;
std::uint8_t g_connected_user[16] = {};
std::atomic<std::int32_t> g_events{0};

void Tick(float, float) {
  const std::int32_t tick = g_ticks.fetch_add(1) + 1;
  SystemBody body = nullptr;
  {
    std::lock_guard lock(g_mutex);
    body = g_body;
    g_body = nullptr;
  }
  if (body != nullptr) {
    body(&g_table);
    std::lock_guard lock(g_mutex);
    g_body_tick = tick;
  }
  std::lock_guard lock(g_mutex);
  if (!g_tick_request.pending) return;
  g_tick_request.pending = false;
  g_tick_request.on_world = g_table.IsOnWorldThread();
  g_tick_request.result =
      g_table.CreateNetworkedAreaEntity(g_tick_request.archetype, g_tick_request.area, 0, 0);
  g_tick_request.done = true;
}
void PostCreate(std::uint8_t, interop::RawEntity, std::uint8_t) { g_created.fetch_add(1); }
void Deleted(interop::RawEntity) { g_deleted.fetch_add(1); }

std::uint8_t Seed(std::int32_t seeder, interop::RawEntity scope) {
  if (seeder != 0) return 0;
  g_seed_on_world = g_table.IsOnWorldThread();
  interop::RawEntity made = g_table.CreateLocalEntityInScope(g_marker_archetype, scope);
  if (interop::IsNoEntity(made)) return 0;
  g_last_seeded = scope;
  g_seeded.fetch_add(1);
  return 1;
}

// Answers code 99 with code 100 and the payload reversed, to the sender.
void OnRequest(std::uint32_t header, const std::uint8_t* data, std::int32_t size) {
  const auto sender = static_cast<std::uint16_t>(header >> 16);
  std::vector<std::uint8_t> reply{static_cast<std::uint8_t>(kReplyCode)};
  for (std::int32_t i = size - 1; i >= 0; --i) reply.push_back(data[i]);
  g_table.SendToOne(sender, reply.data(), static_cast<std::int32_t>(reply.size()), 2 /* ReliableOrdered */);
}

void OnServerEvent(interop::ServerEventKind kind, interop::ServerEventPayload payload) {
  g_events.fetch_add(1);
  if (kind != interop::ServerEventKind::PlayerConnected) return;
  std::lock_guard lock(g_mutex);
  g_connected_player = payload.Player;
  std::memcpy(g_connected_user, payload.UserId, 16);
}

struct SeederTableInit {
  SeederTableInit() {
    g_seeders[0] = 3 - 1;  // SeederKind::Area
    auto owner = Name("Halvern.Mods.StandIn");
    std::memcpy(g_seeders + 1, &owner, sizeof(owner));
  }
} g_seeder_table_init;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void Halvern_Relay_Server_PluginHost_ModHost_InitializeAotUnmanaged(
    AotInitParams parameters) {
  // Without callbacks there is nobody to declare to.
  if (!parameters.RegisterModComponent || !parameters.AddArchetypeExtension) return;
  const std::string scenario = Scenario();
  if (scenario == "none") return;
  if (scenario == "two") {
    parameters.RegisterModComponent(ScoreInfo(true), Name("Halvern.Mods.StandIn.B"));
    parameters.RegisterModComponent(ScoreInfo(true), Name("Halvern.Mods.StandIn.A"));
    return;
  }
  if (scenario == "local") {
    parameters.RegisterModComponent(ScoreInfo(false), Name("Halvern.Mods.StandIn.Local"));
    return;
  }
  parameters.RegisterModComponent(ScoreInfo(true), Name(kScore, scenario == "wide"));
  if (scenario == "duplicate") parameters.RegisterModComponent(ScoreInfo(true), Name(kScore));
  parameters.AddArchetypeExtension(Name(kPlayerShape), Name(kScore));
  parameters.AddArchetypeExtension(Name(kPlayerCharacter), Name(kScore));
}

__attribute__((visibility("default"))) ModPointers
Halvern_Relay_Server_PluginHost_ModHost_InitializeUnmanaged(HostInitParams parameters) {
  g_table = parameters;
  if (Scenario() != "host") return ModPointers{};
  // A local archetype for the seeder's markers, holding the score.
  interop::ComponentIdList ids;
  ids.TryCreate(halvern::native::AllocatorKind::Cpp, 4);
  ids.Add(parameters.GetComponentIdByName(Name(kScore)));
  g_marker_archetype = parameters.RegisterArchetype(Name(kMarkerArchetype), ids);
  ids.Dispose();
  parameters.AddServerRpcMessageHandler(kRequestCode, &OnRequest);
  if (parameters.SubscribeServerEvents) parameters.SubscribeServerEvents(&OnServerEvent);
  ModPointers pointers{};
  pointers.TickSystems = &Tick;
  pointers.PostCreateEntityInit = &PostCreate;
  pointers.EntityDeleted = &Deleted;
  pointers.Seeders = reinterpret_cast<const halvern::relay::server::mods::SeederDescriptor*>(g_seeders);
  pointers.SeederCount = 1;
  pointers.SeedScope = &Seed;
  return pointers;
}

// The score of a row, and a change of it as the mod API would make it
// (from_api non-zero) or as a mod system of the entity's owner would.
__attribute__((visibility("default"))) std::int32_t StandIn_GetScore(void* self, std::int32_t index) {
  return Of(self).values[index];
}
__attribute__((visibility("default"))) void StandIn_SetScore(void* self, std::int32_t index,
                                                             std::int32_t value, std::uint8_t from_api) {
  ScoreHeap& h = Of(self);
  h.values[index] = value;
  h.dirty[index] = 1;
  h.from_api[index] = from_api;
}
__attribute__((visibility("default"))) std::int32_t StandIn_HeapCount() {
  return static_cast<std::int32_t>(AllHeaps().size());
}

// The table the server handed over, as the mod calls it.
__attribute__((visibility("default"))) const HostInitParams* StandIn_Table() { return &g_table; }
__attribute__((visibility("default"))) std::int32_t StandIn_Counter(const char* which) {
  const std::string_view w(which);
  if (w == "ticks") return g_ticks.load();
  if (w == "created") return g_created.load();
  if (w == "deleted") return g_deleted.load();
  if (w == "seeded") return g_seeded.load();
  if (w == "seed_on_world") return g_seed_on_world.load();
  if (w == "events") return g_events.load();
  if (w == "marker_archetype") return g_marker_archetype;
  return -1;
}
__attribute__((visibility("default"))) interop::RawEntity StandIn_LastSeededScope() { return g_last_seeded; }
// The player id of the last PlayerConnected (-1 before any) and its user id.
__attribute__((visibility("default"))) std::int32_t StandIn_ConnectedPlayer(std::uint8_t* user) {
  std::lock_guard lock(g_mutex);
  std::memcpy(user, g_connected_user, 16);
  return g_connected_player;
}
// CreateNetworkedAreaEntity called from a thread of the mod's own.
__attribute__((visibility("default"))) interop::RawEntity StandIn_CreateInAreaFromOwnThread(
    const halvern::api::AreaId* area, std::uint8_t archetype, std::uint8_t* on_world) {
  interop::RawEntity result{};
  std::thread worker([&] {
    *on_world = g_table.IsOnWorldThread();
    result = g_table.CreateNetworkedAreaEntity(archetype, *area, 0, 0);
  });
  worker.join();
  return result;
}
// Asks the next tick for that creation on the loop thread; TakeTickResult
// answers 1 once it has run.
__attribute__((visibility("default"))) void StandIn_RequestCreateOnTick(const halvern::api::AreaId* area,
                                                                        std::uint8_t archetype) {
  std::lock_guard lock(g_mutex);
  g_tick_request = TickRequest{};
  g_tick_request.pending = true;
  g_tick_request.area = *area;
  g_tick_request.archetype = archetype;
}
// Hands the next tick a system body to run once; BodyTick answers the tick
// that ran the last one (-1 before any).
__attribute__((visibility("default"))) void StandIn_RunOnTick(SystemBody body) {
  std::lock_guard lock(g_mutex);
  g_body = body;
}
__attribute__((visibility("default"))) std::int32_t StandIn_BodyTick() {
  std::lock_guard lock(g_mutex);
  return g_body_tick;
}
__attribute__((visibility("default"))) std::uint8_t StandIn_TakeTickResult(interop::RawEntity* result,
                                                                           std::uint8_t* on_world) {
  std::lock_guard lock(g_mutex);
  if (!g_tick_request.done) return 0;
  *result = g_tick_request.result;
  *on_world = g_tick_request.on_world;
  return 1;
}

}  // extern "C"
