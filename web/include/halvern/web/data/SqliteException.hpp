#pragma once
// An error reported by SQLite: the primary and extended result codes and the
// library's message. Repositories never catch it; it reaches the caller as is.
// A lock that another connection held past the busy time-out (or that the
// wait gate did not let this call wait for) is `DatabaseBusyException`,
// which the web pipeline answers 503 with its Retry-After, and whose holder
// says whose the lock was when the wait gave up.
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

// Who held the lock a busy statement gave up on: the server's own (a web
// request's connection of the pool's wait gate, writing or waiting for the
// writers' turn, or another connection of the gate, e.g. one rebuilding the
// write-ahead index), or someone the server cannot name (another program, or
// a connection outside the gate), told apart by the locks the gate's
// connections hold (DatabaseOwnLocks).
enum class DatabaseLockHolder { Unknown, OwnRequests };

class DatabaseBusyException : public SqliteException {
 public:
  DatabaseBusyException(int extended_code, const std::string& library_message, int retry_after_seconds,
                        DatabaseLockHolder holder = DatabaseLockHolder::Unknown)
      : SqliteException(extended_code, library_message),
        retry_after_seconds_(retry_after_seconds),
        holder_(holder) {}
  int RetryAfterSeconds() const noexcept { return retry_after_seconds_; }
  DatabaseLockHolder Holder() const noexcept { return holder_; }

 private:
  int retry_after_seconds_;
  DatabaseLockHolder holder_;
};

// Throws the exception for an error SQLite reported: DatabaseBusyException
// for SQLITE_BUSY (with that Retry-After and holder), SqliteException otherwise.
[[noreturn]] void ThrowSqliteError(int extended_code, const std::string& library_message,
                                   int retry_after_seconds = 1,
                                   DatabaseLockHolder holder = DatabaseLockHolder::Unknown);

}  // namespace halvern::relay::web
