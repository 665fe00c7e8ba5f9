#pragma once
// A small service container. Registrations name a service type and a way to
// make it; every service is a singleton per registration, created on first
// request. A single request gets the last registration of a type, a list
// request all of them in registration order.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/native/RankedMutex.hpp"
#include "halvern/server/loop/IHostedService.hpp"

namespace halvern::relay::server::host {

class ServiceProvider;

// Made right after the host is built, after the server's own eager services
// (a module's systems registrar, whose systems must exist before the loop runs).
class IEagerService {
 public:
  virtual ~IEagerService() = default;
};

enum class ServiceLifetime { Singleton, Transient };

class ServiceCollection {
 public:
  using Factory = std::function<std::shared_ptr<void>(ServiceProvider&)>;

  struct Registration {
    std::type_index service;
    std::type_index implementation;  // the made type, for the hosted-service try-add
    ServiceLifetime lifetime;
    Factory factory;
  };

  // A factory singleton of service type T.
  template <class T, class F>
  ServiceCollection& AddSingleton(F factory) {
    return Add(typeid(T), typeid(T), ServiceLifetime::Singleton, Wrap<T>(std::move(factory)));
  }
  // An instance made beforehand.
  template <class T>
  ServiceCollection& AddInstance(std::shared_ptr<T> instance) {
    return Add(typeid(T), typeid(T), ServiceLifetime::Singleton, [instance](ServiceProvider&) {
      return std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(instance));
    });
  }
  template <class T, class F>
  ServiceCollection& AddTransient(F factory) {
    return Add(typeid(T), typeid(T), ServiceLifetime::Transient, Wrap<T>(std::move(factory)));
  }
  // Service type T forwarding to the registration of Impl: one object serves both.
  template <class T, class Impl>
  ServiceCollection& AddForwarding();
  // Registers only when T has no registration yet.
  template <class T, class F>
  ServiceCollection& TryAddSingleton(F factory) {
    if (!Contains(typeid(T))) AddSingleton<T>(std::move(factory));
    return *this;
  }
  // Removes every registration of T, then registers this one.
  template <class T, class F>
  ServiceCollection& ReplaceSingleton(F factory) {
    RemoveAll(typeid(T));
    return AddSingleton<T>(std::move(factory));
  }
  void RemoveAll(std::type_index service);
  // A hosted service forwarding to the singleton of Impl; added only when Impl
  // is not yet registered as a hosted service.
  template <class Impl>
  ServiceCollection& TryAddHostedService();
  // A hosted service forwarding to Impl's singleton, always added.
  template <class Impl>
  ServiceCollection& AddHostedService();

  bool Contains(std::type_index service) const;
  const std::vector<Registration>& Registrations() const noexcept { return registrations_; }

 private:
  template <class T, class F>
  static Factory Wrap(F factory) {
    return [factory = std::move(factory)](ServiceProvider& sp) -> std::shared_ptr<void> {
      std::shared_ptr<T> made = factory(sp);
      return std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(made));
    };
  }
  ServiceCollection& Add(std::type_index service, std::type_index implementation, ServiceLifetime lifetime,
                         Factory factory);
  std::vector<Registration> registrations_;
};

class ServiceProvider {
 public:
  explicit ServiceProvider(ServiceCollection services);
  ~ServiceProvider();
  ServiceProvider(const ServiceProvider&) = delete;
  ServiceProvider& operator=(const ServiceProvider&) = delete;

  // The last registration of T, or null when T has none.
  template <class T>
  std::shared_ptr<T> GetService() {
    return std::static_pointer_cast<T>(Resolve(typeid(T), false));
  }
  // As GetService, but a missing registration fails.
  template <class T>
  std::shared_ptr<T> GetRequiredService() {
    return std::static_pointer_cast<T>(Resolve(typeid(T), true));
  }
  // Every registration of T in registration order.
  template <class T>
  std::vector<std::shared_ptr<T>> GetServices() {
    std::vector<std::shared_ptr<T>> out;
    for (auto& p : ResolveAll(typeid(T))) out.push_back(std::static_pointer_cast<T>(p));
    return out;
  }
  // Releases the singletons, newest first.
  void Dispose();
  // The made types of the singletons made so far, oldest first: the order
  // the eager services were created in.
  std::vector<std::type_index> CreatedServices();

 private:
  std::shared_ptr<void> Resolve(std::type_index service, bool required);
  std::vector<std::shared_ptr<void>> ResolveAll(std::type_index service);
  std::shared_ptr<void> Make(std::size_t index);

  ServiceCollection services_;
  std::unordered_map<std::type_index, std::vector<std::size_t>> by_type_;
  std::vector<std::shared_ptr<void>> singletons_;
  std::vector<std::size_t> creation_order_;
  std::vector<bool> creating_;
  native::RankedRecursiveMutex mutex_{native::LockRank::kServices};
  bool disposed_ = false;
};

template <class T, class Impl>
ServiceCollection& ServiceCollection::AddForwarding() {
  return Add(typeid(T), typeid(Impl), ServiceLifetime::Singleton,
             [](ServiceProvider& sp) -> std::shared_ptr<void> {
               std::shared_ptr<T> forwarded = sp.GetRequiredService<Impl>();
               return std::static_pointer_cast<void>(forwarded);
             });
}

template <class Impl>
ServiceCollection& ServiceCollection::TryAddHostedService() {
  for (const auto& r : registrations_)
    if (r.service == typeid(IHostedService) && r.implementation == typeid(Impl)) return *this;
  return AddHostedService<Impl>();
}

template <class Impl>
ServiceCollection& ServiceCollection::AddHostedService() {
  return AddForwarding<IHostedService, Impl>();
}

}  // namespace halvern::relay::server::host
