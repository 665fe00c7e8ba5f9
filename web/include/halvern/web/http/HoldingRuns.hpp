#pragma once
// Since when each client (its address key) has held something of a pool
// without a break: the start of its run. A holder new to a pool is not
// judged for room in its first second (`TransferPace::kJudgedAfter`), so
// that it can show a pace; that second is its client's, counted from the
// run's start, so a client that replaces its holder (a stream reset and
// opened again, a connection made anew) before it is a second old renews
// nothing: from the run's second second on its new holders are judged at
// once. A run ends once its client has held nothing for `kBreak`; the next
// hold begins another. Keys are kept while held and for `kBreak` after,
// the oldest idle one dropped first past `most_keys` (a client dropped so
// begins anew: never more keys than holders or `most_keys`). A run also
// keeps when one of its holders was last closed for room (`Closed`): a
// client told to come back later takes nobody's place by pace meanwhile.
// Threads: any; one mutex, held for a lookup.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "halvern/web/http/TransferPace.hpp"

namespace halvern::relay::web {

class HoldingRuns {
 public:
  using Clock = TransferPace::Clock;
  // How long a client holds nothing before its next hold begins a new run.
  static constexpr std::chrono::seconds kBreak{10};
  static constexpr std::size_t kMostKeys = 16384;

  explicit HoldingRuns(std::size_t most_keys = kMostKeys) : most_keys_(most_keys) {}
  HoldingRuns(const HoldingRuns&) = delete;
  HoldingRuns& operator=(const HoldingRuns&) = delete;

  // `key` holds one more from `now` on; the start of its run (`now`, and
  // nothing counted, when no memory could be had for a new key).
  Clock::time_point Begin(std::string_view key, Clock::time_point now) noexcept;
  // One of `key`'s holds, begun before, ends at `now`.
  void End(std::string_view key, Clock::time_point now) noexcept;
  // One of `key`'s holders was closed for room at `now` (a key not known:
  // nothing).
  void Closed(std::string_view key, Clock::time_point now) noexcept;
  // Whether one of `key`'s holders was closed for room at `since` or later.
  bool ClosedSince(std::string_view key, Clock::time_point since) const;
  // Keys known now.
  std::size_t Keys() const;

 private:
  struct Run {
    std::size_t held = 0;
    Clock::time_point since{}, idle_since{};
    Clock::time_point closed = Clock::time_point::min();
    // In the idle list (held 0), oldest first.
    Run* older = nullptr;
    Run* newer = nullptr;
    const std::string* key = nullptr;
  };
  void Unlink(Run& run) noexcept;
  // Drops idle runs older than kBreak, and the oldest past `keep` keys.
  void Expire(Clock::time_point now, std::size_t keep) noexcept;

  const std::size_t most_keys_;
  mutable std::mutex mutex_;
  std::map<std::string, Run, std::less<>> runs_;
  Run* oldest_idle_ = nullptr;
  Run* newest_idle_ = nullptr;
};

}  // namespace halvern::relay::web
