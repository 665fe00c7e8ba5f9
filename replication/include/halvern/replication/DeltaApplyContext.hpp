#pragma once
// Which client sent the delta being applied on this thread. The server's
// delta handler sets it around each packet; the delta jobs read it to enforce
// ownership. Empty where the authority itself applies deltas.
#include <optional>

#include "halvern/api/PlayerId.hpp"

namespace halvern::api::multiplayer {

class DeltaApplyContext {
 public:
  // Puts back the sender it found when destroyed (or disposed); scopes nest.
  class Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope(Scope&& other) noexcept : previous_(other.previous_), noop_(other.noop_) { other.noop_ = true; }
    ~Scope() { Dispose(); }
    void Dispose() noexcept {
      if (noop_) return;
      Slot() = previous_;
      noop_ = true;
    }

   private:
    friend class DeltaApplyContext;
    explicit Scope(std::optional<PlayerId> previous) noexcept : previous_(previous) {}
    std::optional<PlayerId> previous_;
    bool noop_ = false;
  };

  // The calling thread's sender.
  static std::optional<PlayerId> AuthoritativeSender() noexcept { return Slot(); }
  [[nodiscard]] static Scope WithAuthoritativeSender(PlayerId sender) noexcept {
    Scope scope(Slot());
    Slot() = sender;
    return scope;
  }

 private:
  static std::optional<PlayerId>& Slot() noexcept {
    thread_local std::optional<PlayerId> sender;
    return sender;
  }
};

}  // namespace halvern::api::multiplayer
