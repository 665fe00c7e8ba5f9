#pragma once
// The error kind of malformed or mistyped JSON: the reader and the record
// engine raise it; callers at a boundary (a request binding, a file reader)
// turn it into their own answer. Plain value type; no threads involved.
#include <string>

#include "halvern/native/Errors.hpp"

namespace halvern::json {

class JsonException : public Exception {
 public:
  explicit JsonException(const std::string& message = "The JSON value could not be converted.")
      : Exception(message) {}
};

}  // namespace halvern::json
