/*
 * Builds a single-rooted exception tree on std::runtime_error, so a handler can catch one kind, a
 * family or the whole tree through the root. The text is composed once, during construction, and
 * handed down to runtime_error, where what() and Message() read it. Types that add fields keep
 * them beside that text, so catch by reference: a copy into a base type loses them.
 */
#pragma once
// The exception kinds every subsystem throws. Each carries its exact message
// text; argument errors also carry the parameter name separately.
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvern {

class Exception : public std::runtime_error {
 public:
  // Message() is a view into this object's text, so it must not outlive the exception.
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  // The message text as the system states it.
  std::string_view Message() const noexcept { return what(); }
};

#define HALVERN_DEFINE_EXCEPTION(Name, Base)                     \
  class Name : public Base {                                     \
   public:                                                       \
    explicit Name(const std::string& message) : Base(message) {} \
  };

// These kinds are siblings: a handler for InvalidOperationException does not catch
// NotSupportedException.
HALVERN_DEFINE_EXCEPTION(InvalidOperationException, Exception)
HALVERN_DEFINE_EXCEPTION(NotSupportedException, Exception)
HALVERN_DEFINE_EXCEPTION(NotImplementedException, Exception)
HALVERN_DEFINE_EXCEPTION(FormatException, Exception)
HALVERN_DEFINE_EXCEPTION(InvalidDataException, Exception)
HALVERN_DEFINE_EXCEPTION(TimeoutException, Exception)
HALVERN_DEFINE_EXCEPTION(KeyNotFoundException, Exception)
HALVERN_DEFINE_EXCEPTION(IndexOutOfRangeException, Exception)
HALVERN_DEFINE_EXCEPTION(OverflowException, Exception)
HALVERN_DEFINE_EXCEPTION(EndOfStreamException, Exception)
HALVERN_DEFINE_EXCEPTION(LockRecursionException, Exception)
HALVERN_DEFINE_EXCEPTION(OperationCanceledException, Exception)
HALVERN_DEFINE_EXCEPTION(IOException, Exception)

// Argument errors keep the bare message and the parameter name apart; what()
// gives the combined form "message (Parameter 'name')".
class ArgumentException : public Exception {
 public:
  // The base is initialized before the members, so Combine reads param_name before the move
  // empties it.
  explicit ArgumentException(const std::string& message, std::string param_name = {})
      : Exception(Combine(message, param_name)), bare_(message), param_(std::move(param_name)) {}
  const std::string& BareMessage() const noexcept { return bare_; }
  const std::string& ParamName() const noexcept { return param_; }

 private:
  static std::string Combine(const std::string& message, const std::string& param) {
    // Without a name there is no suffix; "Bad value" with "id" becomes "Bad value (Parameter
    // 'id')".
    if (param.empty()) return message;
    return message + " (Parameter '" + param + "')";
  }
  std::string bare_;
  std::string param_;
};

class ArgumentNullException : public ArgumentException {
 public:
  // The name comes first here, the reverse of ArgumentException: a lone "key" gives "Value is
  // null. (Parameter 'key')".
  explicit ArgumentNullException(std::string param_name, const std::string& message = "Value is null.")
      : ArgumentException(message, std::move(param_name)) {}
};

class ArgumentOutOfRangeException : public ArgumentException {
 public:
  // Also takes the name first; a lone string is never the message.
  explicit ArgumentOutOfRangeException(std::string param_name,
                                       const std::string& message = "Value out of range.")
      : ArgumentException(message, std::move(param_name)) {}
};

// Handlers for InvalidOperationException catch this too, so a more specific handler must come
// before them.
class ObjectDisposedException : public InvalidOperationException {
 public:
  explicit ObjectDisposedException(const std::string& object_name)
      : InvalidOperationException("'" + object_name + "' is disposed."), object_name_(object_name) {}
  const std::string& ObjectName() const noexcept { return object_name_; }

 private:
  std::string object_name_;
};

#undef HALVERN_DEFINE_EXCEPTION

}  // namespace halvern
