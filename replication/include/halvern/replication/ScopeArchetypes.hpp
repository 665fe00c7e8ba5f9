#pragma once
// The four scope archetypes (world, area, cell, player): a fixed core of the
// networked header, the scope component(s) and ScopeEntityTag, followed by
// every component of the scope's component registry. They are closed: a mod
// component cannot join them. ArchetypeShapes names them for mods.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/api/ArchetypeBuilder.hpp"
#include "halvern/api/ArchetypeId.hpp"
#include "halvern/api/ComponentRegistryBase.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/SealedRegistry.hpp"

namespace halvern::api::multiplayer {

enum class WellKnownArchetype : std::uint8_t { World = 0, Area = 1, Player = 2, Cell = 3 };

struct ArchetypeShapes {
  // "Halvern.SDK.Archetypes.Core.<World|Area|Player|Cell>"; another value
  // fails with an argument-out-of-range error for "archetype".
  static std::string_view Of(WellKnownArchetype archetype);
};

// A scope archetype's fixed part, in the order it is built.
struct WorldArchetypeShape {
  static constexpr std::string_view kName = "World";
  static constexpr std::string_view kScopeWord = "world";
  using Core = TypeList<MetadataComponent>;
};
struct AreaArchetypeShape {
  static constexpr std::string_view kName = "Area";
  static constexpr std::string_view kScopeWord = "area";
  using Core = TypeList<MetadataComponent, AreaScopeComponent, EmptyScopeDeletionComponent>;
};
struct CellArchetypeShape {
  static constexpr std::string_view kName = "Cell";
  static constexpr std::string_view kScopeWord = "cell";
  using Core = TypeList<MetadataComponent, CellScopeComponent, InParentAreaScopeComponent,
                        EmptyScopeDeletionComponent>;
};
struct PlayerArchetypeShape {
  static constexpr std::string_view kName = "Player";
  static constexpr std::string_view kScopeWord = "player";
  using Core = TypeList<MetadataComponent, PlayerScopeComponent>;
};

// The refusal of a mod component offered to a closed scope archetype.
NotSupportedException ModComponentRefused(std::string_view scope_word, std::string_view component_full_name);

// Adds a shape's core components (without values) and ScopeEntityTag to an
// archetype builder: Add<T>() per component, then AddTag<ScopeEntityTag>().
template <class Shape, class Builder>
void AddScopeCore(Builder& builder) {
  ForEachType(typename Shape::Core{}, [&]<class T>() { builder.template Add<T>(); });
  builder.template AddTag<ScopeEntityTag>();
}

// The components other subsystems add to one scope archetype, each with the
// default value a new scope entity starts with, in registration order. Filled
// by its registrations while it is constructed, then sealed. TBuilder is the
// world store's archetype builder (Add<T>(value)).
template <class Shape, class TBuilder>
class ScopeComponentRegistry : public SealedRegistry<ScopeComponentRegistry<Shape, TBuilder>> {
  using Base = SealedRegistry<ScopeComponentRegistry<Shape, TBuilder>>;

 public:
  using Registration = typename Base::Registration;

  explicit ScopeComponentRegistry(std::span<Registration* const> registrations = {}) {
    this->Construct(registrations);
  }

  // "I<Scope>ComponentRegistry", as messages name it.
  static std::string RegistryName() { return "I" + std::string(Shape::kName) + "ComponentRegistry"; }

  template <class T>
  ScopeComponentRegistry& RegisterComponent(const T& default_value = T{}) {
    const TypeDescriptor& type = DescriptorOf<T>();
    this->ThrowIfSealed(type.name);
    for (const Entry& e : entries_) {
      if (e.type == &type) {
        throw InvalidOperationException(
            std::string(type.full_name) + " is already registered on " + RegistryName() +
            ". A component type belongs to exactly one registration: shared components to the default one, a "
            "game's own to that game's, and mod-declared ones to the mod registration.");
      }
    }
    Entry entry;
    entry.type = &type;
    entry.value = std::make_shared<const T>(default_value);
    entry.add = [](TBuilder& builder, const void* value) {
      builder.template Add<T>(*static_cast<const T*>(value));
    };
    entries_.push_back(std::move(entry));
    return *this;
  }
  // Recorded so that building the archetype refuses it by name.
  ScopeComponentRegistry& RegisterModComponent(std::string_view full_name) {
    this->ThrowIfSealed(full_name);
    Entry entry;
    entry.mod_name = std::string(full_name);
    entries_.push_back(std::move(entry));
    return *this;
  }

  // Adds every component with its default value to builder, in registration
  // order; a mod component fails with the scope's refusal.
  void Accept(TBuilder& builder) const {
    for (const Entry& e : entries_) {
      if (!e.type) throw ModComponentRefused(Shape::kScopeWord, e.mod_name);
      e.add(builder, e.value.get());
    }
  }
  int Count() const noexcept { return static_cast<int>(entries_.size()); }

 private:
  struct Entry {
    const TypeDescriptor* type = nullptr;  // null for a mod component
    std::shared_ptr<const void> value;
    void (*add)(TBuilder&, const void*) = nullptr;
    std::string mod_name;
  };
  std::vector<Entry> entries_;
};

// Registers one scope archetype in the world store: the fixed core, then the
// scope registry's components, under the shape's name; keeps the id. TStore
// is the world store (RegisterArchetype(name, builder) -> ArchetypeId).
template <class Shape, class TStore, class TBuilder>
class ScopeArchetypeRegistration {
 public:
  using Registry = ScopeComponentRegistry<Shape, TBuilder>;

  explicit ScopeArchetypeRegistration(const Registry& registry) : registry_(registry) {}

  ArchetypeId Register(TStore& store) {
    TBuilder builder;
    AddScopeCore<Shape>(builder);
    registry_.Accept(builder);
    archetype_id_ = store.RegisterArchetype(Shape::kName, std::move(builder));
    return archetype_id_;
  }
  // The id the store assigned (valid after Register).
  ArchetypeId Id() const noexcept { return archetype_id_; }

 private:
  const Registry& registry_;
  ArchetypeId archetype_id_{};
};

// The scope registries that other subsystems fill, and the four scope
// archetype registrations over the world store.
using WorldComponentRegistry = ScopeComponentRegistry<WorldArchetypeShape, ArchetypeBuilder>;
using AreaComponentRegistry = ScopeComponentRegistry<AreaArchetypeShape, ArchetypeBuilder>;
using CellComponentRegistry = ScopeComponentRegistry<CellArchetypeShape, ArchetypeBuilder>;
using PlayerComponentRegistry = ScopeComponentRegistry<PlayerArchetypeShape, ArchetypeBuilder>;
using DefaultWorldArchetypeRegistration =
    ScopeArchetypeRegistration<WorldArchetypeShape, Store, ArchetypeBuilder>;
using DefaultAreaArchetypeRegistration =
    ScopeArchetypeRegistration<AreaArchetypeShape, Store, ArchetypeBuilder>;
using DefaultCellArchetypeRegistration =
    ScopeArchetypeRegistration<CellArchetypeShape, Store, ArchetypeBuilder>;
using DefaultPlayerArchetypeRegistration =
    ScopeArchetypeRegistration<PlayerArchetypeShape, Store, ArchetypeBuilder>;

}  // namespace halvern::api::multiplayer
