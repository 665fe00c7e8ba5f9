#pragma once
// Whether this process keeps change records: the all-component registry and
// every archetype get each networked component's change record only while the
// flag is set. The relay's composition registers one instance with it set;
// read on the start-up thread only.
namespace halvern::api::multiplayer {

struct ServerSideSettings {
  bool ServerSide = true;
};

}  // namespace halvern::api::multiplayer
