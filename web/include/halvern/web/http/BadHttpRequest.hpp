#pragma once
// A refusal of the request as a whole, answered with its status and no body.
// Thrown by handlers (the binder's throw mode among them) and caught by both
// connections, which answer it as a refusal. Any thread; holds no lock.
#include <string>
#include <utility>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::web {

class BadHttpRequestException : public Exception {
 public:
  BadHttpRequestException(std::string message, int status) : Exception(std::move(message)), status_(status) {}
  int StatusCode() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace halvern::relay::web
