#pragma once
// The settings of a NetManager. Set them before Start (or Connect); the
// simulation settings may also be changed while running.
#include <cstdint>

namespace halvern::transport {

struct NetSettings {
  // Raise every event at once on the library thread that causes it instead of
  // queueing it for PollEvents.
  bool UnsyncedEvents = false;
  // Recycle a received message's reader when its handler returns. Readers are
  // always recycled then; copy what must outlive the handler.
  bool AutoRecycle = false;
  // Count packets and bytes into Statistics().
  bool EnableStatistics = false;
  // SO_REUSEADDR (and SO_REUSEPORT) on the sockets.
  bool ReuseAddress = false;
  // Bind an IPv6 socket too (dual stack where the system allows it).
  bool IPv6Enabled = true;

  // A peer that sends nothing for this long is disconnected with Timeout.
  int DisconnectTimeout = 5000;
  // Period of the logic thread's update when nothing wakes it earlier.
  int UpdateTime = 15;
  // Logic threads that send (1 to 64; others are taken as the nearest). Each
  // peer belongs to one (its id modulo the count), so a peer's packets still
  // leave in order; more spread a large fan-out's copying and sendmmsg over
  // cores.
  int LogicThreads = 1;
  // IPv4 sockets bound to the one port (SO_REUSEPORT when above one), each
  // with a receive thread (1 to 64; others are taken as the nearest). The
  // kernel sends all of one peer's datagrams to the same socket, so they are
  // still handled in order; more spread acks and handshakes over cores. A
  // port already bound is refused as with one. IPv6 keeps one socket, and
  // a manager in manual mode one of each (its owner reads them).
  int ReceiveThreads = 1;
  // Ping (and keep-alive) period.
  int PingInterval = 1000;
  // Interval between connect request attempts of a client, and how many.
  int ReconnectDelay = 500;
  int MaxConnectAttempts = 10;
  // Disconnect a peer when the system reports its host or network unreachable.
  bool DisconnectOnUnreachable = false;

  // Channels per delivery method (1 to 64); channel numbers are 0 to ChannelsCount-1.
  int ChannelsCount = 1;
  // Probe for a larger MTU after connecting.
  bool MtuDiscovery = true;
  // A fixed MTU instead of discovery (0: discover).
  int MtuOverride = 0;
  // Pack several small packets to one peer into one datagram.
  bool MergeEnabled = true;

  // Bounds on what one remote peer can make this manager hold.
  int MaxPendingConnectionRequests = 256;           // unanswered connect requests, all addresses
  int MaxFragmentedMessageSize = 4 * 1024 * 1024;   // largest reassembled message accepted
  int MaxPeerReceiveBufferBytes = 8 * 1024 * 1024;  // out-of-order and reassembly bytes per peer
  // The same bytes of all peers together, so that many peers cannot each
  // hold their full share.
  std::int64_t MaxReceiveBufferBytes = 32 * 1024 * 1024;
  // Backlog of unacknowledged and queued reliable data to one peer; a peer that
  // lets it grow past this is disconnected with Timeout.
  int MaxPeerSendQueueBytes = 64 * 1024 * 1024;

  // Test and benchmark simulation of a bad network, applied to sent datagrams.
  bool SimulatePacketLoss = false;
  int SimulationPacketLossChance = 10;  // percent
  bool SimulateDuplicates = false;
  int SimulationDuplicateChance = 10;  // percent
  bool SimulateLatency = false;        // random delay per datagram, which also reorders
  int SimulationMinLatency = 30;       // ms
  int SimulationMaxLatency = 100;      // ms
  int MaxSimulatedDelayedPackets = 65536;
};

}  // namespace halvern::transport
