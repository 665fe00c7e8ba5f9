#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "halvern/api/PlayerId.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

// The id of a networked entity: a sequence given by the creating side and
// that side's player (PlayerId::Server for the server). Zero is no entity.
struct NetworkId {
  std::uint32_t Sequence = 0;
  PlayerId Player{};

  constexpr NetworkId() noexcept = default;
  constexpr NetworkId(std::uint32_t sequence, PlayerId player) noexcept
      : Sequence(sequence), Player(player) {}

  friend constexpr bool operator==(const NetworkId&, const NetworkId&) noexcept = default;
  constexpr bool IsZero() const noexcept { return Sequence == 0 && Player.Value() == 0; }

  std::int32_t GetHashCode() const noexcept {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(Player.Value()) * 397u) ^ Sequence);
  }
  // Sequence in bits 0-31, player in bits 32-47.
  constexpr std::uint64_t Packed() const noexcept {
    return static_cast<std::uint64_t>(Sequence) | (static_cast<std::uint64_t>(Player.Value()) << 32);
  }
  static constexpr NetworkId FromPacked(std::uint64_t packed) noexcept {
    return NetworkId(static_cast<std::uint32_t>(packed), PlayerId(static_cast<std::uint16_t>(packed >> 32)));
  }
  std::string ToString() const {
    return "NetId[" + Player.ToString() + ", " + std::to_string(Sequence) + "]";
  }

  // The player as a VarUShort, then the sequence as a VarUInt.
  void Serialize(transport::NetDataWriter& writer) const {
    PutVarUShort(writer, Player.Value());
    PutVarUInt(writer, Sequence);
  }
  static NetworkId Deserialize(transport::NetDataReader& reader) {
    const std::uint16_t player = GetVarUShort(reader);
    const std::uint32_t sequence = GetVarUInt(reader);
    return NetworkId(sequence, PlayerId(player));
  }
};
static_assert(sizeof(NetworkId) == 8);

// Loop condition of the delta and snapshot readers: false, with the zero id
// and nothing read, when fewer than two bytes remain.
inline bool TryGetNetworkId(transport::NetDataReader& reader, NetworkId& id) {
  if (reader.AvailableBytes() < 2) {
    id = NetworkId{};
    return false;
  }
  id = NetworkId::Deserialize(reader);
  return true;
}

inline void PutNetworkId(transport::NetDataWriter& writer, const NetworkId& id) { id.Serialize(writer); }

}  // namespace halvern::api::multiplayer

template <>
struct std::hash<halvern::api::multiplayer::NetworkId> {
  std::size_t operator()(const halvern::api::multiplayer::NetworkId& id) const noexcept {
    return static_cast<std::uint32_t>(id.GetHashCode());
  }
};
