/*
 * Formats SQLite errors as exceptions and gives a busy database its own type, so callers can catch
 * it apart.
 */
#include "halvern/web/data/SqliteException.hpp"

namespace halvern::relay::web {

SqliteException::SqliteException(int extended_code, const std::string& library_message)
    : halvern::Exception("SQLite Error " + std::to_string(extended_code & 0xff) + ": '" + library_message +
                         "'."),
      extended_code_(extended_code) {}

void ThrowSqliteError(int extended_code, const std::string& library_message, int retry_after_seconds,
                      DatabaseLockHolder holder) {
  constexpr int kBusy = 5;  // SQLITE_BUSY
  // The low byte is the primary code: 517 is 2 * 256 + 5, so this extended code counts as busy
  // too.
  if ((extended_code & 0xff) == kBusy)
    throw DatabaseBusyException(extended_code, library_message, retry_after_seconds, holder);
  throw SqliteException(extended_code, library_message);
}

}  // namespace halvern::relay::web
