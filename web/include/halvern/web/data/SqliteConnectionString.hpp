#pragma once
// The keywords of a database connection string ("Data Source=web.db;Foreign
// Keys=True"): keys case-insensitive, ";" between pairs, values optionally in
// single or double quotes. Pure value type.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::relay::web {

enum class SqliteOpenMode { ReadWriteCreate, ReadWrite, ReadOnly, Memory };

struct SqliteConnectionString {
  std::string DataSource;  // file path, ":memory:" or empty (a private temporary database)
  SqliteOpenMode Mode = SqliteOpenMode::ReadWriteCreate;
  std::optional<bool> ForeignKeys;  // none: SQLite's own default (off)
  // How long a statement waits for a lock another connection holds.
  std::chrono::milliseconds BusyTimeout{30'000};

  // Throws ArgumentException for an unknown keyword or an unreadable value.
  static SqliteConnectionString Parse(std::string_view text);
};

}  // namespace halvern::relay::web
