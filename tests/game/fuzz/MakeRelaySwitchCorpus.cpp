// Writes the relay switch fuzzer's seeds into the folder given: one input per
// relay message code (0 to 12 and a custom event), each message as a game
// client writes it, framed as the fuzzer reads its records. The first player
// of the fuzzed server is player 1 and the second player 2.
//   make_relay_switch_corpus tests/game/fuzz/relay_corpus
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/NetSerializationExtensions.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/EntityCreatedMessageHeader.hpp"
#include "halvern/replication/InternedStringsMessageHeader.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/server/network/RelayProtocol.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace {

using namespace halvern;
namespace mp = api::multiplayer;
using api::PlayerId;
using transport::NetDataWriter;
using Code = mp::RelayMessageCode;

// Builds relay messages with the project's own serializers and saves each scenario as one binary
// file of framed records. The small builders each return a writer holding one message, Record adds
// the op byte that says how it is sent, and Write joins the records in order. The order within a
// scenario matters, since a player joins an area before sending the messages that follow in it.
// The output depends only on the constants here, so a rerun with the same code gives the same
// files.
const PlayerId kFirst(1);
const PlayerId kSecond(2);
const api::AreaId kArea("Estmark", true);
const api::CellId kCell("3,4", true);
// No component registry is built here, so Delta writes this number as it stands. It has to match
// the id under which the reader knows TransformComponent.
constexpr std::uint8_t kTransformId = 7;
constexpr std::uint8_t kReliableOrdered = 0;  // the fuzzer's method 0
// This flag and kTick are ORed with the method number into one op byte: 0x00 | 0x08 | 0x10 = 0x18
// is a reliable ordered record from the second player with the tick flag.
constexpr std::uint8_t kFromSecond = 0x08;
constexpr std::uint8_t kTick = 0x10;
// Outside the built-in codes 0 to 12, and large enough to need two bytes as a VarUShort (0xAC
// 0x02).
constexpr std::uint16_t kCustomEvent = 300;

// Starts a message with its code; the caller appends the fields in the order they are read.
NetDataWriter Packet(std::uint16_t code) {
  NetDataWriter w(true, 64);
  api::PutVarUShort(w, code);
  return w;
}
NetDataWriter Packet(Code code) { return Packet(mp::CodeValue(code)); }

// The byte 1 after the player announces that an area follows. Leave writes 0 there and ends.
NetDataWriter Join(PlayerId player, const api::AreaId& area) {
  auto w = Packet(Code::RequestAreaEvent);
  player.Serialize(w);
  w.Put(std::uint8_t{1});
  area.Serialize(w);
  return w;
}

NetDataWriter Leave(PlayerId player) {
  auto w = Packet(Code::RequestAreaEvent);
  player.Serialize(w);
  w.Put(std::uint8_t{0});
  return w;
}

NetDataWriter ActiveCells(PlayerId player, std::vector<api::CellId> cells) {
  auto w = Packet(Code::RequestSetActiveCellsEvent);
  player.Serialize(w);
  api::PutArray<api::CellId>(w, cells);
  return w;
}

// Starts from an empty writer instead of Packet, so all that precedes the target id comes from
// DeltaMessageHeader.
NetDataWriter Delta(mp::NetworkId target) {
  relay::common::vantor::ecs::components::TransformComponent moved;
  // Setting the position raises its dirty bit; without it WriteDelta would have no field to carry.
  moved.SetPosition({4.0f, 1.0f, 2.0f});
  NetDataWriter w(true, 64);
  mp::DeltaMessageHeader{0, mp::NetworkedComponentId(kTransformId)}.Write(w);
  target.Serialize(w);
  moved.WriteDelta(w);
  return w;
}

// As in Delta, the header writes the start. The same owner goes into both the new entity's network
// id and its owner field, so the two agree.
NetDataWriter Creation(mp::NetworkId scope, PlayerId owner) {
  NetDataWriter w(true, 64);
  mp::EntityCreatedMessageHeader{scope}.Write(w);
  w.Put(std::int32_t{1});
  mp::MetadataComponent(mp::NetworkId(100, owner), api::ArchetypeId(1), owner).Serialize(w);
  return w;
}

NetDataWriter WithId(Code code, mp::NetworkId id) {
  auto w = Packet(code);
  id.Serialize(w);
  return w;
}

// The sender is in the body as well as in the record's op byte. main keeps them in step by adding
// kFromSecond exactly when kSecond is the sender.
NetDataWriter CustomEvent(PlayerId sender, std::uint8_t target) {
  auto w = Packet(kCustomEvent);
  sender.Serialize(w);
  w.Put(target);
  w.Put(std::string_view("hello"));
  return w;
}

struct Record {
  std::uint8_t op;
  NetDataWriter message;
};

void Write(const std::filesystem::path& folder, const std::string& name, const std::vector<Record>& records) {
  std::vector<std::uint8_t> bytes;
  for (const auto& r : records) {
    const auto span = r.message.AsSpan();
    bytes.push_back(r.op);
    // The length is two bytes, low byte first: 300 would be 0x2C 0x01. A message must therefore
    // stay below 65536 bytes, or the reader would lose its place in the records after it.
    bytes.push_back(static_cast<std::uint8_t>(span.size()));
    bytes.push_back(static_cast<std::uint8_t>(span.size() >> 8));
    bytes.insert(bytes.end(), span.begin(), span.end());
  }
  // Binary mode keeps a 0x0A byte from being expanded to two bytes on Windows, which would break
  // the lengths. A file of the same name is replaced.
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_relay_switch_corpus <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // Creates missing parent folders too, and accepts a folder that already exists.
  std::filesystem::create_directories(folder);
  // The OR yields an int. The braces below accept it for the uint8_t op only because t is a
  // constant whose value (0x10) fits; a value known only at run time would be a narrowing error.
  const auto t = kReliableOrdered | kTick;
  const mp::NetworkId own(1, kFirst);
  Write(folder, "00-handshake-connected", {{t, Packet(Code::HandshakeConnected)}});
  Write(folder, "01-request-area-join-leave", {{t, Join(kFirst, kArea)}, {t, Leave(kFirst)}});
  // The packet comes from RelayServer's own builder, so this seed follows the server's format
  // without a second copy of it here. The other-player area seed does the same.
  Write(folder, "02-area-event",
        {{t, relay::server::RelayServer::CreateJoinAreaPacket(kFirst, {kFirst}, kArea)}});
  Write(folder, "03-other-player-connection", {{t, WithId(Code::OtherPlayerConnectionEvent, own)}});
  Write(folder, "04-other-player-area",
        {{t, relay::server::RelayServer::CreateOtherPlayerJoinAreaPacket(kFirst)}});
  Write(folder, "05-ecs-delta", {{t, Join(kFirst, kArea)}, {t, Delta(own)}});
  Write(folder, "06-ecs-snapshot", {{t, WithId(Code::EcsSnapshot, own)}});
  // Three steps in order: join the area, name the active cell, then create the entity.
  Write(folder, "07-ecs-create-entity",
        {{t, Join(kFirst, kArea)}, {t, ActiveCells(kFirst, {kCell})}, {t, Creation(own, kFirst)}});
  Write(folder, "08-ecs-delete-entity", {{t, Join(kFirst, kArea)}, {t, WithId(Code::EcsDeleteEntity, own)}});
  {
    auto w = WithId(Code::EcsChangeOwnership, own);
    // The new owner follows the entity's id, so this seed passes the first player's entity to the
    // second.
    kSecond.Serialize(w);
    Write(folder, "09-ecs-change-ownership", {{t, std::move(w)}});
  }
  Write(folder, "10-request-set-active-cells", {{t, Join(kFirst, kArea)}, {t, ActiveCells(kFirst, {kCell})}});
  {
    auto w = WithId(Code::EcsChangeScope, own);
    mp::NetworkId(2, kFirst).Serialize(w);
    Write(folder, "11-ecs-change-scope", {{t, std::move(w)}});
  }
  {
    NetDataWriter w(true, 64);
    mp::InternedStringsMessageHeader{0, 1}.Write(w);
    w.Put(std::string_view("Estmark"));
    Write(folder, "12-ecs-interned-strings", {{t, std::move(w)}});
  }
  // Both players join the same area before either sends an event. The op bytes are 0x10, 0x18,
  // 0x10 and 0x18, which makes this the one seed with two senders.
  Write(folder, "13-custom-event",
        {{t, Join(kFirst, kArea)},
         {t | kFromSecond, Join(kSecond, kArea)},
         {t, CustomEvent(kFirst, 1)},
         {t | kFromSecond, CustomEvent(kSecond, 2)}});
  return 0;
}
