#pragma once
// The typed client of the master API's telemetry operation. One call owns its
// request and answer; a TelemetryApi holds only read-only settings, so calls
// may run on several threads at once. A call blocks its thread until the whole
// answer (body included, up to the cap) is in, the time-out passes, or the
// stop token is triggered, which aborts the transfer at once.
// Every HTTP status completes the call; only failures to build, send or receive
// are errors: HttpRequestException (connection, TLS, a body over the cap),
// TimeoutException, OperationCanceledException (stop). Log lines go to the
// category "Halvern.Relay.Server.MasterApi.Api.TelemetryApi".
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "halvern/json/JsonDateTime.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/masterapi/MasterApiClientSettings.hpp"
#include "halvern/masterapi/MasterApiRecords.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/Event.hpp"

namespace halvern::relay::server::masterapi::api {

class HttpRequestException : public Exception {
 public:
  using Exception::Exception;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The answer of one upload; never changes after it is built.
class UploadTelemetryEventsApiResponse {
 public:
  int StatusCode = 0;
  bool IsSuccessStatusCode = false;
  std::string ReasonPhrase;
  HeaderList Headers;         // the answer's headers
  HeaderList ContentHeaders;  // its body's headers (Content-*)
  std::string RawContent;     // the body as text
  std::string Path;           // "/api/telemetry/events"
  std::string RequestUri;     // the absolute address the request went to
  json::DateTimeOffset RequestedAt;
  json::DateTimeOffset DownloadedAt;

  // The 200 answer's record; false (with an Error line when the body does
  // not read) otherwise.
  bool TryOk(model::UploadTelemetryEventsResponse& response) const;
  // The 403 answer's record, likewise.
  bool TryForbidden(model::BannedHeartbeatResponse& response) const;
};

// Told of every completed and every failed call (nothing in the relay subscribes).
struct TelemetryApiEvents {
  Event<const UploadTelemetryEventsApiResponse&> OnUploadTelemetryEvents;
  Event<const std::exception&> OnErrorUploadTelemetryEvents;
};

class ITelemetryApi {
 public:
  virtual ~ITelemetryApi() = default;
  virtual UploadTelemetryEventsApiResponse UploadTelemetryEvents(
      const model::UploadTelemetryEventsRequest& request, std::stop_token stop) = 0;
};

class TelemetryApi final : public ITelemetryApi {
 public:
  static constexpr std::string_view kPath = "/api/telemetry/events";

  // Parses the base address (errors as ParseBaseAddress gives them) and warns
  // once when it is plain http to another machine.
  explicit TelemetryApi(client::MasterApiClientSettings settings, TelemetryApiEvents* events = nullptr);

  UploadTelemetryEventsApiResponse UploadTelemetryEvents(const model::UploadTelemetryEventsRequest& request,
                                                         std::stop_token stop) override;

  const client::MasterEndpoint& Endpoint() const noexcept { return endpoint_; }

 private:
  client::MasterApiClientSettings settings_;
  client::MasterEndpoint endpoint_;
  TelemetryApiEvents* events_;
  logging::Logger logger_;
};

}  // namespace halvern::relay::server::masterapi::api
