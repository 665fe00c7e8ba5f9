#pragma once
// The relay's message codes: the first VarUShort of every message between a
// game client and the server. One definition for the server's switch and for
// replication's packet writers. Codes up to MaxBuiltInEvent are the system's;
// mods use MinAnyCustomEvent and above.
#include <array>
#include <cstdint>
#include <string_view>

namespace halvern::api::multiplayer {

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

constexpr std::uint16_t CodeValue(RelayMessageCode code) noexcept { return static_cast<std::uint16_t>(code); }

// The built-in codes' names by value, as metrics show them (kept beside the
// enumeration: a new code gets its name here too).
inline constexpr std::array<std::string_view, kMaxBuiltInEvent + 1> kRelayMessageCodeNames = {
    "HandshakeConnected",
    "RequestAreaEvent",
    "AreaEvent",
    "OtherPlayerConnectionEvent",
    "OtherPlayerAreaEvent",
    "EcsDelta",
    "EcsSnapshot",
    "EcsCreateEntity",
    "EcsDeleteEntity",
    "EcsChangeOwnership",
    "RequestSetActiveCellsEvent",
    "EcsChangeScope",
    "EcsInternedStrings"};
static_assert(kRelayMessageCodeNames[CodeValue(RelayMessageCode::EcsInternedStrings)] ==
              "EcsInternedStrings");
static_assert(CodeValue(RelayMessageCode::EcsInternedStrings) == kMaxBuiltInEvent &&
              kMinAnyCustomEvent == kMaxBuiltInEvent + 1);

}  // namespace halvern::api::multiplayer
