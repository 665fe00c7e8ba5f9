/*
 * Limits how many slots one key may hold at once. TryAcquire raises the key's count and returns an
 * owner whose destruction lowers it, so callers release a slot by dropping the pointer. Table and
 * slots share one state and its mutex.
 */
#include "halvern/web/http/AddressSlots.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace halvern::relay::web {

struct AddressSlots::State {
  std::size_t per_address;
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> held;
};

AddressSlots::AddressSlots(std::size_t per_address) : state_(std::make_shared<State>()) {
  // A limit of 0 would refuse every request, so it counts as 1.
  state_->per_address = per_address == 0 ? 1 : per_address;
}

namespace {

// Frees its count when the last owner lets go; keeps the state alive, so a
// slot may outlive the table.
template <class State>
struct Slot {
  Slot(std::shared_ptr<State> state_in, std::string key_in)
      : state(std::move(state_in)), key(std::move(key_in)) {}
  std::shared_ptr<State> state;
  std::string key;
  ~Slot() {
    std::lock_guard lock(state->mutex);
    auto it = state->held.find(key);
    // Erased at zero, so the map does not grow with every address ever seen.
    if (it != state->held.end() && --it->second == 0) state->held.erase(it);
  }
};

}  // namespace

std::shared_ptr<void> AddressSlots::TryAcquire(const std::string& key) {
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->held.try_emplace(key, 0).first;
    if (it->second >= state_->per_address) {
      if (it->second == 0) state_->held.erase(it);
      return nullptr;
    }
    // Raised under the same lock as the check, so two callers cannot both take the last slot.
    ++it->second;
  }
  return std::make_shared<Slot<State>>(state_, key);
}

std::size_t AddressSlots::Held(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->held.find(key);
  return it == state_->held.end() ? 0 : it->second;
}

std::size_t AddressSlots::PerAddress() const noexcept { return state_->per_address; }

}  // namespace halvern::relay::web
