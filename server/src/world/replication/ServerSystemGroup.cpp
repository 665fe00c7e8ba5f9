/*
 * Updates the enabled child systems in order, then plays back their command buffers in a second
 * pass, so this group plays no buffered change before all updates are through. An exception in
 * either step is logged and the next child gets its turn.
 */
#include "halvern/server/world/replication/ServerSystemGroup.hpp"

#include <cstdint>
#include <exception>
#include <string_view>

namespace halvern::relay::server::replication {

void ServerSystemGroup::OnUpdateGroup() {
  for (const auto& child : ChildSystems()) {
    if (!child->Enabled()) continue;
    try {
      child->OnUpdateGroup();
    } catch (const std::exception& error) {
      Contain(*child, "update", error.what());
    } catch (...) {
      Contain(*child, "update", "unknown error");
    }
  }
  for (const auto& child : ChildSystems()) {
    // Asked again, since an update may have switched a child off. A child whose update threw still
    // has its commands played back.
    if (!child->Enabled()) continue;
    try {
      child->PlaybackCommandBuffers();
    } catch (const std::exception& error) {
      Contain(*child, "command playback", error.what());
    } catch (...) {
      Contain(*child, "command playback", "unknown error");
    }
  }
}

void ServerSystemGroup::Contain(const kelpie::engine::ecs::BaseSystem& system, const char* step,
                                const char* error) {
  // The address serves as the limiter's key, telling one failing system from another.
  const auto source = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&system));
  logging::LimitedLog(logger_, limiter_, source)
      .Error("System {System} failed in its {Step} in group {Group}: {Error}", system.Name(),
             std::string_view(step), Name(), std::string_view(error));
}

}  // namespace halvern::relay::server::replication
