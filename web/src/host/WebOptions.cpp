/*
 * Turns the configuration into the options the web server runs with. Bind starts from the defaults
 * set by the constructor and overwrites a value only where the configuration has its key. Numbers
 * outside their range are moved to the nearest allowed value, while a listen address, trusted
 * proxy or byte count that cannot be parsed throws and so refuses the start. Lists are gathered
 * from their child keys, sorted the way the configuration orders them.
 */
#include "halvern/web/host/WebOptions.hpp"

#include <algorithm>
#include <charconv>
#include <span>

#include "halvern/server/logging/RelayLogging.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/TrustedProxies.hpp"

namespace halvern::relay::web {

namespace host = server::host;

namespace {

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Child keys compare as the configuration does: numbers by value, before texts.
bool ChildLess(const std::string& a, const std::string& b) {
  // A key counts as a number only if it parses to its last character, so "2" comes before "10",
  // and both before "1x". A number too large for long long counts as text. "1" and "01" are equal
  // here, and the stable sort keeps them in the order found.
  long long x = 0, y = 0;
  auto ra = std::from_chars(a.data(), a.data() + a.size(), x);
  auto rb = std::from_chars(b.data(), b.data() + b.size(), y);
  bool na = ra.ec == std::errc() && ra.ptr == a.data() + a.size();
  bool nb = rb.ec == std::errc() && rb.ptr == b.data() + b.size();
  if (na && nb) return x < y;
  if (na != nb) return na;
  return host::KeyLess{}(a, b);
}

void BindLimit(const host::ConfigurationSection& limits, std::string_view key,
               std::chrono::milliseconds& out) {
  // The floor of one second means that 0 or a negative value cannot switch a timeout off: 0
  // becomes 1000 ms.
  if (auto v = host::binder::GetInt32(limits, key)) out = std::chrono::seconds(std::max(1, *v));
}

// A count of bytes past what an Int32 holds (a disk's budget): a whole
// number, white space around allowed; anything else fails the start.
std::optional<std::uint64_t> GetBytes(const host::ConfigurationSection& section, std::string_view key) {
  auto text = host::binder::GetString(section, key);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), bytes);
  // The end check refuses trailing text such as "5 GB", and the error code covers overflow. A sign
  // is refused as well, since from_chars takes no "+" and no "-" for an unsigned type. White space
  // alone is empty by now and fails too.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size())
    host::binder::ThrowValueConversionError(section, key, "UInt64");
  return bytes;
}

// The child keys of a list ("Web:CorsOrigins:0", ...) with their values, in key order.
std::vector<std::pair<std::string, std::string>> Children(const host::Configuration& configuration,
                                                          std::string_view list) {
  // The colon belongs to the prefix, so a longer name that merely begins like the list does not
  // match.
  const std::string prefix = std::string(list) + ":";
  std::vector<std::pair<std::string, std::string>> children;
  for (const auto& [key, value] : configuration.Data()) {
    if (!StartsWithIgnoreCase(key, prefix)) continue;
    std::string child = key.substr(prefix.size());
    // Direct children only: "Web:CorsOrigins:0" is taken, "Web:CorsOrigins:0:x" is not. A child
    // without a value stays in the list as an empty text.
    if (child.empty() || child.find(':') != std::string::npos) continue;
    children.emplace_back(child, value.value_or(""));
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const auto& a, const auto& b) { return ChildLess(a.first, b.first); });
  // The prefix goes back on after the sort, because with it no key would count as a number in
  // ChildLess. It takes the caller's spelling, whatever case the configuration used.
  for (auto& [child, value] : children) child = prefix + child;
  return children;
}

// "Web:TrustedProxies": a list, or one value of entries split by commas (the
// command line's form); an entry that is no address or range refuses the
// start, naming its key and where it came from.
void BindTrustedProxies(const host::Configuration& configuration, ServerLimits& limits) {
  constexpr std::string_view kKey = "Web:TrustedProxies";
  auto children = Children(configuration, kKey);
  // Child keys win: the single value is looked at only when the list has none.
  if (children.empty())
    if (auto v = configuration.Get(kKey)) {
      std::string_view rest = *v;
      // "a,b" gives two entries, and "a," only one, because nothing is left after the comma. A
      // leading or doubled comma gives an empty entry, which goes to the parser like the others.
      // All carry the list's own key, so a refusal names it.
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        children.emplace_back(std::string(kKey), std::string(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  std::vector<std::string> entries;
  for (const auto& [key, value] : children) {
    std::string bad;
    // Parsed one at a time, so that the message can name the very key and value at fault.
    const auto one = std::span(&value, 1);
    if (!TrustedProxies::Parse(one, bad))
      throw FormatException(
          "\"" + key + "\" is \"" + value + "\" in " +
          configuration.OriginOf(key).value_or("the configuration") +
          "; use IP addresses and CIDR ranges (\"10.0.0.1\", \"10.0.0.0/8\", \"fd00::/8\")");
    entries.push_back(value);
  }
  std::string bad;
  // Relies on entries that parsed one by one also parsing together, as the result is dereferenced
  // unchecked. Without entries the limit keeps its default.
  if (!entries.empty())
    limits.trusted_proxies = std::make_shared<const TrustedProxies>(*TrustedProxies::Parse(entries, bad));
}

}  // namespace

WebOptions::WebOptions(std::filesystem::path content_root)
    : ContentRoot(content_root.empty() ? server::ProgramDirectory() : std::move(content_root)) {
  // Reads the member, as the parameter may have been moved from by now.
  ConnectionString = DefaultConnectionString(ContentRoot);
}

// A content root of "/srv/relay" gives "Data Source=/srv/relay/data/web.db;Foreign Keys=True".
std::string WebOptions::DefaultConnectionString(const std::filesystem::path& content_root) {
  return "Data Source=" + (content_root / "data" / "web.db").string() + ";Foreign Keys=True";
}

CorsPolicy WebOptions::ConfigureCors() const {
  CorsPolicy policy;
  // Only a lone "*" means any origin, and it returns before credentials are allowed, since CORS
  // does not let a wildcard origin go with credentials. Beside other entries "*" is just one more
  // item in the list.
  if (CorsOrigins.size() == 1 && CorsOrigins.front() == "*") {
    policy.any_origin = true;
    return policy;
  }
  policy.origins = CorsOrigins;
  policy.allow_credentials = true;
  return policy;
}

WebOptions WebOptions::Bind(const host::Configuration& configuration, std::filesystem::path content_root) {
  WebOptions options(std::move(content_root));
  auto section = configuration.GetSection("Web");
  if (auto enabled = host::binder::GetBool(section, "Enabled")) options.Enabled = *enabled;
  // A key that is present without a value counts as set: the address becomes empty instead of
  // keeping its default. The connection string below follows the same rule.
  if (auto v = configuration.Get("Web:ListenAddress"); v || configuration.Data().count("Web:ListenAddress"))
    options.ListenAddress = v.value_or("");
  if (options.Enabled) {
    // Checked here, with the configuration at hand, so that the refusal
    // names the key and where its value comes from.
    try {
      // Only the address is being tested, so the port is 0 and the result is dropped; the hosted
      // service resolves it again with the real port.
      ResolveListenEndpoints(options.ListenAddress, 0);
    } catch (const FormatException&) {
      throw FormatException("\"Web:ListenAddress\" is \"" + options.ListenAddress + "\" in " +
                            configuration.OriginOf("Web:ListenAddress").value_or("the configuration") +
                            "; use \"*\" (every address), \"localhost\" or one IP address");
    }
  }
  if (auto v = configuration.Get("Web:ConnectionString");
      v || configuration.Data().count("Web:ConnectionString"))
    options.ConnectionString = v.value_or("");

  // "CorsOrigins": child keys appended in key order; an empty value empties the list.
  if (auto children = Children(configuration, "Web:CorsOrigins"); !children.empty()) {
    for (auto& [k, v] : children) options.CorsOrigins.push_back(std::move(v));
  } else if (configuration.Data().count("Web:CorsOrigins")) {
    auto v = configuration.Get("Web:CorsOrigins");
    if (!v || v->empty()) options.CorsOrigins.clear();
  }
  BindTrustedProxies(configuration, options.Limits);

  auto limits = configuration.GetSection("Web:Limits");
  BindLimit(limits, "HeaderTimeoutSeconds", options.Limits.header_timeout);
  BindLimit(limits, "KeepAliveTimeoutSeconds", options.Limits.keep_alive_timeout);
  BindLimit(limits, "BodyTimeoutSeconds", options.Limits.body_timeout);
  BindLimit(limits, "PressureHeaderTimeoutSeconds", options.Limits.pressure_header_timeout);
  BindLimit(limits, "PressureKeepAliveTimeoutSeconds", options.Limits.pressure_keep_alive_timeout);
  BindLimit(limits, "MinRateGraceSeconds", options.Limits.min_rate_grace);
  // Raised to 0 before the cast, here and below: -1 cast directly would become
  // 18446744073709551615.
  if (auto v = host::binder::GetInt32(limits, "MinRequestHeadBytesPerSecond"))
    options.Limits.min_request_head_rate = static_cast<std::uint64_t>(std::max(0, *v));
  if (auto v = host::binder::GetInt32(limits, "MinRequestBodyBytesPerSecond"))
    options.Limits.min_request_body_rate = static_cast<std::uint64_t>(std::max(0, *v));
  if (auto v = host::binder::GetInt32(limits, "MinResponseBytesPerSecond"))
    options.Limits.min_response_rate = static_cast<std::uint64_t>(std::max(0, *v));
  // At least one connection. The hosted service may lower the figure further to fit the open-file
  // limit.
  if (auto v = host::binder::GetInt32(limits, "MaxConnections"))
    options.Limits.max_connections = std::max(1, *v);
  if (auto v = host::binder::GetInt32(limits, "MaxConnectionsPerAddress"))
    options.Limits.max_connections_per_address = std::max(1, *v);
  if (auto v = host::binder::GetInt32(limits, "MaxRequestBodyBytes"))
    options.Limits.max_request_body = static_cast<std::uint64_t>(std::max(0, *v));
  if (auto v = host::binder::GetInt32(limits, "MaxRequestHeaderBytes"))
    options.Limits.max_request_header = static_cast<std::size_t>(std::max(1024, *v));
  if (auto v = host::binder::GetInt32(limits, "MaxJsonBodyBytes"))
    options.MaxJsonBodyBytes = static_cast<std::uint64_t>(std::max(0, *v));
  if (auto v = host::binder::GetInt32(limits, "BodyMemoryBudgetBytes"))
    options.Limits.body_memory_budget = static_cast<std::uint64_t>(std::max(0, *v));
  if (auto v = GetBytes(limits, "UploadDiskBudgetBytes")) options.Limits.upload_disk_budget = *v;
  // Shares of it in percent, 1 to 100.
  auto& shares = options.Limits.body_budget_shares;
  // Each name is paired with a pointer to its share, so one clamp serves all four: 0 becomes 1 and
  // 250 becomes 100.
  for (auto [name, share] : {std::pair{"BodyBudgetPercentPerAddress", &shares.per_address},
                             std::pair{"BodyBudgetPercentPerConnection", &shares.per_connection},
                             std::pair{"BodyBudgetPercentPerAccount", &shares.per_account},
                             std::pair{"BodyBudgetPercentForAnonymous", &shares.anonymous}})
    if (auto v = host::binder::GetInt32(limits, name)) *share = static_cast<unsigned>(std::clamp(*v, 1, 100));
  // May be 0, but stops at 99 so that the part kept for forms never takes the whole budget.
  if (auto v = host::binder::GetInt32(limits, "BodyBudgetPercentKeptForForms"))
    shares.kept_for_forms = static_cast<unsigned>(std::clamp(*v, 0, 99));
  if (auto v = host::binder::GetInt32(limits, "Threads")) options.Limits.threads = std::max(0, *v);
  if (auto v = host::binder::GetInt32(limits, "RateLimitPartitions"))
    options.RateLimitPartitions = static_cast<std::size_t>(std::max(1, *v));
  return options;
}

}  // namespace halvern::relay::web
