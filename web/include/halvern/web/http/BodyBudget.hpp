#pragma once
// The server-wide memory budget of request bodies in flight, shared by the
// HTTP/1.1 connections and the HTTP/2 sessions of one server. A body holds
// a reservation from its head (its declared length, or what a chunked body
// has grown to) until the server frees it: after its handler, or when its
// connection or stream ends for any reason. A body that would take the held
// bytes past the budget is refused (the server answers 503 with
// Retry-After); refusals log one Warning a second with the count left out.
// Threads: any; one atomic counter, no lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"

namespace halvern::relay::web {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  static constexpr std::uint64_t kDefaultBytes = 64ull * 1024 * 1024;
  // What a refused client is told to wait before it tries again.
  static constexpr std::chrono::seconds kRetryAfter{5};

  // The bytes one body holds of the budget; given back when it is
  // destroyed or released. Move-only; one thread at a time.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }
    void Release() noexcept;
    std::uint64_t Bytes() const noexcept { return bytes_; }

   private:
    friend class BodyBudget;
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  explicit BodyBudget(std::uint64_t bytes = kDefaultBytes);

  // Grows `reservation` to hold at least `bytes`. False, with the
  // reservation unchanged and the refusal logged (limited), when the
  // bodies in flight would then hold more than the budget.
  bool Reserve(Reservation& reservation, std::uint64_t bytes, std::string_view remote);
  std::uint64_t Capacity() const noexcept { return capacity_; }
  std::uint64_t Held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  void Give(std::uint64_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> held_{0};
  logging::Logger logger_;
  logging::LogRateLimiter log_limiter_;
};

}  // namespace halvern::relay::web
