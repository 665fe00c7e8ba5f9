/*
 * Determines the base address under which clients reach this server. A configured URL wins
 * outright; otherwise the request's Host header is used, but only if it names this machine. The
 * constructor gathers the accepted names once, from localhost, the configured host, the hostname
 * and the interface addresses, and lookups afterwards only read that set. Names are compared in
 * lower case and IP literals in canonical form, so both sides must be normalised alike.
 */
#include "halvern/web/auth/PublicBaseAddress.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace halvern::relay::web {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The canonical text of an IP literal, or none.
std::optional<std::string> CanonicalAddress(std::string_view text) {
  // `inet_pton` needs a terminated string, which a view does not promise.
  std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return std::string(inet_ntop(AF_INET6, &v6, buf, sizeof buf));
  return std::nullopt;
}

bool ValidPort(std::string_view port) {
  // The length limit and the digit test must come before `stoi`, which would throw on other input.
  // Five digits always fit an int, so 99999 converts and then fails the range check.
  if (port.empty() || port.size() > 5) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(std::string(port)) <= 65535;
}

}  // namespace

PublicBaseAddress::PublicBaseAddress(std::optional<std::string> public_url,
                                     std::optional<std::string> public_host) {
  if (public_url && !public_url->empty()) {
    auto end = public_url->find_last_not_of('/');
    // Trailing slashes go, so a path that begins with one can be appended without doubling it.
    public_url_ = end == std::string::npos ? std::string() : public_url->substr(0, end + 1);
  }
  names_.insert("localhost");
  if (public_host && !public_host->empty()) {
    names_.insert(Lower(*public_host));
    // Lookups use canonical text, so a host configured as `0:0:0:0:0:0:0:1` has to be stored as
    // `::1` too in order to match.
    if (auto a = CanonicalAddress(*public_host)) names_.insert(*a);
  }
  // Zero-filled and passed one byte short, so the name stays terminated even when it is cut off.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) names_.insert(Lower(host));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* a = list; a; a = a->ifa_next) {
      // An interface can be listed without an address.
      if (!a->ifa_addr) continue;
      char buf[INET6_ADDRSTRLEN];
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) names_.insert(buf);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        if (inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf)) names_.insert(buf);
      }
    }
    ::freeifaddrs(list);
  }
}

bool PublicBaseAddress::IsLocalHost(std::string_view host) const {
  if (auto address = CanonicalAddress(host)) {
    in_addr v4{};
    if (inet_pton(AF_INET, address->c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return true;
    if (*address == "::1") return true;
    return names_.count(*address) != 0;
  }
  return names_.count(Lower(host)) != 0;
}

std::optional<std::string> PublicBaseAddress::Resolve(const HttpContext& context) const {
  if (public_url_) return public_url_;
  auto values = context.Request().headers.GetAll("Host");
  // With no Host header, or several, there is no single name to judge.
  if (values.size() != 1) return std::nullopt;
  std::string_view authority = values[0];
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For `[::1]:8080` the bracket closes at index 4, so the host is the 3 characters `::1` and
    // the rest is `:8080`, whose port is `8080`.
    host = authority.substr(1, close - 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!ValidPort(port)) return std::nullopt;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon also turns away IPv6 without brackets: `::1` leaves `:1` as the
    // port, which is not all digits.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!ValidPort(port)) return std::nullopt;
  }
  if (host.empty() || !IsLocalHost(host)) return std::nullopt;
  // The header text is kept as sent, so brackets and port survive into the address.
  return "http://" + std::string(authority);
}

}  // namespace halvern::relay::web
