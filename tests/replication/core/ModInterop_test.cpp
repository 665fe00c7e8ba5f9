/*
 * Pins the binary layout that native code and mods share, by copying structs to raw bytes and
 * checking fixed offsets. A failure here means that a struct's layout or packing has changed.
 */
#include "halvern/replication/ModInterop.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace halvern::api::multiplayer::interop {
namespace {

// What a mod-side handler sees of a payload passed by value.
std::uint8_t g_seen[sizeof(ServerEventPayload)];
ServerEventKind g_seen_kind;
void RecordEvent(ServerEventKind kind, ServerEventPayload payload) {
  g_seen_kind = kind;
  std::memcpy(g_seen, &payload, sizeof payload);
}

TEST(ModInterop, CellEventPayloadCrossesByValueAtItsOffsets) {
  ServerEventPayload payload{};
  payload.Area = AreaId(NativeString256("a", false));
  payload.Cell = CellId(NativeString256("c", false));
  payload.Entity = RawEntity{7, 3, 0};
  ServerEventHandlerDelegate handler = &RecordEvent;
  handler(ServerEventKind::CellCreated, payload);

  // Offsets add up from the front: the area starts at 2 with its length, a flag and then text at
  // 4. Its 256 bytes end at 258, where the cell starts in the same form and ends at 514; the
  // entity follows at 520.
  EXPECT_EQ(static_cast<int>(g_seen_kind), 6);
  EXPECT_EQ(g_seen[0], 0);    // no player
  EXPECT_EQ(g_seen[2], 1);    // area length
  EXPECT_EQ(g_seen[4], 'a');  // after length and flag
  EXPECT_EQ(g_seen[258], 1);  // cell length
  EXPECT_EQ(g_seen[260], 'c');
  EXPECT_EQ(g_seen[520], 7);                                     // entity id, low 32 bits
  EXPECT_EQ(g_seen[524], 3);                                     // revision, next 16 bits
  for (int i = 532; i < 552; ++i) EXPECT_EQ(g_seen[i], 0) << i;  // no user
}

TEST(ModInterop, RawEntityPacksIdLowAndRevisionNext) {
  RawEntity e{0x01020304, -1, 0};
  // The revision -1 must fill just bits 32 to 47 as FFFF. Sign extension into the top 16 bits
  // would break the equality with the struct's own bytes below.
  EXPECT_EQ(PackRawEntity(e), 0x0000FFFF01020304ull);
  std::uint64_t raw;
  std::memcpy(&raw, &e, 8);
  EXPECT_EQ(raw, PackRawEntity(e));
  EXPECT_TRUE(IsNoEntity(RawEntity{}));
}

TEST(ModInterop, ModComponentIsNetworkedOnlyWithAllFourSerializers) {
  ModComponentInfo info{};
  info.WriteSnapshot = [](void*, std::int32_t, std::uint8_t*, std::int32_t) { return 0; };
  info.ReadSnapshot = [](void*, std::int32_t, const std::uint8_t*, std::int32_t) { return 0; };
  info.WriteDelta = [](void*, std::int32_t, std::uint8_t*, std::int32_t) { return 0; };
  // Three of the four functions are set at this point, and that is not enough.
  EXPECT_FALSE(info.IsNetworked());
  info.ReadDelta = [](void*, std::int32_t, const std::uint8_t*, std::int32_t, std::uint8_t, std::int32_t,
                      std::uint32_t, std::uint32_t, std::uint8_t) { return 0; };
  EXPECT_TRUE(info.IsNetworked());
  std::uint8_t bytes[64];
  info.Unreliable = 1;
  std::memcpy(bytes, &info, 64);
  EXPECT_EQ(bytes[56], 1);
}

}  // namespace
}  // namespace halvern::api::multiplayer::interop
