#include "halvern/app/ShippedModules.hpp"

#include <algorithm>

#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/mods/ModComponentServices.hpp"
#include "halvern/server/logging/RelayLogging.hpp"
#include "halvern/web/host/WebConfigurationExtensions.hpp"

namespace halvern::relay::app {

namespace {
using server::ConfigureModule;
using server::host::Configuration;
namespace host = server::host;
using server::host::ServiceCollection;

// What the save options of the game module read.
std::vector<std::string> GameKeys() {
  return {"Save:RootPath",
          "Save:Format",
          "Save:Compression",
          "Save:AutosaveInterval",
          "Save:ShutdownDrainTimeout",
          "Save:ShutdownFlushTimeout",
          "Save:SegmentBackups"};
}

// What the web options and the web features read.
std::vector<std::string> WebKeys() {
  return {"Web:Enabled",
          "Web:ListenAddress",
          "Web:ConnectionString",
          "Web:CorsOrigins:*",
          "Web:TrustedProxies",
          "Web:TrustedProxies:*",
          "Web:PublicUrl",
          "Web:SetupPinFailureLimit",
          "Web:Limits:HeaderTimeoutSeconds",
          "Web:Limits:KeepAliveTimeoutSeconds",
          "Web:Limits:BodyTimeoutSeconds",
          "Web:Limits:PressureHeaderTimeoutSeconds",
          "Web:Limits:PressureKeepAliveTimeoutSeconds",
          "Web:Limits:MinRequestHeadBytesPerSecond",
          "Web:Limits:MinRequestBodyBytesPerSecond",
          "Web:Limits:MinResponseBytesPerSecond",
          "Web:Limits:MinRateGraceSeconds",
          "Web:Limits:MaxConnections",
          "Web:Limits:MaxConnectionsPerAddress",
          "Web:Limits:RateLimitPartitions",
          "Web:Limits:MaxRequestBodyBytes",
          "Web:Limits:MaxRequestHeaderBytes",
          "Web:Limits:Threads",
          "Web:Limits:MaxSaveUploadBytes",
          "Web:Limits:MaxJsonBodyBytes",
          "Web:Limits:BodyMemoryBudgetBytes",
          "Web:Limits:UploadDiskBudgetBytes",
          "Web:Limits:BodyBudgetPercentPerAddress",
          "Web:Limits:BodyBudgetPercentPerConnection",
          "Web:Limits:BodyBudgetPercentPerAccount",
          "Web:Limits:BodyBudgetPercentForAnonymous",
          "Web:Limits:BodyBudgetPercentKeptForForms",
          "Web:Limits:DatabaseBusyTimeoutMilliseconds"};
}

// What the web binders accept: no count below 0, the body budget's shares
// from 1 to 100 percent (the part kept for the forms 0 to 99); the time-outs and the connection and partition
// caps read a 0 as 1, the header limit anything below 1,024 as 1,024
// (WebOptions::Bind).
std::vector<host::IntegerSetting> WebIntegers() {
  return {{"Web:SetupPinFailureLimit", 0},
          {"Web:Limits:HeaderTimeoutSeconds", 0, std::nullopt, 1},
          {"Web:Limits:KeepAliveTimeoutSeconds", 0, std::nullopt, 1},
          {"Web:Limits:BodyTimeoutSeconds", 0, std::nullopt, 1},
          {"Web:Limits:PressureHeaderTimeoutSeconds", 0, std::nullopt, 1},
          {"Web:Limits:PressureKeepAliveTimeoutSeconds", 0, std::nullopt, 1},
          {"Web:Limits:MinRequestHeadBytesPerSecond", 0},
          {"Web:Limits:MinRequestBodyBytesPerSecond", 0},
          {"Web:Limits:MinResponseBytesPerSecond", 0},
          {"Web:Limits:MinRateGraceSeconds", 0, std::nullopt, 1},
          {"Web:Limits:MaxConnections", 0, std::nullopt, 1},
          {"Web:Limits:MaxConnectionsPerAddress", 0, std::nullopt, 1},
          {"Web:Limits:RateLimitPartitions", 0, std::nullopt, 1},
          {"Web:Limits:MaxRequestBodyBytes", 0},
          {"Web:Limits:MaxRequestHeaderBytes", 0, std::nullopt, 1024},
          {"Web:Limits:Threads", 0},
          {"Web:Limits:MaxSaveUploadBytes", 0},
          {"Web:Limits:MaxJsonBodyBytes", 0},
          {"Web:Limits:BodyMemoryBudgetBytes", 0},
          {"Web:Limits:BodyBudgetPercentPerAddress", 1, 100},
          {"Web:Limits:BodyBudgetPercentPerConnection", 1, 100},
          {"Web:Limits:BodyBudgetPercentPerAccount", 1, 100},
          {"Web:Limits:BodyBudgetPercentForAnonymous", 1, 100},
          {"Web:Limits:BodyBudgetPercentKeptForForms", 0, 99},
          {"Web:Limits:DatabaseBusyTimeoutMilliseconds", 0}};
}
}  // namespace

server::ProgramModules ShippedModules() {
  return {
      {"game", &server::vantor::VantorConfigurationExtensions::ConfigureVantor, GameKeys(), {}},
      {"mods",
       [](ServiceCollection& services, std::shared_ptr<const Configuration>) {
         server::mods::ConfigureServersideMods(services, server::ProgramDirectory());
       },
       {},
       {}},
      {"web",
       [](ServiceCollection& services, std::shared_ptr<const Configuration> configuration) {
         web::WebConfigurationExtensions::ConfigureWeb(services, *configuration);
       },
       WebKeys(), WebIntegers()},
  };
}

server::ProgramModules ShippedModulesOnly(std::initializer_list<std::string_view> names) {
  auto modules = ShippedModules();
  for (auto& module : modules)
    if (std::find(names.begin(), names.end(), module.name) == names.end()) module.configure = {};
  return modules;
}

}  // namespace halvern::relay::app
