/*
 * Takes in the built-in types of the core list and mod components known only by name, then replays
 * both to a schema or a callback. Both kinds share one entry list, so each replay follows that
 * list's order, and an entry without a type pointer is handled as a mod component.
 */
#include "halvern/replication/AllComponentRegistry.hpp"

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/TypeListRegistration.hpp"

namespace halvern::api::multiplayer {

void DefaultComponentRegistration::Register(AllComponentRegistry& registry) {
  RegisterAllComponents(registry, CoreLists::All{});
}

}  // namespace halvern::api::multiplayer

namespace halvern::api::multiplayer {

AllComponentRegistry& AllComponentRegistry::RegisterModComponentImpl(std::string_view type_full_name,
                                                                     const interop::ModComponentInfo& info) {
  ThrowIfSealed(type_full_name);
  if (type_full_name.empty())
    throw ArgumentException(
        "A mod component must be registered under its full type name. It has no managed type, so the name is "
        "the only thing that identifies it.",
        "typeFullName");
  std::string name(type_full_name);
  // The insert is both the duplicate test and the claim on the name; a repeat throws before the
  // entry list or the count changes.
  if (!mod_names_.insert(name).second)
    throw InvalidOperationException("Mod component '" + name + "' is already registered on " +
                                    RegistryName() +
                                    ". Two mods declaring the same component type, or one mod declaring it "
                                    "twice, would each get their own component id for what the schema holds "
                                    "once.");
  // The null type pointer is what sends this entry down the mod branch of the walks below. The
  // name is moved only now because the set and the error message read it first.
  Entry entry{nullptr, nullptr, nullptr, nullptr, nullptr, std::move(name), info};
  entries_.push_back(std::move(entry));
  ++mod_count_;
  return *this;
}

void AllComponentRegistry::RegisterSchemaTypes(kelpie::engine::ecs::NativeAOT& aot) const {
  for (const Entry& e : entries_) {
    if (e.type) {
      e.register_schema(aot);
    } else {
      aot.RegisterModComponent(e.mod_name, static_cast<std::uint32_t>(e.mod_info.Stride),
                               ModHeapCallbacksFor(e.mod_name, e.mod_info));
    }
  }
}

void AllComponentRegistry::Accept(IAllComponentRegistryCallback& callback) const {
  for (const Entry& e : entries_) {
    if (e.type)
      callback.AcceptComponent(RegisteredComponent{e.type, e.hooks, e.index_key});
    else
      callback.AcceptModComponent(e.mod_name, e.mod_info);
  }
}

}  // namespace halvern::api::multiplayer
