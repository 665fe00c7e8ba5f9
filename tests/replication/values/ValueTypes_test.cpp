/*
 * Checks small replication value types against fixed bytes, strings and hashes, so that a change
 * to a wire form or a hash shows up here. Writers are compared byte by byte, and readers get
 * hand-made spans, some of them cut short. The last two tests cover state instead: the nesting of
 * the current write context and the creation of delta hooks on first use.
 */
#include <gtest/gtest.h>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/ComponentWriteContext.hpp"
#include "halvern/replication/ConnectionTicket.hpp"
#include "halvern/replication/CustomRelayEventHeader.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/NetworkedComponentId.hpp"
#include "halvern/replication/NetworkedComponentMask.hpp"
#include "halvern/replication/PredictionDeltaHooks.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using transport::NetDataReader;
using transport::NetDataWriter;

namespace {
std::vector<std::uint8_t> Bytes(const NetDataWriter& w) { return w.CopyData(); }
}  // namespace

TEST(NetworkIdTest, TextWireFormAndPacking) {
  NetworkId id(1, PlayerId::Server);
  EXPECT_EQ(id.ToString(), "NetId[PlayerId.Server, 1]");
  NetDataWriter w;
  id.Serialize(w);
  EXPECT_EQ(Bytes(w), (std::vector<std::uint8_t>{0x00, 0x01}));

  NetDataWriter w2;
  NetworkId(300, PlayerId(5)).Serialize(w2);
  // The player goes first, then the sequence as a varint: the low seven bits of 300 are 0x2C, sent
  // with the continuation bit as 0xAC, and 300 >> 7 leaves 0x02.
  EXPECT_EQ(Bytes(w2), (std::vector<std::uint8_t>{0x05, 0xAC, 0x02}));
  EXPECT_EQ(NetworkId(300, PlayerId(5)).ToString(), "NetId[PlayerId[5], 300]");

  const NetworkId big(0xDEADBEEF, PlayerId(0x1234));
  // The player sits above bit 32 and the sequence fills the low 32 bits.
  EXPECT_EQ(big.Packed(), 0x00001234DEADBEEFull);
  EXPECT_EQ(NetworkId::FromPacked(big.Packed()), big);
  EXPECT_EQ(big.GetHashCode(), static_cast<std::int32_t>((0x1234u * 397u) ^ 0xDEADBEEFu));
  EXPECT_NE(NetworkId(1, PlayerId(1)), NetworkId(1, PlayerId(2)));
}

TEST(NetworkIdTest, TryGetNetworkIdNeedsTwoBytes) {
  const std::uint8_t one[] = {0x07};
  NetDataReader r1{std::span<const std::uint8_t>(one)};
  // Starts from a non-default id so that the reset on failure can be seen; the reader must not
  // move either.
  NetworkId id(9, PlayerId(9));
  EXPECT_FALSE(TryGetNetworkId(r1, id));
  EXPECT_EQ(id, NetworkId{});
  EXPECT_EQ(r1.Position(), 0);

  const std::uint8_t two[] = {0x03, 0x04};
  NetDataReader r2{std::span<const std::uint8_t>(two)};
  ASSERT_TRUE(TryGetNetworkId(r2, id));
  EXPECT_EQ(id, NetworkId(4, PlayerId(3)));
  EXPECT_TRUE(r2.EndOfData());

  // A readable player byte followed by a truncated sequence fails in the varint.
  const std::uint8_t cut[] = {0x03, 0x84};
  // Both bytes are there, which satisfies the length check, but 0x84 carries the continuation bit
  // and nothing follows it.
  NetDataReader r3{std::span<const std::uint8_t>(cut)};
  EXPECT_THROW(TryGetNetworkId(r3, id), InvalidDataException);
}

TEST(NetworkedComponentMaskTest, BitsHashAndWireForm) {
  NetworkedComponentMask m;
  const auto with = m.With(200);
  EXPECT_TRUE(m.IsEmpty());
  // 200 = 3 * 64 + 8, so bit 8 of W3 is set; component 8 lives in W0 and stays clear. With returns
  // a changed copy and leaves m empty.
  EXPECT_EQ(with.W3, 1ull << 8);
  EXPECT_EQ(with.With(200), with);
  EXPECT_TRUE(with.Has(200));
  EXPECT_FALSE(with.Has(8));

  NetworkedComponentMask a, b;
  a.W2 = 0x0000000100000002ull;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Hash(), static_cast<std::int32_t>(0x00000003u));
  EXPECT_EQ(b.Hash(), 0);

  NetworkedComponentMask c = NetworkedComponentMask{}.With(0).With(65).With(255);
  NetDataWriter w;
  c.Serialize(w);
  ASSERT_EQ(w.Length(), 32);
  // W0 goes first, low byte first: bit 65 is bit 1 of byte 8, and bit 255 is the top bit of byte
  // 31.
  EXPECT_EQ(w.Data()[0], 0x01);
  EXPECT_EQ(w.Data()[8], 0x02);
  EXPECT_EQ(w.Data()[31], 0x80);
  NetDataReader r(w);
  EXPECT_EQ(NetworkedComponentMask::Deserialize(r), c);
}

TEST(ValueTypesTest, ComponentIdTicketAndRelayHeader) {
  EXPECT_EQ(NetworkedComponentId(7).ToString(), "NetworkedComponentId(7)");
  EXPECT_EQ(NetworkedComponentId(7), NetworkedComponentId(7));

  ConnectionTicket t;
  for (int i = 0; i < 16; ++i) t.Bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // The first four bytes print reversed, then two pairs each reversed, then the last eight in
  // order, like a GUID without dashes.
  EXPECT_EQ(t.ToString(),
            "03020100050407060809"
            "0a0b0c0d0e0f");
  EXPECT_EQ(t.ToString().size(), 32u);
  EXPECT_EQ(t.Hash(), static_cast<std::int32_t>(0x03020100u ^ 0x07060504u ^ 0x0B0A0908u ^ 0x0F0E0D0Cu));

  const std::uint8_t bytes[] = {0xAC, 0x02, 0x03, 0xFF};
  NetDataReader r{std::span<const std::uint8_t>(bytes)};
  // 0xAC 0x02 is the varint 300 and 3 is the target. The event code comes from the argument, and
  // 0xFF stays unread.
  const auto header = GetCustomRelayEventHeader(r, 42);
  EXPECT_EQ(header.EventCode, 42);
  EXPECT_EQ(header.Sender, PlayerId(300));
  EXPECT_EQ(header.Target, 3);
  EXPECT_EQ(header.Reserved, 0u);
  EXPECT_EQ(r.AvailableBytes(), 1);
}

TEST(ComponentWriteContextTest, EnterValidatesAndRestoresNested) {
  const auto before = ComponentWriteContext::Current();
  EXPECT_EQ(before, ComponentWriteContext{});
  {
    // Equal times are allowed; a last observed time above the current one is refused below, and
    // that must leave the outer context in place.
    auto outer = ComponentWriteContext::EnterServerApplyDelta(10, 10, nullptr);
    EXPECT_EQ(ComponentWriteContext::Current().CurrentTime, 10u);
    const auto outer_ctx = ComponentWriteContext::Current();
    try {
      auto bad = ComponentWriteContext::EnterServerApplyDelta(5, 6, nullptr);
      FAIL();
    } catch (const ArgumentOutOfRangeException& e) {
      EXPECT_EQ(e.ParamName(), "lastObserved");
      EXPECT_EQ(e.BareMessage(), "Last observed time cannot be greater than current time");
    }
    EXPECT_EQ(ComponentWriteContext::Current(), outer_ctx);
    {
      auto inner = ComponentWriteContext::EnterServerApplyDelta(20, 15, nullptr);
      EXPECT_EQ(ComponentWriteContext::Current().LastObserved, 15u);
    }
    EXPECT_EQ(ComponentWriteContext::Current(), outer_ctx);
    // Dispose restores at once, and the check after the block shows that leaving the scope changes
    // nothing more.
    outer.Dispose();
    EXPECT_EQ(ComponentWriteContext::Current(), before);
  }
  EXPECT_EQ(ComponentWriteContext::Current(), before);
}

TEST(PredictionDeltaHooksTest, ForCreatesOnFirstUse) {
  struct Probe {
    int v;
  };
  PredictionDeltaHooks hooks;
  EXPECT_EQ(hooks.Find<Probe>(), nullptr);
  int calls = 0;
  hooks.For<Probe>().BeforeSend = [&] { ++calls; };
  ASSERT_NE(hooks.Find<Probe>(), nullptr);
  hooks.Find<Probe>()->BeforeSend();
  EXPECT_EQ(calls, 1);
  // A second For must return the existing entry; a fresh one would lose the callback set above.
  EXPECT_EQ(&hooks.For<Probe>(), hooks.Find<Probe>());
}
