/*
 * Remembers for each key since when it has been held without a break of kBreak or more. Begin and
 * End count a key's holders; at zero its run joins an idle list, from which Expire drops runs that
 * are too old or too many. One mutex guards the map and the list.
 */
#include "halvern/web/http/HoldingRuns.hpp"

#include <algorithm>
#include <new>

namespace halvern::relay::web {

HoldingRuns::Clock::time_point HoldingRuns::Begin(std::string_view key, Clock::time_point now) noexcept {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(key);
  if (it == runs_.end()) {
    // Makes place before the new key goes in. Runs still held are not on the idle list, so the map
    // can grow past most_keys_.
    Expire(now, most_keys_ == 0 ? 0 : most_keys_ - 1);
    try {
      it = runs_.emplace(std::string(key), Run{}).first;
    } catch (const std::bad_alloc&) {
      return now;  // not known: its holder's own start
    }
    it->second.key = &it->first;
    it->second.since = now;
  } else if (it->second.held == 0) {
    Unlink(it->second);
    // If kBreak were 5 s, a key idle since 10 s would keep its old start at 12 s and get a new one
    // at 15 s.
    if (now - it->second.idle_since >= kBreak) it->second.since = now;
  }
  ++it->second.held;
  return it->second.since;
}

void HoldingRuns::End(std::string_view key, Clock::time_point now) noexcept {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(key);
  if (it == runs_.end() || it->second.held == 0) return;
  if (--it->second.held != 0) return;
  auto& run = it->second;
  run.idle_since = now;
  run.older = newest_idle_;
  run.newer = nullptr;
  (newest_idle_ ? newest_idle_->newer : oldest_idle_) = &run;
  newest_idle_ = &run;
  Expire(now, most_keys_);
}

void HoldingRuns::Closed(std::string_view key, Clock::time_point now) noexcept {
  std::lock_guard lock(mutex_);
  if (const auto it = runs_.find(key); it != runs_.end())
    it->second.closed = std::max(it->second.closed, now);
}

bool HoldingRuns::ClosedSince(std::string_view key, Clock::time_point since) const {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(key);
  return it != runs_.end() && it->second.closed >= since;
}

std::size_t HoldingRuns::Keys() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

void HoldingRuns::Unlink(Run& run) noexcept {
  (run.older ? run.older->newer : oldest_idle_) = run.newer;
  (run.newer ? run.newer->older : newest_idle_) = run.older;
  run.older = run.newer = nullptr;
}

void HoldingRuns::Expire(Clock::time_point now, std::size_t keep) noexcept {
  // The idle list is in the order they went idle: the oldest first.
  while (oldest_idle_ && (now - oldest_idle_->idle_since >= kBreak || runs_.size() > keep)) {
    Run* gone = oldest_idle_;
    Unlink(*gone);
    // Erased by iterator, because the key it is found by lives in the entry itself.
    runs_.erase(runs_.find(*gone->key));
  }
}

}  // namespace halvern::relay::web
