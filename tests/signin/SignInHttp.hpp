#pragma once
// Test helpers: a blocking HTTP/1.1 exchange with the web host over loopback
// that keeps every response header (Set-Cookie repeats) and sends the Host
// it is given; a libcurl GET to the stand-in identity service (its test
// authority trusted) that does not follow redirects.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvern::relay::web::test {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower) const {
    for (const auto& [n, v] : headers)
      if (n == lower) return v;
    return {};
  }
  std::vector<std::string> All(const std::string& lower) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (n == lower) out.push_back(v);
    return out;
  }
  // The Set-Cookie line of that cookie ("" when none).
  std::string SetCookie(const std::string& name) const {
    for (const auto& v : All("set-cookie"))
      if (v.rfind(name + "=", 0) == 0) return v;
    return {};
  }
  std::string CookieValue(const std::string& name) const {
    auto line = SetCookie(name);
    if (line.empty()) return {};
    auto start = name.size() + 1;
    return line.substr(start, line.find(';') - start);
  }
};

inline HttpAnswer Http(int port, const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& body = {}, std::string host = {}, const std::string& source = {}) {
  HttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!source.empty()) {
    // Any 127.x.y.z is this machine: distinct sources are distinct rate-limit partitions.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return answer;
  }
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  std::string head = raw.substr(0, head_end);
  answer.body = raw.substr(head_end + 4);
  std::size_t pos = head.find("\r\n");
  answer.status = std::stoi(head.substr(9, 3));
  while (pos != std::string::npos) {
    auto next = head.find("\r\n", pos + 2);
    auto line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      answer.headers.emplace_back(name, value);
    }
    pos = next;
  }
  // A chunked body (streams) is not expected here; Content-Length bodies are whole.
  return answer;
}

// GET over HTTPS trusting `ca_file`; the status and the Location header.
inline std::pair<long, std::string> CurlGet(const std::string& url, const std::string& ca_file) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  std::string location;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* loc = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &loc);
    if (loc) location = loc;
  }
  curl_easy_cleanup(curl);
  return {status, location};
}

}  // namespace halvern::relay::web::test
