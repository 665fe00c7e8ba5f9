#pragma once
// One network event for the world (a connect, disconnect, join, leave or
// active-cells message), copied off the transport's thread that raised it;
// a cell work also keeps its progress across updates. A plain value: the
// receive threads make it under the intake's lock, the loop thread runs it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/transport/Types.hpp"

namespace halvern::relay::server {

using api::AreaId;
using api::CellId;
using api::FullCellId;
using api::PlayerId;

struct WorldWork {
  enum class Kind : std::uint8_t { Connect, Disconnect, Join, Leave, Cells };
  Kind kind = Kind::Connect;
  PlayerId player;
  native::Guid user;
  transport::DisconnectReason reason = transport::DisconnectReason::ConnectionFailed;
  AreaId area;
  std::vector<CellId> previous;
  std::vector<CellId> current;
  bool counted = false;       // against the player's queue share
  std::uint32_t session = 0;  // a request's: its player's disconnects before it
  // A cell work's progress, carried over updates when the budget runs out:
  // its stamp (0 before it started), the next cell of `current`, then of
  // `previous`, then of `stale` (the rest of the set to drop).
  enum class Phase : std::uint8_t { Named, Previous, Stale };
  Phase phase = Phase::Named;
  std::uint32_t stamp = 0;
  std::size_t next = 0;
  std::size_t named = 0;
  std::vector<FullCellId> stale;
};

}  // namespace halvern::relay::server
