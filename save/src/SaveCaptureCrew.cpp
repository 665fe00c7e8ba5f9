/*
 * Spreads numbered work items over the calling thread and a few helper threads. Run publishes the
 * work under the mutex with a new generation number and wakes the helpers; caller and helpers then
 * claim indexes from one atomic counter until it passes the count. Work, count and counter are
 * shared, so runs must not overlap.
 */
#include "halvern/save/SaveCaptureCrew.hpp"

#include <pthread.h>

#include <algorithm>

namespace halvern::relay::server::save {

unsigned SaveCaptureCrew::DefaultHelpers() noexcept {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Leaves a core for the caller: one core, or an unknown number, gives 0 helpers, two give 1,
  // four or more give 3.
  return std::min(3u, cores - 1);
}

SaveCaptureCrew::~SaveCaptureCrew() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void SaveCaptureCrew::Drain(const std::function<void(std::size_t)>& work, std::size_t count) {
  // Relaxed order is enough: fetch_add gives out an index once, and the mutex publishes the work
  // itself.
  for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
}

void SaveCaptureCrew::Run(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (helpers_ == 0 || count < 2) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  if (threads_.empty())
    for (unsigned i = 0; i < helpers_; ++i) threads_.emplace_back([this] { Serve(); });
  {
    std::lock_guard lock(mutex_);
    work_ = &work;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  wake_.notify_all();
  Drain(work, count);
  // Closed: a helper that wakes only now leaves this run alone, so the
  // caller waits for those still working, never for a helper to wake.
  std::unique_lock lock(mutex_);
  work_ = nullptr;
  done_.wait(lock, [&] { return active_ == 0; });
}

void SaveCaptureCrew::Serve() {
  pthread_setname_np(pthread_self(), "save-capture");
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (work_ == nullptr) continue;
    const auto* work = work_;
    const std::size_t count = count_;
    ++active_;
    lock.unlock();
    Drain(*work, count);
    lock.lock();
    if (--active_ == 0) done_.notify_one();
  }
}

}  // namespace halvern::relay::server::save
