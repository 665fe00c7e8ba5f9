// Whom a request is from when a trusted proxy forwards it: the address
// choice over the forwarding headers, and the proxies' list itself.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "halvern/web/http/ClientAddress.hpp"
#include "halvern/web/http/ForwardedClient.hpp"
#include "halvern/web/http/TrustedProxies.hpp"
#include "http/proxy/RequestClients.hpp"

namespace halvern::relay::web {
namespace {

// Parse names the entry it refused through `bad`. A refusal fails the running test but doesn't
// stop it: the caller goes on with a default-made list, because dereferencing the empty optional
// would be undefined.
TrustedProxies Proxies(std::vector<std::string> entries) {
  std::string bad;
  auto parsed = TrustedProxies::Parse(entries, bad);
  EXPECT_TRUE(parsed) << bad;
  return parsed ? *parsed : TrustedProxies{};
}

// Two tables: first which entries Parse accepts, then which addresses a parsed list contains. The
// second goes through Proxies, so it rests on the forms the first one accepts.
TEST(TrustedProxiesList, TakesAddressesAndRangesAndRefusesTheRest) {
  struct Case {
    std::string entry;
    bool valid;
  };
  // A prefix may be as long as its address family allows, 32 bits for IPv4 and 128 for IPv6, so
  // /33 and /129 fail by one. Spaces around an entry are tolerated, but a slash with no number,
  // trailing letters, a sign, a port, brackets or a host name refuse it.
  const Case cases[] = {{"127.0.0.1", true},    {"10.0.0.0/8", true},      {"0.0.0.0/0", true},
                        {" 10.0.0.1 ", true},   {"fd00::/8", true},        {"::1", true},
                        {"::/0", true},         {"::ffff:10.0.0.1", true}, {"10.0.0.0/33", false},
                        {"::/129", false},      {"10.0.0.1/", false},      {"10.0.0.1/8x", false},
                        {"10.0.0.1/-1", false}, {"proxy.example", false},  {"", false},
                        {"10.0.0.256", false},  {"[::1]", false},          {"10.0.0.1:80", false}};
  for (const auto& c : cases) {
    // New for each entry, so that the name left by an earlier refusal can't satisfy the check
    // below.
    std::string bad;
    // One entry a list: the verdict and the name in `bad` can then belong to this entry only.
    const std::vector<std::string> one{c.entry};
    EXPECT_EQ(TrustedProxies::Parse(one, bad).has_value(), c.valid) << c.entry;
    if (!c.valid) EXPECT_EQ(bad, c.entry);
  }
  struct Match {
    std::string address;
    bool trusted;
  };
  const auto proxies = Proxies({"10.0.0.0/8", "192.168.1.128/25", "fd00::/8", "2001:db8::7", "127.0.0.1"});
  // IPv4-mapped IPv6 addresses are matched against the IPv4 entries, and text that is no address
  // is simply not contained.
  const Match matches[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true}, {"11.0.0.0", false}, {"9.255.255.255", false},
      {"192.168.1.200", true},   {"192.168.1.100", false}, {"fdff:1::1", true}, {"fe00::1", false},
      {"2001:db8::7", true},     {"2001:db8::8", false},   {"127.0.0.1", true}, {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true}, {"127.0.0.2", false},     {"garbage", false},  {"", false}};
  for (const auto& m : matches)
    EXPECT_EQ(proxies.Contains(std::string_view(m.address)), m.trusted) << m.address;
}

// The client chosen for each request: from an untrusted peer the headers
// are ignored; from a trusted one the nearest address that is no trusted
// proxy, walking from the right; the peer when the walk cannot tell.
TEST(ForwardedClients, ChooseTheNearestUntrustedAddressOrThePeer) {
  const auto proxies =
      std::make_shared<const TrustedProxies>(Proxies({"127.0.0.1", "10.0.0.0/8", "fd00::/8"}));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The fields are a vector of pairs, not a map, because repeated names and their order matter:
  // the last field holds the right end of the list.
  struct Case {
    std::string name;
    std::string peer;
    Fields fields;
    std::string client;
    std::string key;  // of the client (empty: the client's address)
  };
  // 8000 commas make 8001 empty entries; none names an address, so the peer stands.
  const std::string long_list(8000, ',');
  const Case cases[] = {
      {"an untrusted peer's header is ignored",
       "198.51.100.9",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "198.51.100.9",
       ""},
      {"an untrusted peer's Forwarded is ignored",
       "2001:db8::9",
       {{"Forwarded", "for=203.0.113.7"}},
       "2001:db8::9",
       "2001:db8::/64"},
      {"no header: the proxy", "127.0.0.1", {}, "127.0.0.1", ""},
      {"one address", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7", ""},
      {"a forged address left of the real one",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7"}},
       "203.0.113.7",
       ""},
      {"a chain of trusted proxies",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1,203.0.113.7, 10.1.2.3,10.0.0.4"}},
       "203.0.113.7",
       ""},
      {"several fields are one list",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1"}, {"Accept", "*/*"}, {"x-forwarded-for", "203.0.113.7, 10.0.0.5"}},
       "203.0.113.7",
       ""},
      {"the last field is the right end",
       "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "198.51.100.1"}},
       "198.51.100.1",
       ""},
      {"an unreadable entry nearest: the proxy",
       "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7, unknown"}},
       "127.0.0.1",
       ""},
      {"an unreadable entry past the client is not read",
       "127.0.0.1",
       {{"X-Forwarded-For", "garbage, 203.0.113.7"}},
       "203.0.113.7",
       ""},
      {"every entry a trusted proxy: the farthest",
       "127.0.0.1",
       {{"X-Forwarded-For", "10.0.0.9, 10.0.0.5"}},
       "10.0.0.9",
       ""},
      {"empty entries only: the proxy", "127.0.0.1", {{"X-Forwarded-For", " , ,"}}, "127.0.0.1", ""},
      {"an empty field: the proxy", "127.0.0.1", {{"X-Forwarded-For", ""}}, "127.0.0.1", ""},
      {"a list of nothing but commas: the proxy",
       "127.0.0.1",
       {{"X-Forwarded-For", long_list}},
       "127.0.0.1",
       ""},
      {"an IPv4 port dropped", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7:4711"}}, "203.0.113.7", ""},
      {"a port that is no number: the proxy",
       "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7:http"}},
       "127.0.0.1",
       ""},
      {"IPv6 in brackets with a port",
       "127.0.0.1",
       {{"X-Forwarded-For", "[2001:db8:1:2::5]:4711"}},
       "2001:db8:1:2::5",
       "2001:db8:1:2::/64"},
      {"IPv6 written long, made canonical, keyed by its /64",
       "127.0.0.1",
       {{"X-Forwarded-For", "2001:DB8:0:0:aaaa:0:0:1"}},
       "2001:db8::aaaa:0:0:1",
       "2001:db8::/64"},
      {"IPv4-mapped IPv6 is the IPv4 address",
       "127.0.0.1",
       {{"X-Forwarded-For", "::ffff:203.0.113.7"}},
       "203.0.113.7",
       ""},
      {"a trusted IPv6 proxy in the chain",
       "::ffff:127.0.0.1",
       {{"X-Forwarded-For", "2001:db8::5, fd00::1"}},
       "2001:db8::5",
       "2001:db8::/64"},
      {"a zone is unreadable", "127.0.0.1", {{"X-Forwarded-For", "fe80::1%eth0"}}, "127.0.0.1", ""},
      {"Forwarded: for", "127.0.0.1", {{"Forwarded", "for=203.0.113.7"}}, "203.0.113.7", ""},
      {"Forwarded: quoted IPv6 with a port",
       "127.0.0.1",
       {{"Forwarded", "for=\"[2001:db8:cafe::17]:4711\""}},
       "2001:db8:cafe::17",
       "2001:db8:cafe::/64"},
      {"Forwarded: parameters and elements",
       "127.0.0.1",
       {{"Forwarded", "for=198.51.100.1;proto=http, For=\"203.0.113.7:80\";by=10.0.0.1, for=10.0.0.2"}},
       "203.0.113.7",
       ""},
      {"Forwarded: several fields are one list",
       "127.0.0.1",
       {{"Forwarded", "for=198.51.100.1"}, {"Forwarded", "proto=https;for=203.0.113.7"}},
       "203.0.113.7",
       ""},
      {"Forwarded: a comma inside quotes",
       "127.0.0.1",
       {{"Forwarded", "for=203.0.113.7, for=\"bad,thing\""}},
       "127.0.0.1",
       ""},
      {"Forwarded: unknown", "127.0.0.1", {{"Forwarded", "for=203.0.113.7, for=unknown"}}, "127.0.0.1", ""},
      {"Forwarded: obfuscated", "127.0.0.1", {{"Forwarded", "for=_hidden"}}, "127.0.0.1", ""},
      {"Forwarded: an element without for",
       "127.0.0.1",
       {{"Forwarded", "for=203.0.113.7, proto=https"}},
       "127.0.0.1",
       ""},
      {"Forwarded: an unclosed quote", "127.0.0.1", {{"Forwarded", "for=\"203.0.113.7"}}, "127.0.0.1", ""},
      {"Forwarded: garbage", "127.0.0.1", {{"Forwarded", "===;;;\"\\"}}, "127.0.0.1", ""},
      {"X-Forwarded-For wins over Forwarded",
       "127.0.0.1",
       {{"Forwarded", "for=198.51.100.1"}, {"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7",
       ""},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    // Append keeps fields of the same name apart and in order, which the cases with several fields
    // depend on.
    for (const auto& [name, value] : c.fields) request.headers.Append(name, value);
    // Starts as the peer; Client rewrites it in place when it chooses another address, and the
    // checks below read it from here.
    request.remote_address = c.peer;
    // Made anew for each case, so no client remembered from the case before can be handed back.
    detail::RequestClients clients(proxies, c.peer);
    // The key that holds when the peer is no proxy and Client is not called: 2001:db8::9 gives
    // 2001:db8::/64, an IPv4 address gives itself.
    std::string key = ClientAddressKey(c.peer);
    if (clients.FromProxy()) {
      const auto client = clients.Client(request, {});
      key = client->address_key;
      // The choice shows in three places, the request, the returned client and its seat, and they
      // must agree; otherwise one request would count under two addresses.
      EXPECT_EQ(client->remote, request.remote_address) << c.name;
      EXPECT_EQ(client->seat->address_key, key) << c.name;
    }
    EXPECT_EQ(request.remote_address, c.client) << c.name;
    // An empty `key` in the table stands for the client's address, which suits IPv4; IPv6 cases
    // spell out their /64.
    EXPECT_EQ(key, c.key.empty() ? c.client : c.key) << c.name;
  }
}

// The same client again keeps its place in the budgets; another gets its own.
TEST(ForwardedClients, KeepOnePlaceWhileTheClientStaysTheSame) {
  const auto proxies = std::make_shared<const TrustedProxies>(Proxies({"127.0.0.1"}));
  detail::RequestClients clients(proxies, "127.0.0.1");
  // Each call builds a new request from the same peer, so anything kept between calls is kept by
  // `clients`, as it would be over one connection.
  auto from = [&](const std::string& address) {
    HttpRequest request;
    request.headers.Append("X-Forwarded-For", address);
    request.remote_address = "127.0.0.1";
    return clients.Client(request, {});
  };
  // Held to the end of the test, so the comparisons are made against a client that still exists.
  const auto first = from("203.0.113.7");
  // Asked again with no other client in between; the next line then changes the address and must
  // get a different one.
  EXPECT_EQ(from("203.0.113.7"), first);
  EXPECT_NE(from("203.0.113.8"), first);
  // With no list at all, no peer counts as a proxy, not even loopback.
  EXPECT_FALSE(detail::RequestClients(nullptr, "127.0.0.1").FromProxy());
  EXPECT_FALSE(detail::RequestClients(proxies, "127.0.0.2").FromProxy());
}

}  // namespace
}  // namespace halvern::relay::web
