#pragma once
// Where browsers reach this server, for the sign-in's callback address. With
// `Web:PublicUrl` set it is that address (trailing "/" removed), whatever the
// request says. Otherwise the request's Host is taken only when it names this
// machine (localhost, a loopback address, an address of its interfaces, its
// host name, or `ServerList:PublicHost`); any other Host gives none and the
// route answers 400, so a forged Host cannot steer the callback elsewhere.
// The machine's names are read once. Any thread after construction.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

class PublicBaseAddress {
 public:
  PublicBaseAddress(std::optional<std::string> public_url, std::optional<std::string> public_host);

  // "scheme://host[:port]" without a trailing "/", or none.
  std::optional<std::string> Resolve(const HttpContext& context) const;
  bool IsLocalHost(std::string_view host) const;

 private:
  std::optional<std::string> public_url_;
  std::set<std::string> names_;  // lower case; addresses in their text form
};

}  // namespace halvern::relay::web
