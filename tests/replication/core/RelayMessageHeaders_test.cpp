// The typed heads of the relay's messages (delta, entity created, deleted,
// ownership and scope changed, interned strings): their bytes, a read of what
// was written, and the non-throwing peek that metrics runs on every payload.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "halvern/api/VarInt.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/EntityCreatedMessageHeader.hpp"
#include "halvern/replication/EntityDeletedMessageHeader.hpp"
#include "halvern/replication/InternedStringsMessageHeader.hpp"
#include "halvern/replication/OwnershipChangedMessageHeader.hpp"
#include "halvern/replication/RelayMessageHead.hpp"
#include "halvern/replication/ScopeChangedMessageHeader.hpp"

namespace halvern::api::multiplayer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads back what was written: the code first, as the message switch does.
template <class Header>
Header ReadBack(const transport::NetDataWriter& writer) {
  // Header::Read starts behind the code, so the code has to be taken off first.
  transport::NetDataReader reader(writer);
  EXPECT_EQ(GetVarUShort(reader), CodeValue(Header::kCode));
  Header header = Header::Read(reader);
  // Reading must use up exactly what Write produced. A field missing from Read would leave bytes
  // over and fail here.
  EXPECT_TRUE(reader.EndOfData());
  return header;
}

TEST(RelayMessageHeaders, DeltaHeaderBytesAndRead) {
  const DeltaMessageHeader header{1000, NetworkedComponentId(7)};
  transport::NetDataWriter writer;
  header.Write(writer);
  // Code 5, then the time as four little-endian bytes, then the component id: 1000 is 0x03E8 and
  // goes out as E8 03 00 00.
  EXPECT_EQ(writer.CopyData(), (Bytes{0x05, 0xE8, 0x03, 0x00, 0x00, 0x07}));
  EXPECT_EQ(ReadBack<DeltaMessageHeader>(writer), header);

  // Values near the top of the range show that the time stays unsigned and that id 255 survives
  // the round trip.
  const DeltaMessageHeader high{0xFFFFFFF0u, NetworkedComponentId(255)};
  writer.Reset();
  high.Write(writer);
  EXPECT_EQ(ReadBack<DeltaMessageHeader>(writer), high);
}

TEST(RelayMessageHeaders, DeltaHeaderReadOfAShortPacketThrows) {
  // The code is left out because Read expects it to be consumed already. All four bytes go to the
  // time.
  const Bytes short_packet{0x01, 0x00, 0x00, 0x00};  // time without a component id
  transport::NetDataReader reader(short_packet);
  EXPECT_ANY_THROW(DeltaMessageHeader::Read(reader));
}

TEST(RelayMessageHeaders, DeltaPeekOfWholePayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<DeltaMessageHeader> expected;
  };
  // Unlike Read, the peek gets the payload with its code still in front. In the second case 1, 2,
  // 3, 4 give the time 0x04030201, 9 is the component, and the entry bytes behind it are ignored.
  const Case cases[] = {
      {"whole header",
       {0x05, 0xE8, 0x03, 0x00, 0x00, 0x07},
       DeltaMessageHeader{1000, NetworkedComponentId(7)}},
      {"header and an entry",
       {0x05, 1, 2, 3, 4, 9, 0, 1},
       DeltaMessageHeader{0x04030201u, NetworkedComponentId(9)}},
      {"no component id", {0x05, 0, 0, 0, 0}, std::nullopt},
      {"code alone", {0x05}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = RelayMessageHead::TryRead(c.payload);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Code, 5);
    // The head is readable even when the fields are cut short, so it is the peek that must answer
    // with an empty optional instead of throwing.
    EXPECT_EQ(DeltaMessageHeader::TryPeek(c.payload, *head), c.expected);
  }
}

TEST(RelayMessageHeaders, MessageHeadReadsTheCodeAsTheReaderDoes) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::uint16_t> code;
    std::size_t bytes;
  };
  // Each byte carries seven bits, lowest group first, and its high bit says that another follows.
  // AC 02 is 44 + 2 * 128 = 300. FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535, while a last
  // byte of 04 gives 81919 and no longer fits 16 bits.
  const Case cases[] = {
      {"one byte", {0x0C, 0xFF}, 12, 1},
      {"two bytes", {0xAC, 0x02, 0x09}, 300, 2},
      {"three bytes, highest", {0xFF, 0xFF, 0x03}, 0xFFFF, 3},
      {"three bytes, past 16 bits", {0xFF, 0xFF, 0x04}, std::nullopt, 0},
      {"more than three bytes", {0x80, 0x80, 0x80, 0x01}, std::nullopt, 0},
      {"ends inside the code", {0x80}, std::nullopt, 0},
      {"empty", {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = RelayMessageHead::TryRead(c.payload);
    // The throwing reader gets the same bytes, so the two decoders are held to the same answer:
    // where one returns empty, the other must throw.
    transport::NetDataReader reader(c.payload);
    if (!c.code) {
      EXPECT_FALSE(head);
      EXPECT_ANY_THROW(GetVarUShort(reader));
      continue;
    }
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Code, *c.code);
    EXPECT_EQ(head->CodeBytes, c.bytes);
    EXPECT_EQ(GetVarUShort(reader), *c.code);
    // CodeBytes must equal the reader's position, since it tells where the fields begin.
    EXPECT_EQ(static_cast<std::size_t>(reader.Position()), c.bytes);
  }
}

TEST(RelayMessageHeaders, EntityCreatedHeaderBytesAndRead) {
  transport::NetDataWriter writer;
  EntityCreatedMessageHeader{}.Write(writer);
  EXPECT_EQ(writer.CopyData(), (Bytes{0x07, 0x00, 0x00}));  // the world's zero id

  const EntityCreatedMessageHeader area{NetworkId(300, PlayerId(5))};
  writer.Reset();
  area.Write(writer);
  // An id is written player first, then sequence: 05, then 300 as AC 02.
  EXPECT_EQ(writer.CopyData(), (Bytes{0x07, 0x05, 0xAC, 0x02}));
  EXPECT_EQ(ReadBack<EntityCreatedMessageHeader>(writer), area);
}

TEST(RelayMessageHeaders, EntityDeletedBytesAndRead) {
  const EntityDeletedMessageHeader deleted{NetworkId(300, PlayerId(5))};
  transport::NetDataWriter writer;
  deleted.Write(writer);
  EXPECT_EQ(writer.CopyData(), (Bytes{0x08, 0x05, 0xAC, 0x02}));
  EXPECT_EQ(ReadBack<EntityDeletedMessageHeader>(writer), deleted);
}

TEST(RelayMessageHeaders, OwnershipChangedHeaderThenTheIdsToTheEnd) {
  transport::NetDataWriter writer;
  OwnershipChangedMessageHeader{PlayerId(4)}.Write(writer);
  PutNetworkId(writer, NetworkId(12, PlayerId::Server));
  PutNetworkId(writer, NetworkId(300, PlayerId(3)));
  // After code 9 and owner 4 come the pairs 00 0C and 03 AC 02. No count precedes them.
  EXPECT_EQ(writer.CopyData(), (Bytes{0x09, 0x04, 0x00, 0x0C, 0x03, 0xAC, 0x02}));

  transport::NetDataReader reader(writer);
  EXPECT_EQ(GetVarUShort(reader), CodeValue(OwnershipChangedMessageHeader::kCode));
  EXPECT_EQ(OwnershipChangedMessageHeader::Read(reader), OwnershipChangedMessageHeader{PlayerId(4)});
  // Since the message holds no count, the loop runs until TryGetNetworkId returns false at the end
  // of the data.
  std::vector<NetworkId> ids;
  NetworkId id;
  while (TryGetNetworkId(reader, id)) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<NetworkId>{NetworkId(12, PlayerId::Server), NetworkId(300, PlayerId(3))}));

  // To the server: owner 0.
  writer.Reset();
  OwnershipChangedMessageHeader{}.Write(writer);
  EXPECT_EQ(writer.CopyData(), (Bytes{0x09, 0x00}));
}

TEST(RelayMessageHeaders, ScopeChangedBytesAndRead) {
  const ScopeChangedMessageHeader moved{NetworkId(7, PlayerId(2)), NetworkId(300, PlayerId::Server)};
  transport::NetDataWriter writer;
  moved.Write(writer);
  // The moved entity's id comes first (02 07), then the scope's (00 AC 02). Swapping them would
  // still parse, so the order matters.
  EXPECT_EQ(writer.CopyData(), (Bytes{0x0B, 0x02, 0x07, 0x00, 0xAC, 0x02}));
  EXPECT_EQ(ReadBack<ScopeChangedMessageHeader>(writer), moved);

  // These are the fields without the code, ending after the first id.
  const Bytes without_scope{0x02, 0x07};
  transport::NetDataReader reader(without_scope);
  EXPECT_ANY_THROW(ScopeChangedMessageHeader::Read(reader));
}

TEST(RelayMessageHeaders, InternedStringsHeaderBytesAndRead) {
  const InternedStringsMessageHeader header{2, 3};
  transport::NetDataWriter writer;
  header.Write(writer);
  EXPECT_EQ(writer.CopyData(), (Bytes{0x0C, 0x02, 0x03}));
  EXPECT_EQ(ReadBack<InternedStringsMessageHeader>(writer), header);

  writer.Reset();
  // WriteFields leaves out the code, so the output starts with the first field. 200 becomes C8 01,
  // and 70000 = 112 + 34 * 128 + 4 * 16384 becomes F0 A2 04.
  InternedStringsMessageHeader{200, 70000}.WriteFields(writer);
  EXPECT_EQ(writer.CopyData(), (Bytes{0xC8, 0x01, 0xF0, 0xA2, 0x04}));
}

}  // namespace
}  // namespace halvern::api::multiplayer
