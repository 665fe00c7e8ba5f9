#pragma once
// Error kinds of the store that the shared hierarchy does not have.
#include <exception>
#include <string>

#include "halvern/native/Errors.hpp"

namespace kelpie::engine::ecs {

// A handle whose entity is gone (deleted or a stale revision).
class NullReferenceException : public halvern::Exception {
 public:
  explicit NullReferenceException(const std::string& message) : halvern::Exception(message) {}
};

class InvalidCastException : public halvern::Exception {
 public:
  explicit InvalidCastException(const std::string& message) : halvern::Exception(message) {}
};

// A structural change asked for while a query walk is open.
class StructuralChangeException : public halvern::InvalidOperationException {
 public:
  explicit StructuralChangeException(const std::string& message)
      : halvern::InvalidOperationException(message) {}
};

class MissingComponentException : public halvern::Exception {
 public:
  explicit MissingComponentException(const std::string& message) : halvern::Exception(message) {}
};

class BatchAlreadyReturnedException : public halvern::InvalidOperationException {
 public:
  explicit BatchAlreadyReturnedException(const std::string& message)
      : halvern::InvalidOperationException(message) {}
};

// A per-type cache whose one-time initialisation failed; every later read
// throws it again with the same cause.
class TypeInitializationException : public halvern::Exception {
 public:
  TypeInitializationException(const std::string& type_name, std::exception_ptr inner)
      : halvern::Exception("The one-time set-up of " + type_name + " failed."), inner_(std::move(inner)) {}
  const std::exception_ptr& InnerException() const noexcept { return inner_; }
  // The message of the cause, or empty.
  std::string InnerMessage() const {
    try {
      if (inner_) std::rethrow_exception(inner_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

 private:
  std::exception_ptr inner_;
};

}  // namespace kelpie::engine::ecs
