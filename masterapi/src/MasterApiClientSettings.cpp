/*
 * Takes a base address apart and builds request addresses from the parts. ParseBaseAddress works
 * from the left through scheme, authority and path, and also marks hosts that name this machine.
 * RequestUri builds on Origin, so a default port does not show in the result. Text that fails a
 * check ends in an exception, never in a half-filled endpoint.
 */
#include "halvern/masterapi/MasterApiClientSettings.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::masterapi::client {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Judges the text alone, without a name lookup: another name that resolves to this machine still
// counts as remote.
bool IsLoopbackHost(std::string_view host) {
  const std::string h = Lower(host);
  // ".localhost" has 10 characters, so the size test demands something before the dot.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    const std::string inner = h.substr(1, h.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace

std::string MasterEndpoint::Origin() const {
  const bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  std::string origin = scheme + "://" + host;
  if (!default_port) {
    origin += ':';
    origin += std::to_string(port);
  }
  return origin;
}

MasterEndpoint ParseBaseAddress(std::string_view url) {
  if (url.empty()) throw ArgumentNullException("uriString");
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0)
    throw FormatException("Invalid URI: The format of the URI could not be determined.");
  MasterEndpoint e;
  e.scheme = Lower(url.substr(0, colon));
  if (e.scheme != "http" && e.scheme != "https")
    throw ArgumentException("The master server address must use http or https.", "MasterServerUrl");
  std::string_view rest = url.substr(colon + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // Has to come before the port search, since user information may hold a colon: "u:p@host:8080"
  // leaves "host:8080".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      throw FormatException("Invalid URI: The hostname could not be parsed.");
    e.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw FormatException("Invalid URI: The hostname could not be parsed.");
      port_text = after.substr(1);
    }
  } else {
    const auto pc = authority.find(':');
    e.host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) port_text = authority.substr(pc + 1);
  }
  if (e.host.empty() || e.host.find_first_of(" \t\r\n\\") != std::string::npos)
    throw FormatException("Invalid URI: The hostname could not be parsed.");
  e.port = e.scheme == "https" ? 443 : 80;
  // An empty port, as in "host:", keeps the default.
  if (!port_text.empty()) {
    int p = 0;
    const auto res = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    // The end test refuses "80x"; a number too large for int fails through ec. Port 0 passes.
    if (res.ec != std::errc() || res.ptr != port_text.data() + port_text.size() || p < 0 || p > 65535)
      throw FormatException("Invalid URI: Invalid port specified.");
    e.port = p;
  }
  const auto path_end = tail.find_first_of("?#");
  e.path = std::string(tail.substr(0, path_end));
  if (e.path.find_first_of(" \t\r\n") != std::string::npos)
    throw FormatException("Invalid URI: The path holds white space.");
  e.loopback = IsLoopbackHost(e.host);
  return e;
}

std::string RequestUri(const MasterEndpoint& base, std::string_view operation_path) {
  std::string uri = base.Origin();
  // A base path of "/" is left out because the operation path brings its own slash; "/v1" stays
  // and gives "/v1/api/telemetry/events".
  if (base.path.empty() || base.path == "/") {
    uri += operation_path;
  } else {
    uri += base.path;
    uri += operation_path;
  }
  return uri;
}

std::pair<std::string, std::string> ServerCredentialsHeader(const ServerIdentity& identity) {
  return {"x-nv-server-id", identity.Id().ToString('D')};
}

}  // namespace halvern::relay::server::masterapi::client
