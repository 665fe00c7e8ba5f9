#pragma once
// The loop's primitives, below the world: the fixed-rate tick, the per-tick
// update of the entity-component store and its binding, the network time.
// Each part has its own header; this one gathers them for their users. The
// loop thread that polls the network (RelayServerLoop) and its hosted
// service belong to the composition, in host/.
#include "halvern/server/loop/IRelayServerLoop.hpp"
#include "halvern/server/loop/LoopOnlyRelayServer.hpp"
#include "halvern/server/loop/MonotonicTicks.hpp"
#include "halvern/server/loop/NetworkTime.hpp"
#include "halvern/server/loop/RelayServerLoopHost.hpp"
#include "halvern/server/loop/ServerEcsStoreBinding.hpp"
#include "halvern/server/loop/ServerEcsUpdateLoop.hpp"
#include "halvern/server/loop/ServerTick.hpp"
#include "halvern/server/loop/TickGate.hpp"
