#include "halvern/masterapi/TelemetryApi.hpp"

#include <array>

#include "CurlTransfer.hpp"
#include "halvern/masterapi/ClientUtils.hpp"
#include "halvern/masterapi/HttpStatus.hpp"
#include "halvern/masterapi/MasterApiJson.hpp"

namespace halvern::relay::server::masterapi::api {

namespace {

constexpr std::string_view kCategory = "Halvern.Relay.Server.MasterApi.Api.TelemetryApi";
constexpr std::string_view kResponseCategory =
    "Halvern.Relay.Server.MasterApi.Api.TelemetryApi.UploadTelemetryEventsApiResponse";

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The body as text: the charset of the content type when it is Latin-1,
// otherwise UTF-8 with a byte-order mark dropped.
std::string DecodeBody(std::string body, const HeaderList& content_headers) {
  std::string charset;
  for (const auto& [name, value] : content_headers) {
    if (LowerAscii(name) != "content-type") continue;
    const std::string v = LowerAscii(value);
    const auto at = v.find("charset=");
    if (at == std::string::npos) continue;
    charset = v.substr(at + 8);
    if (const auto end = charset.find_first_of("; "); end != std::string::npos) charset.resize(end);
    if (charset.size() >= 2 && charset.front() == '"') charset = charset.substr(1, charset.size() - 2);
  }
  if (charset == "iso-8859-1" || charset == "latin1") {
    std::string out;
    for (unsigned char c : body) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
  return body;
}

template <class R>
bool TryRead(const UploadTelemetryEventsApiResponse& answer, int status, R& out) {
  if (answer.StatusCode != status) return false;
  try {
    auto record = json::DeserializeNullable<R>(answer.RawContent, client::MasterApiJsonOptions());
    if (!record) return false;
    out = std::move(*record);
    return true;
  } catch (const std::exception& e) {
    logging::GetLogger(kResponseCategory)
        .Error(e, "An error occurred while deserializing the {code} response.",
               logging::LogScalar{client::StatusCodeName(status)});
    return false;
  }
}

}  // namespace

bool UploadTelemetryEventsApiResponse::TryOk(model::UploadTelemetryEventsResponse& response) const {
  return TryRead(*this, 200, response);
}

bool UploadTelemetryEventsApiResponse::TryForbidden(model::BannedHeartbeatResponse& response) const {
  return TryRead(*this, 403, response);
}

TelemetryApi::TelemetryApi(client::MasterApiClientSettings settings, TelemetryApiEvents* events)
    : settings_(std::move(settings)),
      endpoint_(client::ParseBaseAddress(settings_.base_address)),
      events_(events),
      logger_(logging::GetLogger(kCategory)) {
  if (endpoint_.scheme == "http" && !endpoint_.loopback)
    logging::GetLogger("Halvern.Relay.Server.MasterServerConnection")
        .Warning(
            "The master server address {Address} uses plain HTTP to another machine: telemetry and the "
            "server's "
            "credentials travel unencrypted.",
            endpoint_.Origin());
}

UploadTelemetryEventsApiResponse TelemetryApi::UploadTelemetryEvents(
    const model::UploadTelemetryEventsRequest& request, std::stop_token stop) {
  std::string uri;
  try {
    uri = client::RequestUri(endpoint_, kPath);
    detail::HttpCall call;
    call.url = uri;
    call.body = json::Serialize(request, client::MasterApiJsonOptions());
    // Made per upload, not static: a process that exits while the reporter
    // still sends (its "server_stopped" among them) destroys statics first.
    const std::array<std::string, 1> content_types = {"application/json"};
    const std::array<std::string, 2> accepts = {"application/json", "application/problem+json"};
    if (const auto content_type = client::SelectHeaderContentType(content_types))
      call.headers.emplace_back("Content-Type", *content_type);
    for (const auto& accept : client::SelectHeaderAcceptArray(accepts))
      call.headers.emplace_back("Accept", accept);
    for (const auto& header : settings_.headers) call.headers.push_back(header);
    call.timeout = settings_.timeout;
    call.ca_file = settings_.ca_file;
    call.max_answer_bytes = settings_.max_answer_bytes;

    const json::DateTimeOffset requested_at = json::UtcNow();
    detail::HttpAnswer answer = detail::Transfer(call, stop);

    UploadTelemetryEventsApiResponse response;
    response.DownloadedAt = json::UtcNow();
    response.StatusCode = answer.status;
    for (auto& header : answer.headers) {
      if (LowerAscii(header.first).starts_with("content-"))
        response.ContentHeaders.push_back(std::move(header));
      else
        response.Headers.push_back(std::move(header));
    }
    response.IsSuccessStatusCode = answer.status >= 200 && answer.status <= 299;
    response.ReasonPhrase =
        answer.reason.empty() ? std::string(client::StandardReasonPhrase(answer.status)) : answer.reason;
    response.RawContent = DecodeBody(std::move(answer.body), response.ContentHeaders);
    response.Path = std::string(kPath);
    response.RequestUri = uri;
    response.RequestedAt = requested_at;

    const double seconds = static_cast<double>(response.DownloadedAt.utc_ticks - requested_at.utc_ticks) /
                           static_cast<double>(json::kTicksPerSecond);
    logger_.Information("{0,-9} | {1} | {2}", seconds,
                        logging::LogScalar{client::StatusCodeName(response.StatusCode)}, response.Path);
    if (events_) events_->OnUploadTelemetryEvents(response);
    return response;
  } catch (const std::exception& e) {
    logger_.Error(e, "An error occurred while sending the request to the server.");
    if (events_) events_->OnErrorUploadTelemetryEvents(e);
    throw;
  }
}

}  // namespace halvern::relay::server::masterapi::api
