#pragma once
// The web part's own container: single instances (given, or made on first
// use), per-request services made once per request scope, and transient ones
// made at every request for them. Registrations are fixed before the first
// request; afterwards the registry is only read, so IsService needs no lock.
// A singleton made on first use is made under the registry's lock; once made
// (and a given one from the start) it is read without any lock, so request
// threads never queue on each other for one.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/native/RankedMutex.hpp"

namespace halvern::relay::web {

class RequestServices;

enum class WebLifetime { Singleton, Scoped, Transient };

class WebServices : public std::enable_shared_from_this<WebServices> {
 public:
  using Factory = std::function<std::shared_ptr<void>(RequestServices&)>;

  template <class T>
  WebServices& AddInstance(std::shared_ptr<T> instance) {
    return Add(typeid(T), WebLifetime::Singleton, nullptr,
               std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(instance)));
  }
  template <class T, class F>
  WebServices& AddSingleton(F factory) {
    return Add(typeid(T), WebLifetime::Singleton, Wrap<T>(std::move(factory)));
  }
  template <class T, class F>
  WebServices& AddScoped(F factory) {
    return Add(typeid(T), WebLifetime::Scoped, Wrap<T>(std::move(factory)));
  }
  template <class T, class F>
  WebServices& AddTransient(F factory) {
    return Add(typeid(T), WebLifetime::Transient, Wrap<T>(std::move(factory)));
  }

  bool IsService(std::type_index type) const { return entries_.count(type) != 0; }
  template <class T>
  bool IsService() const {
    return IsService(typeid(T));
  }

  // A new request scope.
  std::shared_ptr<RequestServices> CreateScope();
  // A single instance outside any request (start-up code).
  template <class T>
  std::shared_ptr<T> GetRequired();

 private:
  friend class RequestServices;
  struct Entry {
    WebLifetime lifetime = WebLifetime::Transient;
    Factory factory;
    std::shared_ptr<void> instance;  // singletons, once made
    std::atomic<bool> made{false};   // instance is set and no longer written
  };
  template <class T, class F>
  static Factory Wrap(F factory) {
    return [factory = std::move(factory)](RequestServices& s) -> std::shared_ptr<void> {
      std::shared_ptr<T> made = factory(s);
      return std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(made));
    };
  }
  WebServices& Add(std::type_index type, WebLifetime lifetime, Factory factory,
                   std::shared_ptr<void> instance = nullptr);
  std::shared_ptr<void> Resolve(std::type_index type, RequestServices& scope);

  std::unordered_map<std::type_index, Entry> entries_;
  native::RankedRecursiveMutex singleton_mutex_{native::LockRank::kWebServices};
};

// The services of one request. Per-request services are released with it,
// newest first, or earlier by EndScope, once the request's answer is complete
// (so a pooled database connection goes back before the answer's bytes do).
class RequestServices {
 public:
  explicit RequestServices(std::shared_ptr<WebServices> root) : root_(std::move(root)) {}
  ~RequestServices();
  RequestServices(const RequestServices&) = delete;
  RequestServices& operator=(const RequestServices&) = delete;

  template <class T>
  std::shared_ptr<T> Get() {
    return std::static_pointer_cast<T>(Resolve(typeid(T), false));
  }
  // A missing registration fails with the container's error naming the type.
  template <class T>
  std::shared_ptr<T> GetRequired() {
    return std::static_pointer_cast<T>(Resolve(typeid(T), true));
  }
  WebServices& Root() noexcept { return *root_; }
  // Releases the per-request services made so far, newest first; a later
  // request for one makes it again.
  void EndScope() noexcept;

 private:
  friend class WebServices;
  std::shared_ptr<void> Resolve(std::type_index type, bool required);

  std::shared_ptr<WebServices> root_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> scoped_;
};

template <class T>
std::shared_ptr<T> WebServices::GetRequired() {
  RequestServices scope(shared_from_this());
  return scope.GetRequired<T>();
}

}  // namespace halvern::relay::web
