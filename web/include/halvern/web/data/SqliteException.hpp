#pragma once
// An error reported by SQLite: the primary and extended result codes and the
// library's message. Repositories never catch it; it reaches the caller as is.
#include <string>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::web {

class SqliteException : public halvern::Exception {
 public:
  // "SQLite Error 19: 'UNIQUE constraint failed: Users.SubjectId'."
  SqliteException(int extended_code, const std::string& library_message);
  int ErrorCode() const noexcept { return extended_code_ & 0xff; }
  int ExtendedErrorCode() const noexcept { return extended_code_; }

 private:
  int extended_code_;
};

}  // namespace halvern::relay::web
