#pragma once
// The upload of the server icon: POST of the image bytes, with the content
// type of their format, to "/api/serverlist/icon" under the master server's
// base address, with the same headers, trust anchors and body cap as the
// telemetry client and a time-out of its own (30 s in the relay). Blocks its
// thread; a stop request aborts the transfer at once. Every HTTP status
// completes the call; failures to send or receive throw as TelemetryApi's do.
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "halvern/masterapi/MasterApiClientSettings.hpp"

namespace halvern::relay::server::masterapi::api {

struct IconUploadAnswer {
  int StatusCode = 0;
  std::string RawContent;
  bool IsSuccessStatusCode() const noexcept { return StatusCode >= 200 && StatusCode <= 299; }
};

class IServerIconApi {
 public:
  virtual ~IServerIconApi() = default;
  virtual IconUploadAnswer UploadServerIcon(std::span<const std::uint8_t> image,
                                            std::string_view content_type, std::stop_token stop) = 0;
};

class ServerIconApi final : public IServerIconApi {
 public:
  static constexpr std::string_view kPath = "/api/serverlist/icon";

  explicit ServerIconApi(client::MasterApiClientSettings settings);
  IconUploadAnswer UploadServerIcon(std::span<const std::uint8_t> image, std::string_view content_type,
                                    std::stop_token stop) override;

 private:
  client::MasterApiClientSettings settings_;
  client::MasterEndpoint endpoint_;
};

}  // namespace halvern::relay::server::masterapi::api
