#pragma once
// The master server's ban of this whole server. Set at most once, by
// ServerBanHandler on the reporter's thread; read without waiting from any
// thread (the transport's receive thread, player events, web requests). A
// reader sees no ban or the whole record. Nothing clears a ban before the
// process ends.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace halvern::relay::server {

struct ServerBan {
  std::optional<std::string> AppealUrl;
  std::optional<std::string> Reason;

  // "ServerBan { AppealUrl = ..., Reason = ... }"
  std::string ToString() const;
  friend bool operator==(const ServerBan&, const ServerBan&) = default;
};

// What the web host's admission asks: refuse everyone while this holds a ban.
class IServerBanState {
 public:
  virtual ~IServerBanState() = default;
  virtual std::optional<ServerBan> Ban() const = 0;
  virtual bool IsBanned() const noexcept = 0;
};

class ServerBanState final : public IServerBanState {
 public:
  std::optional<ServerBan> Ban() const override;
  bool IsBanned() const noexcept override;
  // The first ban stays; a later call changes nothing and returns false.
  bool Set(ServerBan ban);

 private:
  std::atomic<std::shared_ptr<const ServerBan>> ban_;
};

}  // namespace halvern::relay::server
