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

// Answers kept on the connection's statement, for a text whose parameters
// are the same on every call: while no write has ended in the process since
// the answer was read, it is the database's answer. Asked where the
// connection's view may be older or hold writes not yet counted (inside a
// transaction other than a fresh read scope) they always go to the database.
template <class T, class Read>
T UntilWrite(IUnitOfWork& uow, std::string_view text, std::initializer_list<DbParam> params, Read&& read) {
  auto& connection = uow.Connection();
  const auto generation = connection.CurrentViewGeneration();  // before the read, so a write during it counts
  auto stmt = connection.PrepareKept(text);
  if (generation)
    if (const T* kept = stmt->template Memo<T>(*generation)) return *kept;
  connection.BeginPendingReadScope();
  for (const auto& p : params) stmt->Bind(p.Name, p.Value);
  T value = read(*stmt);
  if (generation) stmt->SetMemo(*generation, value);
  return value;
}

// Scalar, kept until a write as above.
inline std::int64_t ScalarUntilWrite(IUnitOfWork& uow, std::string_view text,
                                     std::initializer_list<DbParam> params) {
  return UntilWrite<std::int64_t>(uow, text, params, [](SqliteStatement& stmt) -> std::int64_t {
    if (!stmt.Step()) return 0;
    const auto value = stmt.GetInt64(0);
    while (stmt.Step()) {
    }
    return value;
  });
}

// Every row read into T by add(T&, const Row&), kept until a write as above.
template <class T, class Add>
T QueryUntilWrite(IUnitOfWork& uow, std::string_view text, std::initializer_list<DbParam> params, Add&& add) {
  return UntilWrite<T>(uow, text, params, [&](SqliteStatement& stmt) {
    T all{};
    while (stmt.Step()) add(all, Row(stmt));
    return all;
  });
}

// Runs the statement to its end; the number of rows it changed.
inline std::int64_t Execute(IUnitOfWork& uow, std::string_view text, std::initializer_list<DbParam> params) {
  auto stmt = Prepare(uow, text, params);
  while (stmt->Step()) {
  }
  return uow.Connection().Changes();
}

}  // namespace halvern::relay::web::sql
