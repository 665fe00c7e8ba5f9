#pragma once
// The 16-bit number of a player; 0 is the server, which also stands for no player.
#include <cstdint>
#include <functional>
#include <string>

#include "halvern/api/VarInt.hpp"
#include "halvern/logging/Log.hpp"

namespace halvern::api {

class PlayerId {
 public:
  static const PlayerId Server;

  constexpr PlayerId() noexcept = default;
  constexpr explicit PlayerId(std::uint16_t value) noexcept : value_(value) {}

  constexpr std::uint16_t Value() const noexcept { return value_; }
  constexpr bool IsServer() const noexcept { return value_ == 0; }

  // "PlayerId.Server" for 0, else "PlayerId[<number>]".
  std::string ToString() const {
    return value_ == 0 ? std::string("PlayerId.Server") : "PlayerId[" + std::to_string(value_) + "]";
  }

  // Logged as its text form, unquoted.
  friend logging::LogValue ToLogValue(PlayerId id) { return logging::LogScalar{id.ToString()}; }

  // Wire form: a VarUShort.
  void Serialize(transport::NetDataWriter& writer) const { PutVarUShort(writer, value_); }
  static PlayerId Deserialize(transport::NetDataReader& reader) { return PlayerId(GetVarUShort(reader)); }

  constexpr std::int32_t GetHashCode() const noexcept { return value_; }
  friend constexpr bool operator==(PlayerId, PlayerId) noexcept = default;
  friend constexpr auto operator<=>(PlayerId, PlayerId) noexcept = default;

 private:
  std::uint16_t value_ = 0;
};

inline constexpr PlayerId PlayerId::Server{};

}  // namespace halvern::api

template <>
struct std::hash<halvern::api::PlayerId> {
  std::size_t operator()(halvern::api::PlayerId id) const noexcept { return id.Value(); }
};
