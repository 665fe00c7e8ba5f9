#pragma once
// How a connection whose peer is gone (neither it nor its kernel answers
// any more) ends: by the kernel's own means, never by a time-out of the
// server's that would also cut a living reader.
// - Bytes unacknowledged: the system's retransmissions give up
//   (net.ipv4.tcp_retries2, 15 by default: about 16 minutes).
// - Behind a shut window: as many unanswered window probes (about 24
//   minutes here). A probe answered with the window still shut keeps the
//   connection, as it must: a program reading 300 B/s out of its system's
//   buffer keeps its window shut for tens of seconds to minutes at a time.
// - Idle (an event stream between its events, an HTTP/2 connection whose
//   streams wait on the server): keep-alive probes, the first after kIdle
//   without a segment, kProbes of them kInterval apart.
// TCP_USER_TIMEOUT is left unset: the kernel counts the time a window is
// held shut against it even while every probe is answered, so any value
// would cut honest slow readers (a reader at 300 or 960 B/s was cut 12 s
// into its download with 10 s), and none longer than the retransmissions'
// own limit would end anything sooner.
// Threads: any (on an accepted socket, before it serves).
#include <chrono>

namespace halvern::relay::web {

struct GonePeer {
  static constexpr std::chrono::seconds kIdle{60};
  static constexpr std::chrono::seconds kInterval{10};
  static constexpr int kProbes = 6;

  // Sets the keep-alive probes on `fd`.
  static void Watch(int fd) noexcept;
};

}  // namespace halvern::relay::web
