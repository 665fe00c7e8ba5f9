#pragma once
// The relay loop as a whole: the foreground thread "relay-server-loop", the
// fixed-rate tick and the per-tick update of the entity-component store.
// Each part has its own header; this one gathers them for their users.
#include "halvern/server/host/IRelayServerLoop.hpp"
#include "halvern/server/host/LoopOnlyRelayServer.hpp"
#include "halvern/server/host/MonotonicTicks.hpp"
#include "halvern/server/host/NetworkTime.hpp"
#include "halvern/server/host/RelayServerBackgroundService.hpp"
#include "halvern/server/host/RelayServerLoop.hpp"
#include "halvern/server/host/RelayServerLoopHost.hpp"
#include "halvern/server/host/ServerEcsStoreBinding.hpp"
#include "halvern/server/host/ServerEcsUpdateLoop.hpp"
#include "halvern/server/host/ServerTick.hpp"
#include "halvern/server/host/TickGate.hpp"
