#pragma once
// What every master API call shares: the base address, the headers that the
// pipeline adds, the time-out, the trust anchors and the cap on an answer's
// body. Built once at start-up and then read-only (any thread).
//
// Safe forms: only http and https are accepted; plain http to anything but
// this machine gets a Warning when a client is made; certificates are always
// verified (a test authority is given as `ca_file`, never by switching checks
// off); redirects are never followed.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/masterapi/ServerIdentity.hpp"

namespace halvern::relay::server::masterapi::client {

// An absolute base address taken apart. User information, query and fragment
// are dropped.
struct MasterEndpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written (IPv6 in brackets)
  int port = 0;        // explicit or the scheme's default
  std::string path;    // "" or "/..."
  bool loopback = false;

  // scheme://host[:port] with the port only when it is not the default.
  std::string Origin() const;
};

// Parses an absolute http or https address. Empty text: ArgumentNullException
// naming "uriString"; malformed text: FormatException; another scheme:
// ArgumentException naming "MasterServerUrl".
MasterEndpoint ParseBaseAddress(std::string_view url);
// The request address of an operation: the origin, then the operation path
// when the base path is "" or "/", else the base path followed directly by it.
std::string RequestUri(const MasterEndpoint& base, std::string_view operation_path);

struct MasterApiClientSettings {
  std::string base_address;  // MasterServerUrl, unchanged
  std::chrono::milliseconds timeout{10'000};
  // A PEM file of the trust anchors to use instead of the system store (a
  // test authority); empty: the system store.
  std::string ca_file;
  std::size_t max_answer_bytes = 1 << 20;
  // Headers every request carries (the server's credentials header).
  std::vector<std::pair<std::string, std::string>> headers;
};

// The server's credentials header "x-nv-server-id" with its id (8-4-4-4-12,
// lower case). The id travels only in this header, never in an address or a log.
std::pair<std::string, std::string> ServerCredentialsHeader(const ServerIdentity& identity);

}  // namespace halvern::relay::server::masterapi::client
