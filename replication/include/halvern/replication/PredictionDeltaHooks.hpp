#pragma once
// Optional per-type actions around sending and applying deltas.
#include <cstdint>
#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace halvern::api::multiplayer {

template <class T>
struct PredictionDeltaHooksFor {
  std::function<void()> BeforeSend;
  std::function<void(std::int32_t entity_id, T& value)> BeforeApply;
  std::function<void(std::int32_t entity_id, T& value)> AfterApply;
};

// The service: one entry per component type, made on first use.
class PredictionDeltaHooks {
 public:
  template <class T>
  PredictionDeltaHooksFor<T>& For() {
    auto& slot = hooks_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<Entry<T>>();
    return static_cast<Entry<T>&>(*slot).hooks;
  }
  // The entry of T, or null when none was made (hot paths: no insertion).
  template <class T>
  const PredictionDeltaHooksFor<T>* Find() const {
    auto it = hooks_.find(std::type_index(typeid(T)));
    return it == hooks_.end() ? nullptr : &static_cast<const Entry<T>&>(*it->second).hooks;
  }

 private:
  struct EntryBase {
    virtual ~EntryBase() = default;
  };
  template <class T>
  struct Entry final : EntryBase {
    PredictionDeltaHooksFor<T> hooks;
  };
  std::unordered_map<std::type_index, std::unique_ptr<EntryBase>> hooks_;
};

}  // namespace halvern::api::multiplayer
