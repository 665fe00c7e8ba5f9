#pragma once
// What a hosting platform says about this server: labels (the reporting reads
// "mode" and "region"), annotations and a player capacity (-1: not given).
// Nothing in this system fills it, so the container's holder is empty and the
// reporting falls back to the listing's game mode and no region.
//
// Threads: immutable once made, so any thread may read it without a lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::relay::server {

class IServerInfoHolder {
 public:
  virtual ~IServerInfoHolder() = default;
  // The label's value, or none when the platform gave no such label.
  virtual std::optional<std::string> Label(std::string_view key) const = 0;
  virtual std::optional<std::string> Annotation(std::string_view key) const = 0;
  virtual std::int32_t PlayerCapacity() const = 0;
};

class ServerInfoHolder final : public IServerInfoHolder {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  ServerInfoHolder() = default;
  ServerInfoHolder(Map labels, Map annotations, std::int32_t player_capacity = -1);

  std::optional<std::string> Label(std::string_view key) const override;
  std::optional<std::string> Annotation(std::string_view key) const override;
  std::int32_t PlayerCapacity() const override { return player_capacity_; }

 private:
  Map labels_;
  Map annotations_;
  std::int32_t player_capacity_ = -1;
};

}  // namespace halvern::relay::server
