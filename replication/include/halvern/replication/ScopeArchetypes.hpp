#pragma once
// The four scope archetypes (world, area, cell, player): a fixed core of the
// networked header, the scope component(s) and ScopeEntityTag, followed by
// every component of the scope's component registry. They are closed: a mod
// component cannot join them. ArchetypeShapes names them for mods.
#include <cstdint>
#include <string>
#include <string_view>

#include "halvern/api/ArchetypeId.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"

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

// Replays a scope component registry into the archetype being built: each
// registered component with its default value, in registration order; mod
// components are refused.
template <class Shape, class Builder>
class ScopeComponentsCallback {
 public:
  explicit ScopeComponentsCallback(Builder& builder) : builder_(builder) {}
  template <class T, class Registry>
  void AcceptComponent(Registry&, const T& default_value) {
    builder_.template Add<T>(default_value);
  }
  template <class Registry, class Info>
  void AcceptModComponent(Registry&, std::string_view full_name, const Info&) {
    throw ModComponentRefused(Shape::kScopeWord, full_name);
  }

 private:
  Builder& builder_;
};

}  // namespace halvern::api::multiplayer
