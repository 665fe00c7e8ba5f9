#pragma once
// The relay's message codes: the first VarUShort of every message between a
// game client and the server. One definition for the server's switch and for
// replication's packet writers. Codes up to MaxBuiltInEvent are the system's;
// mods use MinAnyCustomEvent and above.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Every built-in code as X(Name, value), in value order from 0: the one list
// the enumeration and the names metrics show are made from.
#define HALVERN_RELAY_MESSAGE_CODES(X) \
  X(HandshakeConnected, 0)             \
  X(RequestAreaEvent, 1)               \
  X(AreaEvent, 2)                      \
  X(OtherPlayerConnectionEvent, 3)     \
  X(OtherPlayerAreaEvent, 4)           \
  X(EcsDelta, 5)                       \
  X(EcsSnapshot, 6)                    \
  X(EcsCreateEntity, 7)                \
  X(EcsDeleteEntity, 8)                \
  X(EcsChangeOwnership, 9)             \
  X(RequestSetActiveCellsEvent, 10)    \
  X(EcsChangeScope, 11)                \
  X(EcsInternedStrings, 12)

namespace halvern::api::multiplayer {

#define HALVERN_RELAY_CODE_MEMBER(name, value) name = value,
#define HALVERN_RELAY_CODE_NAME(name, value) std::string_view(#name),
#define HALVERN_RELAY_CODE_VALUE(name, value) std::uint16_t{value},

enum class RelayMessageCode : std::uint16_t { HALVERN_RELAY_MESSAGE_CODES(HALVERN_RELAY_CODE_MEMBER) };

// The built-in codes' names by value, as metrics show them.
inline constexpr std::array kRelayMessageCodeNames = {HALVERN_RELAY_MESSAGE_CODES(HALVERN_RELAY_CODE_NAME)};

inline constexpr std::uint16_t kMaxBuiltInEvent = kRelayMessageCodeNames.size() - 1;
inline constexpr std::uint16_t kMinAnyCustomEvent = kMaxBuiltInEvent + 1;

constexpr std::uint16_t CodeValue(RelayMessageCode code) noexcept { return static_cast<std::uint16_t>(code); }

// The names are looked up by value, so the list must count up from 0.
static_assert([] {
  constexpr std::array values = {HALVERN_RELAY_MESSAGE_CODES(HALVERN_RELAY_CODE_VALUE)};
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] != i) return false;
  return true;
}());
static_assert(kMaxBuiltInEvent == 12 && kMinAnyCustomEvent == 13, "the mod range is on the wire");

#undef HALVERN_RELAY_CODE_VALUE
#undef HALVERN_RELAY_CODE_NAME
#undef HALVERN_RELAY_CODE_MEMBER

}  // namespace halvern::api::multiplayer
