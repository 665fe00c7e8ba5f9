#pragma once
// An error reported by SQLite: the primary and extended result codes and the
// library's message. Repositories never catch it; it reaches the caller as is.
// A lock that another connection held past the busy time-out (or that the
// wait gate did not let this call wait for) is `DatabaseBusyException`,
// which the web pipeline answers 503 with its Retry-After.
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

class DatabaseBusyException : public SqliteException {
 public:
  DatabaseBusyException(int extended_code, const std::string& library_message, int retry_after_seconds)
      : SqliteException(extended_code, library_message), retry_after_seconds_(retry_after_seconds) {}
  int RetryAfterSeconds() const noexcept { return retry_after_seconds_; }

 private:
  int retry_after_seconds_;
};

// Throws the exception for an error SQLite reported: DatabaseBusyException
// for SQLITE_BUSY (with that Retry-After), SqliteException otherwise.
[[noreturn]] void ThrowSqliteError(int extended_code, const std::string& library_message,
                                   int retry_after_seconds = 1);

}  // namespace halvern::relay::web
