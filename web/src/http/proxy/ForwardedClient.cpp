#include "halvern/web/http/ForwardedClient.hpp"

#include <cstring>

namespace halvern::relay::web {

AddressText::AddressText(const IpBytes& bytes) noexcept {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool v4 = std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0;
  if (::inet_ntop(v4 ? AF_INET : AF_INET6, v4 ? bytes.data() + 12 : bytes.data(), text_, sizeof text_))
    size_ = std::strlen(text_);
}

namespace {

constexpr std::string_view kSpaces = " \t";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpaces) - first + 1);
}

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One node: "192.0.2.1", "192.0.2.1:4711", "2001:db8::1", "[2001:db8::1]",
// "[2001:db8::1]:4711"; none for anything else.
std::optional<IpBytes> ParseNode(std::string_view node) {
  if (!node.empty() && node.front() == '[') {
    const auto close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto after = node.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !AllDigits(after.substr(1)))) return std::nullopt;
    const auto inside = node.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos) return std::nullopt;  // IPv4 is never bracketed
    return ParseIp(inside);
  }
  const auto colon = node.find(':');
  if (colon != std::string_view::npos && node.find(':', colon + 1) == std::string_view::npos) {
    if (!AllDigits(node.substr(colon + 1))) return std::nullopt;
    node = node.substr(0, colon);  // IPv4 with its port
  }
  return ParseIp(node);
}

// The walk, left to right over the list: the answer is decided by the last
// entry that is not a trusted proxy (walking from the right it is the first
// one met), so one pass with two remembered addresses is enough.
class Walk {
 public:
  explicit Walk(const TrustedProxies& proxies) : proxies_(proxies) {}
  void Entry(std::optional<IpBytes> node) {
    if (!any_) first_ = node;
    any_ = true;
    if (!node) {
      unreadable_ = true;
    } else if (!proxies_.Contains(*node)) {
      client_ = *node;
      unreadable_ = false;
    }
  }
  std::optional<AddressText> Result() const {
    if (unreadable_ || !any_) return std::nullopt;
    if (client_) return AddressText(*client_);
    return first_ ? std::optional<AddressText>(AddressText(*first_)) : std::nullopt;
  }

 private:
  const TrustedProxies& proxies_;
  bool any_ = false;
  bool unreadable_ = false;  // the last entry that is no trusted proxy could not be read
  std::optional<IpBytes> first_;
  std::optional<IpBytes> client_;
};

void WalkForwardedFor(std::string_view value, Walk& walk) {
  while (true) {
    const auto comma = value.find(',');
    const auto entry = Trim(value.substr(0, comma));
    if (!entry.empty()) walk.Entry(ParseNode(entry));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// RFC 7239: elements by commas, pairs by semicolons, values a token or a
// quoted string (which may hold commas and semicolons). An element without
// `for` counts as unreadable.
void WalkForwarded(std::string_view value, Walk& walk) {
  std::size_t i = 0;
  const auto n = value.size();
  while (i < n) {
    bool has_for = false, empty = true;
    std::optional<IpBytes> node;
    // One element, up to its comma outside quotes.
    while (i < n && value[i] != ',') {
      while (i < n && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
      const auto name_start = i;
      while (i < n && value[i] != '=' && value[i] != ';' && value[i] != ',') ++i;
      const auto name = Trim(value.substr(name_start, i - name_start));
      if (!name.empty()) empty = false;
      if (i >= n || value[i] != '=') continue;
      ++i;
      char unquoted[64];
      std::size_t size = 0;
      bool fits = true;
      if (i < n && value[i] == '"') {
        for (++i; i < n && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < n) ++i;
          if (size == sizeof unquoted)
            fits = false;
          else
            unquoted[size++] = value[i];
        }
        if (i < n)
          ++i;  // the closing quote
        else
          fits = false;  // none: unreadable
      } else {
        const auto start = i;
        while (i < n && value[i] != ';' && value[i] != ',') ++i;
        const auto token = Trim(value.substr(start, i - start));
        fits = token.size() <= sizeof unquoted;
        if (fits) std::memcpy(unquoted, token.data(), size = token.size());
      }
      if (name.size() == 3 && (name[0] | 0x20) == 'f' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 'r' &&
          !has_for) {
        has_for = true;
        if (fits) node = ParseNode(std::string_view(unquoted, size));
      }
    }
    if (!empty) walk.Entry(has_for ? node : std::nullopt);
    if (i < n) ++i;  // the comma
  }
}

}  // namespace

std::optional<AddressText> ForwardedClient(const TrustedProxies& proxies, const HttpHeaders& headers) {
  Walk walk(proxies);
  bool forwarded_for = false;
  for (const auto& [name, value] : headers.Fields())
    if (EqualsIgnoreCase(name, "X-Forwarded-For")) {
      forwarded_for = true;
      WalkForwardedFor(value, walk);
    }
  if (!forwarded_for)
    for (const auto& [name, value] : headers.Fields())
      if (EqualsIgnoreCase(name, "Forwarded")) WalkForwarded(value, walk);
  return walk.Result();
}

}  // namespace halvern::relay::web
