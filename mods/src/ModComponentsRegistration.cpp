/*
 * Gathers the component declarations that the loader announces and passes them to the
 * all-component registry in the order they arrived. The constructor subscribes to the loader's
 * events; Register starts the load, which must raise the completion event before it returns.
 */
#include "halvern/mods/ModComponentsRegistration.hpp"

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {

ModComponentsRegistration::ModComponentsRegistration(ModHostComponentLoader& loader) : loader_(loader) {
  on_register_ =
      loader_.OnRegisterComponent.Add([this](const std::string& name, const interop::ModComponentInfo& info) {
        CollectComponent(name, info);
      });
  on_complete_ = loader_.OnComplete.Add([this] { MarkComplete(); });
}

// The handlers capture `this`, so they have to be removed while the object still exists. A second
// call does nothing.
void ModComponentsRegistration::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  loader_.OnRegisterComponent.Remove(on_register_);
  loader_.OnComplete.Remove(on_complete_);
}

void ModComponentsRegistration::CollectComponent(const std::string& type_full_name,
                                                 const interop::ModComponentInfo& info) {
  if (complete_)
    throw InvalidOperationException("Mod component '" + type_full_name +
                                    "' was declared after mod loading finished. It would be absent from the "
                                    "schema, so this cannot be allowed to pass quietly.");
  collected_.emplace_back(type_full_name, info);
}

void ModComponentsRegistration::Register(api::multiplayer::AllComponentRegistry& registry) {
  // Clearing both lets Register run again: old declarations are dropped and CollectComponent
  // accepts new ones.
  collected_.clear();
  complete_ = false;
  loader_.LoadModComponents();
  // Thrown before the loop, so an incomplete list registers nothing.
  if (!complete_)
    throw InvalidOperationException(
        "Mod loading did not report that it had finished declaring components. Building a schema from a list "
        "that may be incomplete is how components end up missing from it permanently.");
  for (const auto& [name, info] : collected_) registry.RegisterModComponentImpl(name, info);
}

}  // namespace halvern::relay::server::mods
