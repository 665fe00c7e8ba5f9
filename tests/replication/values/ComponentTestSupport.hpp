#pragma once
// Test helpers: a change-tracking store over plain maps and a way to set the
// from-API flag, which no server path sets.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/ComponentWriteContext.hpp"

namespace halvern::api::multiplayer {

struct ComponentWriteContextTestAccess {
  // Sets FromApi on the thread's context until the returned handle goes.
  static ComponentWriteContext::RestoreHandle EnterFromApi() {
    ComponentWriteContext::RestoreHandle handle(ComponentWriteContext::Mutable(), false);
    ComponentWriteContext::Mutable().FromApi = true;
    return handle;
  }
};

class FakeChangeTrackingStore final : public IChangeTrackingStore {
 public:
  using IChangeTrackingStore::GetChangeComponent;
  void* GetChangeComponent(const TypeDescriptor& type, std::int32_t id) override {
    ++lookups;
    auto key = std::make_pair(type.type->name(), id);
    auto it = records_.find(key);
    if (it == records_.end()) {
      if (!create_missing)
        throw InvalidOperationException("Missing change " + std::string(type.full_name) + " for entity " +
                                        std::to_string(id));
      it = records_.emplace(key, std::vector<std::uint8_t>(type.size)).first;
    }
    return it->second.data();
  }
  bool create_missing = true;
  int lookups = 0;

 private:
  std::map<std::pair<const char*, std::int32_t>, std::vector<std::uint8_t>> records_;
};

}  // namespace halvern::api::multiplayer
