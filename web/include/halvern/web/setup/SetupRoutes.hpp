#pragma once
// The two rows of the "/api/setup" group: GET /status and POST /verify-pin
// (rate-limited by "verify-pin"), bound to SetupEndpoints, and the JSON forms
// of their records. Mapped once at start; request threads afterwards.
#include <optional>
#include <string>
#include <string_view>

#include "halvern/web/json/WebJson.hpp"
#include "halvern/web/routing/RouteTable.hpp"
#include "halvern/web/setup/SetupEndpoints.hpp"

namespace halvern::relay::web {

struct SetupRoutes {
  static void MapSetupEndpoints(RouteGroupBuilder& group);
};

// Written {"initialized":...} (endpoint) or {"Initialized":...} (contract).
template <>
struct WebJsonContract<SetupStatusResponse> {
  static constexpr std::string_view Name = "SetupStatusResponse";
  static void WriteEndpoint(std::string& out, const SetupStatusResponse& value);
  static void WriteContract(std::string& out, const SetupStatusResponse& value);
  static bool Read(std::string_view text, std::optional<SetupStatusResponse>& out, std::string& error);
};

// Read from an object whose "Pin" (any letter case) is a string or null;
// other members are ignored; a number is an error.
template <>
struct WebJsonContract<VerifyPinRequest> {
  static constexpr std::string_view Name = "VerifyPinRequest";
  static void WriteEndpoint(std::string& out, const VerifyPinRequest& value);
  static void WriteContract(std::string& out, const VerifyPinRequest& value);
  static bool Read(std::string_view text, std::optional<VerifyPinRequest>& out, std::string& error);
};

}  // namespace halvern::relay::web
