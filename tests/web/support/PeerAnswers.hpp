#pragma once
// One request's answer as a client sees it (status, fields, body), over
// HTTP/1.1 from the raw client, or over HTTP/2 by prior knowledge from
// curl (within its time limit, so a test never waits on it for ever).
#include <chrono>
#include <map>
#include <string>

#include "RawHttp.hpp"
#include "TimedCommand.hpp"

namespace halvern::relay::web::test {

struct PeerAnswer {
  int status = 0;                             // 0: none came
  std::map<std::string, std::string> fields;  // lower-case names; repeated ones joined by ", "
  std::string body;
  std::string Field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
};

// curl's `args` and `url` over HTTP/2 by prior knowledge.
inline PeerAnswer Http2Answer(const std::string& args, const std::string& url) {
  const std::string cmd =
      "curl -s --max-time 20 --http2-prior-knowledge -D - -o - " + args + " '" + url + "' 2>/dev/null";
  const std::string out = testsupport::RunCommand(cmd, std::chrono::seconds(30)).output;
  PeerAnswer a;
  const auto head_end = out.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  a.body = out.substr(head_end + 4);
  for (std::size_t at = 0, end = out.find("\r\n"); at < head_end; at = end + 2, end = out.find("\r\n", at)) {
    const auto line = out.substr(at, end - at);
    if (line.rfind("HTTP/2 ", 0) == 0) {
      a.status = std::atoi(line.c_str() + 7);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto& value = a.fields[name];
    value += (value.empty() ? "" : ", ") + line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return a;
}

// `request` as given on a new connection to `port` (from the IPv4 `source`
// when given).
inline PeerAnswer Http11Answer(std::uint16_t port, const std::string& request,
                               const std::string& source = {}) {
  RawConnection c("127.0.0.1", port, source);
  PeerAnswer a;
  if (!c.Send(request)) return a;
  auto r = c.ReadResponse(false, std::chrono::seconds(10));
  if (!r) return a;
  a.status = r->status;
  a.fields = r->headers;
  a.body = r->body;
  return a;
}

}  // namespace halvern::relay::web::test
