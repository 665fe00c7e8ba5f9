/*
 * Makes registered services by type on demand. A request's scope asks the root, which finds the
 * entry and keeps the object in itself (singleton), in the scope (scoped) or nowhere (transient).
 * Resolve reads the entries without a lock, so registration must be over before threads resolve.
 */
#include "halvern/web/http/WebServices.hpp"

namespace halvern::relay::web {

WebServices& WebServices::Add(std::type_index type, WebLifetime lifetime, Factory factory,
                              std::shared_ptr<void> instance) {
  Entry& entry = entries_[type];
  entry.lifetime = lifetime;
  entry.factory = std::move(factory);
  entry.made.store(instance != nullptr, std::memory_order_relaxed);
  entry.instance = std::move(instance);
  return *this;
}

std::shared_ptr<RequestServices> WebServices::CreateScope() {
  return std::make_shared<RequestServices>(shared_from_this());
}

std::shared_ptr<void> WebServices::Resolve(std::type_index type, RequestServices& scope) {
  auto it = entries_.find(type);
  if (it == entries_.end()) return nullptr;
  Entry& entry = it->second;
  switch (entry.lifetime) {
    case WebLifetime::Singleton: {
      // Pairs with the release store below, so a thread that sees true also sees the finished
      // instance and skips the mutex. A factory that returned null leaves it false and is run
      // again next time.
      if (entry.made.load(std::memory_order_acquire)) return entry.instance;
      std::lock_guard lock(singleton_mutex_);
      if (!entry.instance) entry.instance = entry.factory(scope);
      entry.made.store(entry.instance != nullptr, std::memory_order_release);
      return entry.instance;
    }
    case WebLifetime::Transient:
      return entry.factory(scope);
    case WebLifetime::Scoped:
      for (auto& [t, made] : scope.scoped_)
        if (t == type) return made;
      {
        // Made before it is listed: services its factory resolves from this scope are listed ahead
        // of it, so EndScope, popping from the back, lets go of the dependent first.
        auto made = entry.factory(scope);
        // A request that needs one usually needs a few (connection, unit of work, repositories).
        if (scope.scoped_.empty()) scope.scoped_.reserve(8);
        scope.scoped_.emplace_back(type, made);
        return made;
      }
  }
  return nullptr;
}

RequestServices::~RequestServices() { EndScope(); }

void RequestServices::EndScope() noexcept {
  while (!scoped_.empty()) scoped_.pop_back();
}

std::shared_ptr<void> RequestServices::Resolve(std::type_index type, bool required) {
  auto made = root_->Resolve(type, *this);
  if (!made && required)
    throw InvalidOperationException(std::string("No service for type '") + type.name() +
                                    "' has been registered.");
  return made;
}

}  // namespace halvern::relay::web
