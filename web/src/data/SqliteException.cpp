#include "halvern/web/data/SqliteException.hpp"

namespace halvern::relay::web {

SqliteException::SqliteException(int extended_code, const std::string& library_message)
    : halvern::Exception("SQLite Error " + std::to_string(extended_code & 0xff) + ": '" + library_message +
                         "'."),
      extended_code_(extended_code) {}

}  // namespace halvern::relay::web
