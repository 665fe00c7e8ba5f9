#include "halvern/web/auth/IdentityKeyRefresher.hpp"

#include <utility>

namespace halvern::relay::web {

IdentityKeyRefresher::IdentityKeyRefresher(std::shared_ptr<IdentityAuthority> authority)
    : IdentityKeyRefresher(std::move(authority), Timing{}) {}

IdentityKeyRefresher::IdentityKeyRefresher(std::shared_ptr<IdentityAuthority> authority, Timing timing)
    : authority_(std::move(authority)), timing_(timing) {}

IdentityKeyRefresher::~IdentityKeyRefresher() { Stop(); }

bool IdentityKeyRefresher::Start(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { Run(); });
  wake_.wait_for(lock, wait, [this] { return first_done_ || stopping_; });
  return ready_;
}

void IdentityKeyRefresher::Nudge() {
  {
    std::lock_guard lock(mutex_);
    if (nudged_) return;
    nudged_ = true;
  }
  wake_.notify_all();
}

void IdentityKeyRefresher::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.request_stop();
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void IdentityKeyRefresher::Run() {
  // The first fetch and each timed one take the discovery document anew; a
  // nudged one only what is stale or unknown.
  bool fresh = true;
  for (;;) {
    bool ok = false;
    try {
      ok = authority_->Refresh(fresh, stop_.get_token());
    } catch (...) {  // whatever the exchange throws is a failed fetch, retried
    }
    std::unique_lock lock(mutex_);
    ready_ = ok;
    first_done_ = true;
    wake_.notify_all();
    // Nudges that came during the fetch are answered by it.
    nudged_ = false;
    if (wake_.wait_for(lock, timing_.nudge_gap, [this] { return stopping_; })) return;
    const auto next = (ok ? timing_.refresh : timing_.retry) - timing_.nudge_gap;
    wake_.wait_for(lock, next, [this] { return stopping_ || nudged_; });
    if (stopping_) return;
    fresh = !nudged_;
    nudged_ = false;
  }
}

}  // namespace halvern::relay::web
