#pragma once
// The settings of the web part, bound once from the "Web" section (config.json,
// RELAY_Web__* variables, the command line) onto the defaults, plus the
// safe-form limits of the HTTP server ("Web:Limits:*") and the content root
// under which every web file is found. Immutable after binding.
#include <filesystem>
#include <string>
#include <vector>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/pipeline/Cors.hpp"
#include "halvern/web/pipeline/RateLimiter.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

namespace halvern::relay::web {

struct WebOptions {
  bool Enabled = true;
  std::string ListenAddress = "*";
  std::string ConnectionString;  // "Data Source=<root>/data/web.db;Foreign Keys=True"
  std::vector<std::string> CorsOrigins;
  ServerLimits Limits;
  // The body limit of the routes without one of their own ("Web:Limits:MaxJsonBodyBytes").
  std::uint64_t MaxJsonBodyBytes = WebApplicationOptions::kDefaultBodyLimit;
  // Windows kept per rate-limit policy ("Web:Limits:RateLimitPartitions").
  std::size_t RateLimitPartitions = FixedWindowRateLimiter::kDefaultMaxPartitions;
  // The folder that holds wwwroot/, data/, mods/ and the saves: the
  // program's own folder unless a test points it elsewhere.
  std::filesystem::path ContentRoot;

  explicit WebOptions(std::filesystem::path content_root = {});
  bool HasCors() const noexcept { return !CorsOrigins.empty(); }
  CorsPolicy ConfigureCors() const;

  // Binds the section "Web" onto the defaults. An unreadable "Enabled" (or
  // limit) fails with InvalidOperationException naming the value, the key's
  // path and the type.
  static WebOptions Bind(const server::host::Configuration& configuration,
                         std::filesystem::path content_root = {});
  static std::string DefaultConnectionString(const std::filesystem::path& content_root);
};

}  // namespace halvern::relay::web
