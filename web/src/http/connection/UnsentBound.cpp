#include "UnsentBound.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <new>
#include <utility>

#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/UnsentBudget.hpp"

namespace halvern::relay::web {

namespace {

// A socket's lift is no account's: its answers may be many callers'.
constexpr CallerLedger::Caller kSocket{{}, true, false};

void SetBound(int fd, int bytes) noexcept {
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace

UnsentBound::~UnsentBound() {
  if (lifted_) UnsentBudget::Process().Unlist(this);
}

void UnsentBound::Set(int fd) noexcept { SetBound(fd, kUnsentAnswerBytes); }

void UnsentBound::Lift(int fd, Clock::time_point now) noexcept {
  auto& budget = UnsentBudget::Process();
  bool room = false;
  try {
    if (ledger_) {
      room = ledger_->Reserve(held_, kLiftBytes, {});  // it still holds what its socket queues
    } else if (auto ledger = budget.Ledger(); ledger->Capacity() > 0) {
      room = ledger->Admit(held_, ledger->NewConnection(), address_, kSocket, kLiftBytes, kLiftBytes, {}) ==
                 CallerLedger::Verdict::Admitted &&
             ledger->Reserve(held_, kLiftBytes, {});
      if (room) {
        ledger_ = std::move(ledger);
      } else {
        held_.Release();
        // A full budget, not this client's shares: the lifted socket
        // furthest behind gives its lift back; this one asks again later.
        if (ledger->Held() + kLiftBytes > ledger->Capacity() &&
            ledger->CallerHasRoom(nullptr, address_, kSocket, kLiftBytes))
          budget.TakeFurthest(*ledger, now, this);
      }
    }
  } catch (const std::bad_alloc&) {
    if (!ledger_) held_.Release();
    room = false;
  }
  if (!room) {
    ask_after_ = now + kLookSpan;
    return;
  }
  SetBound(fd, kUnsentAnswerBytes + static_cast<int>(kLiftBytes));
  lifted_ = true;
  looked_at_ = {};
  lifted_taken_ = looked_taken_;
  pace_.Restart(now);
  taken_.store(false, std::memory_order_relaxed);
  try {
    budget.List(this);
  } catch (const std::bad_alloc&) {
    Bound(fd);  // not listed, so never taken for room: bounded at once
  }
}

void UnsentBound::Bound(int fd) noexcept {
  Set(fd);
  if (std::exchange(lifted_, false)) UnsentBudget::Process().Unlist(this);
}

void UnsentBound::End(int fd) noexcept {
  if (lifted_) Bound(fd);
}

void UnsentBound::Look(int fd, Clock::time_point now, std::uint64_t written, std::uint64_t taken) noexcept {
  if (lifted_) {
    const bool first = looked_at_ == Clock::time_point{};
    const auto since = now - looked_at_;
    if (taken_.exchange(false, std::memory_order_relaxed)) {
      Bound(fd);  // its lift taken for room
      slow_ = true;
    } else {
      pace_.Progress(taken > lifted_taken_ ? taken - lifted_taken_ : 0, now);
      if (!first && since < kLookSpan) return;
      const auto fresh = taken - looked_taken_;
      looked_at_ = now;
      looked_taken_ = taken;
      if (first || static_cast<double>(fresh) >=
                       std::chrono::duration<double>(since).count() * static_cast<double>(kFastRate))
        return;
      Bound(fd);  // slower than the rate since the last look
      slow_ = true;
    }
  }
  looked_taken_ = taken;
  if (!ledger_) return;
  // Bounded: it holds what its socket still queues past the bound, no more.
  const auto queued = written > taken ? written - taken : 0;
  const auto past = queued > kUnsentAnswerBytes ? queued - kUnsentAnswerBytes : 0;
  if (past > 0) return ledger_->Lower(held_, past);
  held_.Release();
  ledger_.reset();
}

}  // namespace halvern::relay::web
