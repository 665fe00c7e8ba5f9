#pragma once
// The relay's refusal reasons and the connection request payload; the
// message codes are replication's RelayMessageCode.
#include <cstdint>
#include <optional>
#include <string>

#include "halvern/api/PlayerId.hpp"
#include "halvern/replication/ConnectionTicket.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::relay::server {

using api::PlayerId;
using ConnectionTicket = api::multiplayer::ConnectionTicket;

using api::multiplayer::kMaxBuiltInEvent;
using api::multiplayer::kMinAnyCustomEvent;
using api::multiplayer::RelayMessageCode;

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
