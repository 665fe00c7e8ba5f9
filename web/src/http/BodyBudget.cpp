/*
 * Counts the bytes of request bodies in flight against one capacity, using an atomic count instead
 * of a lock. A Reservation holds its part, shares ownership of the budget, and gives the bytes
 * back on Release.
 */
#include "halvern/web/http/BodyBudget.hpp"

#include <string>
#include <utility>

namespace halvern::relay::web {

BodyBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Reservation& BodyBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // Without this the bytes already held here would stay counted for good.
    Release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BodyBudget::Reservation::Release() noexcept {
  if (budget_ && bytes_ > 0) budget_->Give(bytes_);
  bytes_ = 0;
  budget_.reset();
}

BodyBudget::BodyBudget(std::uint64_t bytes)
    : capacity_(bytes), logger_(logging::GetLogger("Halvern.Relay.Web.HttpServer")) {}

bool BodyBudget::Reserve(Reservation& reservation, std::uint64_t bytes, std::string_view remote) {
  // The argument is the new total, not an addition: holding 4096 and asking for 10000 adds 5904,
  // and asking for less changes nothing.
  if (bytes <= reservation.bytes_) return true;
  const std::uint64_t more = bytes - reservation.bytes_;
  auto held = held_.load(std::memory_order_relaxed);
  do {
    // The second test catches a sum that wrapped round to a small number. A failed exchange
    // reloads held, so both tests run again on the fresh count.
    if (held + more > capacity_ || held + more < held) {
      // One line a second for the whole server: many addresses together
      // must not write more.
      static constexpr std::string_view kRefused =
          "Refused a request body of {Bytes} bytes from {Address}: bodies in flight hold {Held} of "
          "{Budget} bytes (Web:Limits:BodyMemoryBudgetBytes); answered 503 with Retry-After "
          "{RetryAfter} s; {LeftOut} more refused since the last line";
      std::uint64_t left_out = 0;
      if (log_limiter_.TryPass(0, logging::KindOf(kRefused), left_out))
        logger_.Warning(kRefused, static_cast<std::int64_t>(bytes),
                        std::string(remote.empty() ? std::string_view("unknown") : remote),
                        static_cast<std::int64_t>(held), static_cast<std::int64_t>(capacity_),
                        static_cast<std::int64_t>(kRetryAfter.count()), static_cast<std::int64_t>(left_out));
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  if (!reservation.budget_) reservation.budget_ = shared_from_this();
  reservation.bytes_ = bytes;
  return true;
}

}  // namespace halvern::relay::web
