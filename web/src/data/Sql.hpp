#pragma once
// How the repositories run their one statement per operation: a fixed text
// from the connection's cache, named parameters bound, columns read by name
// (ASCII case ignored; a column that is missing leaves the default).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/native/Errors.hpp"
#include "halvern/web/data/DbValue.hpp"
#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web::sql {

class Row {
 public:
  explicit Row(const SqliteStatement& stmt) : stmt_(stmt) {}

  std::int64_t Int64(std::string_view column, std::int64_t fallback = 0) const {
    const int i = stmt_.ColumnIndex(column);
    return i < 0 || stmt_.IsNull(i) ? fallback : stmt_.GetInt64(i);
  }
  std::int32_t Int32(std::string_view column) const { return static_cast<std::int32_t>(Int64(column)); }
  bool Bool(std::string_view column, bool fallback = false) const {
    return Int64(column, fallback ? 1 : 0) != 0;
  }
  std::string Text(std::string_view column) const {
    const int i = stmt_.ColumnIndex(column);
    return i < 0 ? std::string() : stmt_.GetText(i);
  }
  std::optional<std::string> OptionalText(std::string_view column) const {
    const int i = stmt_.ColumnIndex(column);
    if (i < 0 || stmt_.IsNull(i)) return std::nullopt;
    return stmt_.GetText(i);
  }
  UtcDateTime DateTime(std::string_view column) const {
    const int i = stmt_.ColumnIndex(column);
    if (i < 0 || stmt_.IsNull(i)) return UtcDateTime{};
    const auto text = stmt_.GetText(i);
    const auto value = ParseDbDateTime(text);
    if (!value)
      throw FormatException("The text '" + text + "' in column '" + std::string(column) +
                            "' is no date-time.");
    return *value;
  }

 private:
  const SqliteStatement& stmt_;
};

inline SqliteConnection::Lease Prepare(IUnitOfWork& uow, std::string_view text,
                                       std::initializer_list<DbParam> params) {
  auto stmt = uow.Connection().Prepare(text);
  for (const auto& p : params) stmt->Bind(p.Name, p.Value);
  return stmt;
}

// Calls on_row(const Row&) for every row in the statement's order.
template <class OnRow>
void Query(IUnitOfWork& uow, std::string_view text, std::initializer_list<DbParam> params, OnRow&& on_row) {
  auto stmt = Prepare(uow, text, params);
  while (stmt->Step()) on_row(Row(*stmt));
}

// The first row, or none.
template <class Map>
auto QuerySingle(IUnitOfWork& uow, std::string_view text, std::initializer_list<DbParam> params, Map&& map)
    -> std::optional<decltype(map(std::declval<const Row&>()))> {
  auto stmt = Prepare(uow, text, params);
  if (!stmt->Step()) return std::nullopt;
  return map(Row(*stmt));
}

// The first column of the first row as an integer (COUNT, EXISTS, RETURNING Id); 0 without a row.
inline std::int64_t Scalar(IUnitOfWork& uow, std::string_view text, std::initializer_list<DbParam> params) {
  auto stmt = Prepare(uow, text, params);
  if (!stmt->Step()) return 0;
  const auto value = stmt->GetInt64(0);
  while (stmt->Step()) {
  }
  return value;
}

// Scalar for a text whose parameters are the same on every call, answered
// from the connection's statement while no write has ended in the process
// since it was read. Inside a transaction it always asks the database: the
// transaction's own writes are not counted until it ends.
inline std::int64_t ScalarUntilWrite(IUnitOfWork& uow, std::string_view text,
                                     std::initializer_list<DbParam> params) {
  auto& connection = uow.Connection();
  if (connection.InTransaction()) return Scalar(uow, text, params);
  const auto generation =
      SqliteConnection::WriteGeneration();  // before the read, so a write during it counts
  auto stmt = connection.Prepare(text);
  if (auto kept = stmt->Memo(generation)) return *kept;
  for (const auto& p : params) stmt->Bind(p.Name, p.Value);
  std::int64_t value = 0;
  if (stmt->Step()) {
    value = stmt->GetInt64(0);
    while (stmt->Step()) {
    }
  }
  stmt->SetMemo(generation, value);
  return value;
}

// Runs the statement to its end; the number of rows it changed.
inline std::int64_t Execute(IUnitOfWork& uow, std::string_view text, std::initializer_list<DbParam> params) {
  auto stmt = Prepare(uow, text, params);
  while (stmt->Step()) {
  }
  return uow.Connection().Changes();
}

}  // namespace halvern::relay::web::sql
