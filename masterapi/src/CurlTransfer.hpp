#pragma once
// One HTTP exchange over libcurl: the whole answer, body capped, no
// redirects, http and https only, certificates always verified. Blocks the
// calling thread; a stop request wakes the transfer and aborts it at once.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace halvern::relay::server::masterapi::api::detail {

struct HttpCall {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10'000};
  std::string ca_file;
  std::size_t max_answer_bytes = 1 << 20;
};

struct HttpAnswer {
  int status = 0;
  std::string reason;  // as the status line gave it (may be empty)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Errors: TimeoutException, OperationCanceledException, HttpRequestException.
HttpAnswer Transfer(const HttpCall& call, std::stop_token stop);

}  // namespace halvern::relay::server::masterapi::api::detail
