#pragma once
// A mutex that knows its place in the lock order (LockRank.hpp). It is a
// drop-in for the wrapped mutex with std::lock_guard, std::unique_lock,
// std::scoped_lock and (for the shared form) std::shared_lock. Debug builds
// check each blocking take against the ranks the thread holds; try-takes are
// recorded but not checked, since they cannot wait. Release builds hold only
// the wrapped mutex and forward to it.
//
// RankedConditionVariable waits on a RankedMutex's unique_lock with the
// plain condition variable underneath; the rank stays held across the wait,
// as the thread takes nothing else while it waits.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "halvern/native/LockRank.hpp"

namespace halvern::native {

template <class M>
class Ranked {
 public:
  explicit Ranked([[maybe_unused]] LockRank rank) noexcept
#if HALVERN_CHECK_LOCK_ORDER
      : rank_(rank)
#endif
  {
  }
  Ranked(const Ranked&) = delete;
  Ranked& operator=(const Ranked&) = delete;

  void lock() {
#if HALVERN_CHECK_LOCK_ORDER
    lock_order::CheckBeforeTaking(rank_, this);
#endif
    mutex_.lock();
    Record();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    Record();
    return true;
  }
  void unlock() {
    Forget();
    mutex_.unlock();
  }

  void lock_shared() requires requires(M& m) { m.lock_shared(); }
  {
#if HALVERN_CHECK_LOCK_ORDER
    lock_order::CheckBeforeTaking(rank_, this);
#endif
    mutex_.lock_shared();
    Record();
  }
  bool try_lock_shared() requires requires(M& m) { m.try_lock_shared(); }
  {
    if (!mutex_.try_lock_shared()) return false;
    Record();
    return true;
  }
  void unlock_shared() requires requires(M& m) { m.unlock_shared(); }
  {
    Forget();
    mutex_.unlock_shared();
  }

  // The wrapped mutex, for a condition variable's wait on a held lock.
  M& Native() noexcept { return mutex_; }

 private:
  void Record() noexcept {
#if HALVERN_CHECK_LOCK_ORDER
    lock_order::Taken(rank_, this);
#endif
  }
  void Forget() noexcept {
#if HALVERN_CHECK_LOCK_ORDER
    lock_order::Released(this);
#endif
  }

  M mutex_;
#if HALVERN_CHECK_LOCK_ORDER
  LockRank rank_;
#endif
};

using RankedMutex = Ranked<std::mutex>;
using RankedRecursiveMutex = Ranked<std::recursive_mutex>;
using RankedSharedMutex = Ranked<std::shared_mutex>;

class RankedConditionVariable {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(std::unique_lock<RankedMutex>& lock) {
    Adopted held(lock);
    cv_.wait(held.native);
  }
  template <class Predicate>
  void wait(std::unique_lock<RankedMutex>& lock, Predicate pred) {
    Adopted held(lock);
    cv_.wait(held.native, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<RankedMutex>& lock, const std::chrono::duration<Rep, Period>& d) {
    Adopted held(lock);
    return cv_.wait_for(held.native, d);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<RankedMutex>& lock, const std::chrono::duration<Rep, Period>& d,
                Predicate pred) {
    Adopted held(lock);
    return cv_.wait_for(held.native, d, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::unique_lock<RankedMutex>& lock,
                            const std::chrono::time_point<Clock, Duration>& t) {
    Adopted held(lock);
    return cv_.wait_until(held.native, t);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::unique_lock<RankedMutex>& lock, const std::chrono::time_point<Clock, Duration>& t,
                  Predicate pred) {
    Adopted held(lock);
    return cv_.wait_until(held.native, t, std::move(pred));
  }

 private:
  // The caller's hold seen as a hold of the wrapped mutex for the wait, and
  // handed back (still held) on every way out.
  struct Adopted {
    explicit Adopted(std::unique_lock<RankedMutex>& lock) : native(lock.mutex()->Native(), std::adopt_lock) {}
    ~Adopted() { native.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> native;
  };
  std::condition_variable cv_;
};

}  // namespace halvern::native
