#pragma once
// Keeps the identity service's discovery document and signing keys in the
// `IdentityAuthority`'s cache ahead of need, so that a request's head
// judges a player's token from the server's first request: fetched at start
// (the start waits for them a bounded time, then goes on), again every
// kRefreshInterval (well within the document's lifetime, and picking up a
// rotated key), every kFetchBackoff while the service fails, and soon when
// a head met a token it could not judge (`Nudge`; the key set itself is
// fetched at most once a kKeyRefreshInterval whatever asks).
// Threads: one of its own, which does every fetch; Nudge and Stop from any
// thread (one mutex, never held across a fetch). Stop ends the fetch under
// way through the stop its transfers are given, so it never waits on the
// identity service.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "halvern/web/auth/IdentityAuthority.hpp"

namespace halvern::relay::web {

class IdentityKeyRefresher {
 public:
  static constexpr std::chrono::minutes kRefreshInterval{15};
  // What a start waits for the keys at most: the discovery document and the
  // key set, each within the identity client's time-out most of the time.
  static constexpr std::chrono::seconds kStartWait{5};
  // The least time between two fetches a nudge asks for.
  static constexpr std::chrono::seconds kNudgeGap{1};

  // When it fetches (tests shorten them).
  struct Timing {
    std::chrono::milliseconds refresh = kRefreshInterval;
    std::chrono::milliseconds retry = IdentityAuthority::kFetchBackoff;
    std::chrono::milliseconds nudge_gap = kNudgeGap;
  };

  explicit IdentityKeyRefresher(std::shared_ptr<IdentityAuthority> authority);
  IdentityKeyRefresher(std::shared_ptr<IdentityAuthority> authority, Timing timing);
  ~IdentityKeyRefresher();
  IdentityKeyRefresher(const IdentityKeyRefresher&) = delete;
  IdentityKeyRefresher& operator=(const IdentityKeyRefresher&) = delete;

  // Starts the fetching and waits until the keys are in, the first fetch
  // failed, or `wait` passed: whether the keys are in.
  bool Start(std::chrono::milliseconds wait = kStartWait);
  // A head could not judge a token: fetch soon. Never blocks.
  void Nudge();
  // Ends the fetching: the fetch under way is ended, the thread joined. Idempotent.
  void Stop();

 private:
  void Run();

  std::shared_ptr<IdentityAuthority> authority_;
  const Timing timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool nudged_ = false;
  bool first_done_ = false;
  bool ready_ = false;
  std::stop_source stop_;  // of the fetches' transfers
  std::thread thread_;
};

}  // namespace halvern::relay::web
