#pragma once
// The relay's message codes, reasons and the connection request payload.
#include <cstdint>
#include <optional>
#include <string>

#include "halvern/api/PlayerId.hpp"
#include "halvern/replication/ConnectionTicket.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::relay::server {

using api::PlayerId;
using ConnectionTicket = api::multiplayer::ConnectionTicket;

enum class RelayMessageCode : std::uint16_t {
  HandshakeConnected = 0,
  RequestAreaEvent = 1,
  AreaEvent = 2,
  OtherPlayerConnectionEvent = 3,
  OtherPlayerAreaEvent = 4,
  EcsDelta = 5,
  EcsSnapshot = 6,
  EcsCreateEntity = 7,
  EcsDeleteEntity = 8,
  EcsChangeOwnership = 9,
  RequestSetActiveCellsEvent = 10,
  EcsChangeScope = 11,
  EcsInternedStrings = 12,
};
inline constexpr std::uint16_t kMaxBuiltInEvent = 12;
inline constexpr std::uint16_t kMinAnyCustomEvent = 13;

// Why a connection was refused or ended; the one data byte of a reject or kick.
enum class DisconnectedReason : std::uint8_t {
  Unknown = 0,
  IncompatibleVersion = 3,
  ExpiredTicket = 4,
  AlreadyConnected = 5,
  ServerFull = 6,
  Kicked = 7,
  Banned = 8,
  ServerBanned = 9,
};

enum class PlayerIdMode : std::uint8_t { Auto = 0, MinId = 1, ExactId = 2 };

enum class RelayEventTarget : std::uint8_t {
  AreaOfInterestOthers = 0,
  AreaOfInterestAll = 1,
  AllOthers = 2,
  All = 3,
};

// The payload of a connection request.
struct RelayConnectionOptions {
  ConnectionTicket Ticket;
  PlayerIdMode Mode = PlayerIdMode::Auto;  // any byte the game sends; above 2 is invalid
  PlayerId Player;

  // 16-bit length (16), the ticket bytes, the mode byte, the player as a VarUShort.
  void Serialize(transport::NetDataWriter& writer) const;
  // Throws on a short payload, a length other than 16 or a bad VarUShort.
  static RelayConnectionOptions Deserialize(transport::NetDataReader& reader);
};

}  // namespace halvern::relay::server
