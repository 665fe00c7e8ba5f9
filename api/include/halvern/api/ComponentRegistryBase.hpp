#pragma once
// The base of the typed component registries. A registry is filled by its
// registrations while it is constructed, then sealed; its registration order
// is protocol (it fixes networked ids and struct indexes).
//
// Per-type code. Each entry records the type's TypeDescriptor and a copy of
// its default value, and callbacks are reached in one of two ways:
//  - IComponentRegistryCallbackBase: a type-erased interface
//    (descriptor + pointer to the default value) for code that needs no T;
//  - typed visitors: a struct with `template <class T> void
//    AcceptComponent(TRegistry&, const T&)` and `AcceptModComponent(...)`.
//    A registry lists its visitor kinds in `using TypedVisitors =
//    halvern::TypeList<V...>`; RegisterComponent<T> then instantiates one
//    trampoline per visitor kind for T and stores them in the entry, so
//    Accept(visitor) and RegisterFilter(visitor) reach
//    V::AcceptComponent<T> directly (a compile error for an unlisted kind).
// Registries that need more per-type behaviour (serializers, job factories)
// capture it in their own RegisterComponent<T> as function pointers
// instantiated for T, next to the id they hand out.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_set>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/native/TypeDescriptor.hpp"

namespace kelpie::engine::ecs {
// The store's description of a mod component (stride, serializer functions).
struct ModComponentInfo;
}  // namespace kelpie::engine::ecs

namespace halvern::api {

template <class TRegistry>
class IComponentRegistration {
 public:
  virtual ~IComponentRegistration() = default;
  virtual void Register(TRegistry& registry) = 0;
};

template <class TRegistry, class TModInfo = kelpie::engine::ecs::ModComponentInfo>
class IComponentRegistryCallbackBase {
 public:
  virtual ~IComponentRegistryCallbackBase() = default;
  // default_value points to a value of the type that type describes.
  virtual void AcceptComponent(TRegistry& registry, const TypeDescriptor& type,
                               const void* default_value) = 0;
  virtual void AcceptModComponent(TRegistry& registry, std::string_view type_full_name,
                                  const TModInfo& info) = 0;
};

namespace detail {
template <class T>
std::string_view ShortTypeName() {
  if constexpr (!TypeTraits<T>::Name().empty()) {
    return TypeTraits<T>::Name();
  } else {
    return typeid(T).name();
  }
}
template <class R>
struct TypedVisitorsOf {
  using type = TypeList<>;
};
template <class R>
requires requires { typename R::TypedVisitors; }
struct TypedVisitorsOf<R> {
  using type = typename R::TypedVisitors;
};
template <class V, class... Vs>
constexpr bool ContainsType(TypeList<Vs...>) {
  return (std::is_same_v<V, Vs> || ...);
}
// Components that own native buffers (they have Dispose) must not share a default.
template <class T>
concept OwnsNativeBuffers = requires(T& t) {
  t.Dispose();
};

inline const std::string kCollectionModified =
    "Collection was modified; enumeration operation may not execute.";
}  // namespace detail

// TRegistry: the type under which the registry presents itself (itself or an
// interface it implements), named by its simple name in messages. TComponent:
// the marker base every component type of the registry derives from.
template <class TRegistry, class TComponent, class TModInfo = kelpie::engine::ecs::ModComponentInfo>
class ComponentRegistryBase {
 public:
  using Callback = IComponentRegistryCallbackBase<TRegistry, TModInfo>;

  virtual ~ComponentRegistryBase() = default;
  ComponentRegistryBase(const ComponentRegistryBase&) = delete;
  ComponentRegistryBase& operator=(const ComponentRegistryBase&) = delete;

  bool IsSealed() const noexcept { return sealed_; }
  // The registered compiled types, in order.
  const std::vector<const TypeDescriptor*>& ComponentTypes() const noexcept { return component_types_; }
  template <class T>
  bool IsRegistered() const {
    return registered_types_.contains(std::type_index(typeid(T)));
  }

  // Replays every entry, in registration order, to callback (not kept).
  // Registering from inside the callback fails with the collection-modified error.
  void Accept(Callback& callback) {
    const std::uint64_t version = entries_version_;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i]->Offer(Self(), callback);
      if (entries_version_ != version) throw InvalidOperationException(detail::kCollectionModified);
    }
  }
  template <class V>
  requires(!std::is_base_of_v<Callback, V>) void Accept(V& visitor) {
    constexpr std::size_t slot = VisitorSlot<V>();
    const std::uint64_t version = entries_version_;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i]->template OfferTyped<V>(Self(), visitor, slot);
      if (entries_version_ != version) throw InvalidOperationException(detail::kCollectionModified);
    }
  }

  // Attaches callback (the caller keeps it alive as long as the registry),
  // replays to it a copy of the entries taken now, and offers it every later
  // registration when it is made.
  TRegistry& RegisterFilter(Callback& callback) {
    filters_.push_back(Filter{&callback, nullptr, 0});
    ReplayCopy([&](Entry& e) { e.Offer(Self(), callback); });
    return Self();
  }
  template <class V>
  requires(!std::is_base_of_v<Callback, V>) TRegistry& RegisterFilter(V& visitor) {
    constexpr std::size_t slot = VisitorSlot<V>();
    filters_.push_back(Filter{nullptr, &visitor, slot, &ModTrampoline<V>});
    ReplayCopy([&](Entry& e) { e.template OfferTyped<V>(Self(), visitor, slot); });
    return Self();
  }

  // A mod component has no compiled type; its full name identifies it.
  TRegistry& RegisterModComponentImpl(std::string_view type_full_name, const TModInfo& info) {
    ThrowIfSealed(type_full_name);
    if (!type_full_name.empty() && mod_component_names_.contains(std::string(type_full_name))) {
      throw InvalidOperationException("Mod component '" + std::string(type_full_name) +
                                      "' is already registered on " + RegistryName() + ". Two mods " +
                                      "declaring the same component type, or one mod declaring it twice, "
                                      "would each get their own component "
                                      "id for what the schema holds once.");
    }
    if (type_full_name.empty()) {
      throw ArgumentException(
          "A mod component must be registered under its full type name. It has no managed type, so the name "
          "is "
          "the only thing that identifies it.",
          "typeFullName");
    }
    mod_component_names_.insert(std::string(type_full_name));
    auto entry = std::make_unique<Entry>();
    entry->mod_name = std::string(type_full_name);
    entry->mod_info = std::make_shared<const TModInfo>(info);
    AppendAndOffer(std::move(entry));
    return Self();
  }

  // The simple name of TRegistry, as messages name it.
  static std::string RegistryName() { return std::string(detail::ShortTypeName<TRegistry>()); }

 protected:
  ComponentRegistryBase() = default;

  // Runs every registration in order, then seals. A derived registry calls
  // this last in its own constructor, once its own state is set up.
  template <class Range>
  void Construct(const Range& registrations) {
    for (auto& registration : registrations) (*registration).Register(Self());
    sealed_ = true;
  }

  void ThrowIfSealed(std::string_view name) const {
    if (!sealed_) return;
    throw InvalidOperationException(
        RegistryName() + " finished construction, so " + std::string(name) +
        " cannot be registered any more. Components are registered by the registrations the registry is "
        "built "
        "from, and anything holding the finished registry is entitled to assume the set is complete.");
  }

  // The per-type registration: records T with a copy of default_value and
  // offers it at once to every filter. Derived registries call it from their
  // own RegisterComponent<T> (after taking an id, when they assign ids).
  template <class T>
  void RegisterComponentImpl(const T& default_value) {
    static_assert(std::is_base_of_v<TComponent, T>,
                  "the type does not implement the registry's component interface");
    if constexpr (detail::OwnsNativeBuffers<T>) {
      static_assert(std::is_trivially_copyable_v<T>);
      unsigned char zero[sizeof(T)] = {};
      if (std::memcmp(&default_value, zero, sizeof(T)) != 0) {
        throw InvalidOperationException("Component " + std::string(detail::ShortTypeName<T>()) +
                                        " was registered with a constructed default. LIKELY it contains "
                                        "allocated native buffers that every "
                                        "entity would then share. Due to how native buffers work, this would "
                                        "not just cause aliasing issues "
                                        "but also likely cause hard-to-debug crashes. Register the type "
                                        "without a value and let each entity "
                                        "allocate its own on first write");
      }
    }
    ThrowIfSealed(detail::ShortTypeName<T>());
    if (!registered_types_.insert(std::type_index(typeid(T))).second) {
      throw InvalidOperationException(
          std::string(DescriptorOf<T>().full_name) + " is already registered on " + RegistryName() +
          ". A component type belongs to exactly one registration: shared components to the default one, a "
          "game's own to that game's, and mod-declared ones to the mod registration.");
    }
    component_types_.push_back(&DescriptorOf<T>());
    auto entry = std::make_unique<Entry>();
    entry->type = &DescriptorOf<T>();
    entry->value = std::shared_ptr<const void>(std::make_shared<const T>(default_value));
    FillTrampolines<T>(*entry, typename detail::TypedVisitorsOf<TRegistry>::type{});
    AppendAndOffer(std::move(entry));
  }

 private:
  using TypedTrampoline = void (*)(void* visitor, TRegistry& registry, const void* value);
  using ModTrampolineFn = void (*)(void* visitor, TRegistry& registry, std::string_view name,
                                   const TModInfo& info);

  struct Entry {
    const TypeDescriptor* type = nullptr;  // null for a mod component
    std::shared_ptr<const void> value;
    std::vector<TypedTrampoline> typed;  // one per TypedVisitors kind
    std::string mod_name;
    std::shared_ptr<const TModInfo> mod_info;

    void Offer(TRegistry& registry, Callback& callback) const {
      if (type) {
        callback.AcceptComponent(registry, *type, value.get());
      } else {
        callback.AcceptModComponent(registry, mod_name, *mod_info);
      }
    }
    template <class V>
    void OfferTyped(TRegistry& registry, V& visitor, std::size_t slot) const {
      if (type) {
        typed[slot](&visitor, registry, value.get());
      } else {
        visitor.AcceptModComponent(registry, std::string_view(mod_name), *mod_info);
      }
    }
  };

  struct Filter {
    Callback* callback;
    void* visitor;
    std::size_t slot;
    ModTrampolineFn mod = nullptr;
  };

  template <class V>
  static void ModTrampoline(void* visitor, TRegistry& registry, std::string_view name, const TModInfo& info) {
    static_cast<V*>(visitor)->AcceptModComponent(registry, name, info);
  }

  template <class V>
  static constexpr std::size_t VisitorSlot() {
    using List = typename detail::TypedVisitorsOf<TRegistry>::type;
    static_assert(detail::ContainsType<V>(List{}), "the visitor kind is not in the registry's TypedVisitors");
    return IndexOfType<V>(List{});
  }

  template <class T, class... Vs>
  static void FillTrampolines(Entry& entry, TypeList<Vs...>) {
    entry.typed = {+[](void* visitor, TRegistry& registry, const void* value) {
      static_cast<Vs*>(visitor)->template AcceptComponent<T>(registry, *static_cast<const T*>(value));
    }...};
  }

  TRegistry& Self() {
    if constexpr (std::is_base_of_v<ComponentRegistryBase, TRegistry>) {
      return static_cast<TRegistry&>(*this);
    } else {
      return dynamic_cast<TRegistry&>(*this);
    }
  }

  template <class F>
  void ReplayCopy(F&& offer) {
    std::vector<Entry*> copy;
    copy.reserve(entries_.size());
    for (auto& e : entries_) copy.push_back(e.get());
    for (Entry* e : copy) offer(*e);
  }

  void AppendAndOffer(std::unique_ptr<Entry> entry) {
    Entry& e = *entry;
    entries_.push_back(std::move(entry));
    ++entries_version_;
    const std::size_t filter_count = filters_.size();
    for (std::size_t i = 0; i < filters_.size(); ++i) {
      Filter f = filters_[i];
      if (f.callback) {
        e.Offer(Self(), *f.callback);
      } else if (e.type) {
        e.typed[f.slot](f.visitor, Self(), e.value.get());
      } else {
        f.mod(f.visitor, Self(), e.mod_name, *e.mod_info);
      }
      if (filters_.size() != filter_count) throw InvalidOperationException(detail::kCollectionModified);
    }
  }

  std::vector<std::unique_ptr<Entry>> entries_;
  std::uint64_t entries_version_ = 0;
  std::vector<Filter> filters_;
  std::vector<const TypeDescriptor*> component_types_;
  std::unordered_set<std::type_index> registered_types_;
  std::set<std::string, std::less<>> mod_component_names_;
  bool sealed_ = false;
};

// Hands out one-byte component ids 0, 1, 2 ... in registration order, shared
// by compiled and mod registrations.
template <class TRegistry, class TComponent, class TModInfo = kelpie::engine::ecs::ModComponentInfo>
class IdComponentRegistryBase : public ComponentRegistryBase<TRegistry, TComponent, TModInfo> {
 public:
  static constexpr std::uint8_t kIdLimit = 255;

  // The id the next registration gets.
  std::uint8_t NextId() const noexcept { return next_id_; }

 protected:
  // InvalidOperationException "Cannot register more than 255 components" at the limit.
  void TakeId() {
    if (next_id_ == kIdLimit) {
      throw InvalidOperationException("Cannot register more than " + std::to_string(kIdLimit) +
                                      " components");
    }
    ++next_id_;
  }

  // Takes an id, then registers T; returns the id.
  template <class T>
  std::uint8_t RegisterComponentWithId(const T& default_value) {
    const std::uint8_t id = next_id_;
    TakeId();
    this->template RegisterComponentImpl<T>(default_value);
    return id;
  }
  std::uint8_t RegisterModComponentWithId(std::string_view type_full_name, const TModInfo& info) {
    const std::uint8_t id = next_id_;
    TakeId();
    this->RegisterModComponentImpl(type_full_name, info);
    return id;
  }

 private:
  std::uint8_t next_id_ = 0;
};

}  // namespace halvern::api
