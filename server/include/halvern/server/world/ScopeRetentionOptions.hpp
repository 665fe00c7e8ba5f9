#pragma once
// Whether the world keeps areas and cells that no player uses any more. Read
// once by the world state and the world bootstrap at construction; the game
// module sets it (with the game, empty scopes are never deleted).
namespace halvern::relay::server {

struct ScopeRetentionOptions {
  bool RetainEmptyScopes = false;
};

}  // namespace halvern::relay::server
