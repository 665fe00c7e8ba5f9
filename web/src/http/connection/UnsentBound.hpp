#pragma once
// The kernel's bound on what an answer leaves unsent in its socket
// (TCP_NOTSENT_LOWAT at kUnsentAnswerBytes): set on every accepted socket,
// so a reader that does not read pins at most that much of an answer in the
// kernel, not the send buffer's MBs. The bound wakes the writer every
// kUnsentAnswerBytes, which costs a fast download its time and CPU; so it is
// lifted for a client that has proved fast (kFastBytes of an answer written
// at kFastRate or more, a write at a time), and set again for good at the
// first look that finds the client slower than kFastRate: what its socket
// holds then drains to the bound before the writer wakes again. What a
// client that proved fast and then stopped can pin is the kernel's send
// buffer (its tcp_wmem maximum), once, until it is cut; so at most
// kMaxLifted sockets of the process are ever lifted at once (each keeps
// its turn until it closes), and past them a fast client stays bounded,
// slower but whole: clients that prove fast and then stop pin at most
// kMaxLifted send buffers together, however many connect.
// Threads: one (its connection's or session's); the count of lifted
// sockets is one atomic.
#include <chrono>
#include <cstdint>

namespace halvern::relay::web {

class UnsentBound {
 public:
  using Clock = std::chrono::steady_clock;
  // What an answer proves its client fast by: this much written of it...
  static constexpr std::uint64_t kFastBytes = 1u << 20;
  // ... at this many bytes a second or more, since its first byte.
  static constexpr std::uint64_t kFastRate = 8u << 20;
  static constexpr std::chrono::milliseconds kLookSpan{500};
  // Sockets of the process lifted at once, at most.
  static constexpr int kMaxLifted = 64;

  UnsentBound() = default;
  UnsentBound(const UnsentBound&) = delete;
  UnsentBound& operator=(const UnsentBound&) = delete;
  ~UnsentBound() { GiveBackTurn(); }
  // Sockets lifted now, of the process.
  static int LiftedNow() noexcept;

  // On an accepted socket: bounded from its first answer.
  static void Set(int fd) noexcept;

  // An answer begins with `written` bytes written to the socket in all
  // (the time before it is not its client's slowness).
  void Begin(Clock::time_point now, std::uint64_t written) noexcept {
    began_ = now;
    base_ = written;
    looked_at_ = {};
  }
  // The socket has taken `written` bytes in all (a write step of the answer):
  // the bound is lifted once the answer proves its client fast.
  void Wrote(int fd, Clock::time_point now, std::uint64_t written) noexcept {
    if (lifted_ || slow_ || written - base_ < kFastBytes) return;
    const double seconds = std::chrono::duration<double>(now - began_).count();
    if (static_cast<double>(written - base_) >= seconds * static_cast<double>(kFastRate)) Lift(fd);
  }
  // A look of the connection's timer while an answer is under way: the
  // client has taken `taken` bytes in all as of `now`. Once lifted, a client
  // slower than kFastRate over a span of kLookSpan or more since the last
  // look has the bound again, for good.
  void Look(int fd, Clock::time_point now, std::uint64_t taken) noexcept;

  bool Lifted() const noexcept { return lifted_; }

 private:
  void Lift(int fd) noexcept;
  void GiveBackTurn() noexcept;

  Clock::time_point began_{};
  std::uint64_t base_ = 0;
  Clock::time_point looked_at_{};
  std::uint64_t looked_taken_ = 0;
  bool lifted_ = false;
  bool slow_ = false;  // it was lifted and fell behind: bounded for good
  bool turn_ = false;  // one of the kMaxLifted turns, held until it closes
};

}  // namespace halvern::relay::web
