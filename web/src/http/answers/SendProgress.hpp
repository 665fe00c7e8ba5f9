#pragma once
// Whether a socket's peer takes what is written to it, judged at each look
// by the bytes it has acknowledged: all that was written, less what the
// socket's send queue still holds (SIOCOUTQ). The kernel wakes a writer only
// once a third of its send buffer is free (1.3 MB of the 4 MB loopback
// buffers grow to), so a reader slower than that completes no write for
// seconds while it reads; this count still moves at every look, and stops
// once the reader stops. The one judgement of an answer's progress, for
// HTTP/1.1 connections and HTTP/2 sessions alike.
// Threads: one (the connection's).
#include <cstdint>

namespace halvern::relay::web {

class SendProgress {
 public:
  // Everything written to the socket so far (a write's progress as it goes,
  // and its whole count once it ends: a write's last step is told only to
  // its end).
  void Written(std::uint64_t total) noexcept { written_ = total; }
  std::uint64_t Total() const noexcept { return written_; }
  // True when the peer took bytes since the last look; false when it took
  // none, or the queue cannot be read (the writes' completions judge then).
  bool PeerTook(int fd) noexcept;
  // The bytes the peer had taken at the last look (what was written, where
  // the queue could not be read): what the minimum answer rate judges.
  std::uint64_t Taken() const noexcept { return taken_; }

 private:
  std::uint64_t written_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace halvern::relay::web
