/*
 * Sends the icon as one POST through detail::Transfer, whose exceptions pass straight to the
 * caller; the status is handed back unjudged.
 */
#include "halvern/masterapi/ServerIconApi.hpp"

#include "CurlTransfer.hpp"

namespace halvern::relay::server::masterapi::api {

// Parses settings_.base_address, not the parameter, which has been moved from by then; this relies
// on settings_ being declared before endpoint_.
ServerIconApi::ServerIconApi(client::MasterApiClientSettings settings)
    : settings_(std::move(settings)), endpoint_(client::ParseBaseAddress(settings_.base_address)) {}

IconUploadAnswer ServerIconApi::UploadServerIcon(std::span<const std::uint8_t> image,
                                                 std::string_view content_type, std::stop_token stop) {
  detail::HttpCall call;
  call.url = client::RequestUri(endpoint_, kPath);
  call.body.assign(reinterpret_cast<const char*>(image.data()), image.size());
  call.headers.emplace_back("Content-Type", std::string(content_type));
  for (const auto& header : settings_.headers) call.headers.push_back(header);
  call.timeout = settings_.timeout;
  call.ca_file = settings_.ca_file;
  call.max_answer_bytes = settings_.max_answer_bytes;
  detail::HttpAnswer answer = detail::Transfer(call, stop);
  return IconUploadAnswer{answer.status, std::move(answer.body)};
}

}  // namespace halvern::relay::server::masterapi::api
