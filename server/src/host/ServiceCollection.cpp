/*
 * Stores service registrations in order and builds the objects on request, caching those that are
 * not transient. The provider takes the collection over and refers to registrations by position;
 * Resolve uses the newest one for a type and ResolveAll uses them all. Both hold one lock while
 * Make runs the factory, and disposal releases the cached objects in reverse order of creation.
 */
#include "halvern/server/host/ServiceCollection.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace halvern::relay::server::host {

namespace {
// The readable type name for errors.
std::string TypeName(std::type_index type) {
  // The demangled name is allocated with malloc and has to be freed here; on failure out is null,
  // which free accepts, and the raw name is used.
  int status = 0;
  char* out = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && out ? out : type.name();
  std::free(out);
  return name;
}
}  // namespace

ServiceCollection& ServiceCollection::Add(std::type_index service, std::type_index implementation,
                                          ServiceLifetime lifetime, Factory factory) {
  // A second registration of the same service does not replace the first. It wins in Resolve,
  // while ResolveAll returns both in order of registration.
  registrations_.push_back(Registration{service, implementation, lifetime, std::move(factory)});
  return *this;
}

void ServiceCollection::RemoveAll(std::type_index service) {
  std::erase_if(registrations_, [&](const Registration& r) { return r.service == service; });
}

bool ServiceCollection::Contains(std::type_index service) const {
  for (const auto& r : registrations_)
    if (r.service == service) return true;
  return false;
}

ServiceProvider::ServiceProvider(ServiceCollection services) : services_(std::move(services)) {
  const auto& regs = services_.Registrations();
  // Positions serve as keys into singletons_ and creating_ too, so the registrations must not
  // change after this.
  for (std::size_t i = 0; i < regs.size(); ++i) by_type_[regs[i].service].push_back(i);
  singletons_.resize(regs.size());
  creating_.resize(regs.size(), false);
}

ServiceProvider::~ServiceProvider() { Dispose(); }

void ServiceProvider::Dispose() {
  std::vector<std::shared_ptr<void>> released;
  {
    std::lock_guard lock(mutex_);
    if (disposed_) return;
    disposed_ = true;
    // Drops only the provider's own references; an object that someone else still holds lives on.
    for (auto it = creation_order_.rbegin(); it != creation_order_.rend(); ++it)
      released.push_back(std::move(singletons_[*it]));
    creation_order_.clear();
  }
  // Newest first, outside the lock: destructors may log or join threads.
  for (auto& p : released) p.reset();
}

std::vector<std::type_index> ServiceProvider::CreatedServices() {
  std::lock_guard lock(mutex_);
  std::vector<std::type_index> out;
  out.reserve(creation_order_.size());
  for (auto index : creation_order_) out.push_back(services_.Registrations()[index].implementation);
  return out;
}

// The caller must hold mutex_. Factories receive the provider and may resolve what they depend on,
// which leads back here on the same thread.
std::shared_ptr<void> ServiceProvider::Make(std::size_t index) {
  const auto& reg = services_.Registrations()[index];
  // Transient objects are neither cached nor entered in creation_order_, so Dispose does not touch
  // them.
  if (reg.lifetime == ServiceLifetime::Transient) return reg.factory(*this);
  if (singletons_[index]) return singletons_[index];
  // Set while the factory for this registration is still running, so arriving here again means it
  // depends on itself: A needs B and B asks for A.
  if (creating_[index])
    throw InvalidOperationException("A circular dependency was detected for the service of type '" +
                                    TypeName(reg.service) + "'.");
  creating_[index] = true;
  std::shared_ptr<void> made;
  try {
    made = reg.factory(*this);
  } catch (...) {
    // Cleared on failure so that a later request runs the factory again and is not mistaken for a
    // cycle.
    creating_[index] = false;
    throw;
  }
  creating_[index] = false;
  singletons_[index] = made;
  // Added after the factory returns, so dependencies built on the way stand before the object that
  // needed them and are released after it.
  creation_order_.push_back(index);
  return made;
}

std::shared_ptr<void> ServiceProvider::Resolve(std::type_index service, bool required) {
  std::lock_guard lock(mutex_);
  if (disposed_) throw ObjectDisposedException("ServiceProvider");
  auto it = by_type_.find(service);
  if (it == by_type_.end() || it->second.empty()) {
    if (required)
      throw InvalidOperationException("No service for type '" + TypeName(service) + "' has been registered.");
    return nullptr;
  }
  return Make(it->second.back());
}

std::vector<std::shared_ptr<void>> ServiceProvider::ResolveAll(std::type_index service) {
  std::lock_guard lock(mutex_);
  if (disposed_) throw ObjectDisposedException("ServiceProvider");
  std::vector<std::shared_ptr<void>> out;
  auto it = by_type_.find(service);
  if (it == by_type_.end()) return out;
  for (auto index : it->second) out.push_back(Make(index));
  return out;
}

}  // namespace halvern::relay::server::host
