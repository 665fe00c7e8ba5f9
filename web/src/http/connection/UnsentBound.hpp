#pragma once
// The kernel's bound on what an answer leaves unsent in its socket
// (TCP_NOTSENT_LOWAT at kUnsentAnswerBytes): set on every accepted socket,
// so a reader that does not read pins at most that much of an answer in the
// kernel, not the send buffer's MBs. The bound wakes the writer every half
// of it, which costs a fast download its time and CPU; so it is lifted to
// kUnsentAnswerBytes + kLiftBytes for a client that has proved fast
// (kFastBytes of an answer written at kFastRate or more, a write at a
// time), those kLiftBytes charged to its client in the process's
// `UnsentBudget` (its address's and its connection's shares; past them, or
// at a full budget, it stays bounded, slower but whole, and asks again a
// look later). The lift goes back the first time a look finds its client
// slower than kFastRate (then for the rest of that answer), when its
// answer is done (an idle keep-alive connection holds none), or when a
// full budget takes it from the lifted socket furthest behind; from then
// it holds what its socket still queues past the bound (SIOCOUTQ, as the
// connection's looks read it), less at each look, until that is taken.
// Threads: one (its connection's or session's), but `Take`, `Pace` and
// `ChargedTo`, from any (the budget's list locked).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "halvern/web/http/CallerLedger.hpp"
#include "halvern/web/http/TransferPace.hpp"

namespace halvern::relay::web {

class UnsentBound {
 public:
  using Clock = std::chrono::steady_clock;
  // What an answer proves its client fast by: this much written of it...
  static constexpr std::uint64_t kFastBytes = 1u << 20;
  // ... at this many bytes a second or more, since its first byte.
  static constexpr std::uint64_t kFastRate = 8u << 20;
  static constexpr std::chrono::milliseconds kLookSpan{500};
  // What a lifted socket may queue unsent past kUnsentAnswerBytes, charged
  // to its client while it is lifted.
  static constexpr std::uint64_t kLiftBytes = 2u << 20;

  UnsentBound() = default;
  UnsentBound(const UnsentBound&) = delete;
  UnsentBound& operator=(const UnsentBound&) = delete;
  ~UnsentBound();

  // On an accepted socket: bounded from its first answer.
  static void Set(int fd) noexcept;

  // The key of the client's address (`ClientAddressKey`), whose share its
  // lifts are charged to.
  void Client(std::string_view address_key) { address_.assign(address_key); }

  // An answer begins with `written` bytes written to the socket in all
  // (the time before it is not its client's slowness).
  void Begin(Clock::time_point now, std::uint64_t written) noexcept {
    began_ = now;
    base_ = written;
    looked_at_ = {};
    slow_ = false;
  }
  // The socket has taken `written` bytes in all (a write step of the answer):
  // the bound is lifted once the answer proves its client fast.
  void Wrote(int fd, Clock::time_point now, std::uint64_t written) noexcept {
    if (lifted_ || slow_ || written - base_ < kFastBytes || now < ask_after_) return;
    const double seconds = std::chrono::duration<double>(now - began_).count();
    if (static_cast<double>(written - base_) >= seconds * static_cast<double>(kFastRate)) Lift(fd, now);
  }
  // A look of the connection's timer (while an answer is under way, or
  // while it `Holds` bytes): the socket has taken `written` bytes in all
  // and the client `taken` of them as of `now`. A lifted socket whose
  // client was slower than kFastRate over kLookSpan or more since the last
  // look, or whose lift was taken, is bounded again; one bounded holds what
  // its queue has past the bound.
  void Look(int fd, Clock::time_point now, std::uint64_t written, std::uint64_t taken) noexcept;
  // The answer is done: its lift goes back.
  void End(int fd) noexcept;

  bool Lifted() const noexcept { return lifted_; }
  // What it holds of the budget: a lift, or what its socket still queues.
  std::uint64_t Held() const noexcept { return held_.Bytes(); }
  bool Holds() const noexcept { return held_.Bytes() > 0; }

  // From any thread (the budget's list locked): its lift goes back at its
  // next look.
  void Take() noexcept { taken_.store(true, std::memory_order_relaxed); }
  const TransferPace& Pace() const noexcept { return pace_; }
  // The ledger its lift is charged to (read while it is listed).
  const CallerLedger* ChargedTo() const noexcept { return ledger_.get(); }

 private:
  void Lift(int fd, Clock::time_point now) noexcept;
  void Bound(int fd) noexcept;

  std::string address_;
  std::shared_ptr<CallerLedger> ledger_;  // what `held_` is charged to, while it holds
  CallerLedger::Reservation held_;
  TransferPace pace_{Clock::time_point{}};
  std::atomic<bool> taken_{false};
  Clock::time_point began_{};
  std::uint64_t base_ = 0;
  Clock::time_point looked_at_{};
  std::uint64_t looked_taken_ = 0;
  std::uint64_t lifted_taken_ = 0;  // what the client had taken when it was lifted
  Clock::time_point ask_after_{};   // refused a lift: not asked again before
  bool lifted_ = false;
  bool slow_ = false;  // it was lifted and fell behind: bounded for the rest of the answer
};

}  // namespace halvern::relay::web
