#include "halvern/web/data/SqliteConnection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "halvern/native/Errors.hpp"
#include "halvern/web/data/DatabaseWaitGate.hpp"
#include "halvern/web/data/SqliteException.hpp"

namespace halvern::relay::web {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// SQLite's allocation statistics take one process-wide lock around every
// allocation; nothing here reads them. Must precede SQLite's initialization,
// so it runs before the first open (a refusal, after some other early user of
// the library, only leaves the statistics on).
void ConfigureLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

bool WriteTransactionOpen(sqlite3* db) { return sqlite3_txn_state(db, nullptr) == SQLITE_TXN_WRITE; }

int RetryAfterSeconds(std::chrono::milliseconds busy_timeout) {
  return static_cast<int>(std::max<std::int64_t>(1, (busy_timeout.count() + 999) / 1000));
}

// The handler's sleeps: short first, as most locks are.
void SleepStep(int count, std::chrono::steady_clock::duration left) {
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const auto step = std::chrono::milliseconds(kDelaysMs[std::min<std::size_t>(
      static_cast<std::size_t>(std::max(count, 0)), std::size(kDelaysMs) - 1)]);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
}

}  // namespace

void detail::SqliteBusyWait::WaitsOutside(bool outside) noexcept {
  if (waits_outside == outside) return;
  waits_outside = outside;
  gate->Writers().HolderWaitsOutside(outside);
}

bool detail::SqliteBusyWait::WaitForOwn(std::chrono::steady_clock::time_point now, int count) noexcept {
  // The line behind the turn's holder waits for the server's own lock as
  // for the turn itself.
  if (has_turn) WaitsOutside(false);
  if (!waits_own) {
    waits_own = true;
    own_since = waiting ? since : now;
  }
  const auto left = gate->BusyTimeout() - (now - own_since);
  if (left <= std::chrono::steady_clock::duration::zero()) {
    gave_up_on = DatabaseLockHolder::OwnRequests;
    return false;
  }
  SleepStep(count, left);
  return true;
}

void detail::SqliteBusyWait::End() noexcept {
  waits_own = false;
  if (waits_outside) WaitsOutside(false);
  if (!waiting) return;
  waiting = false;
  gate->Leave();
}

void detail::SqliteBusyWait::TakeTurn() {
  if (!gate || has_turn) return;
  const auto now = std::chrono::steady_clock::now();
  bool place = waiting;
  const auto outcome = gate->Writers().Take(now + gate->BusyTimeout(), *gate, place);
  if (place && !waiting) {
    // Taken in line: the wait for an outside lock goes on from when it joined.
    waiting = true;
    since = now;
  }
  if (outcome == DatabaseWriterQueue::Outcome::Taken) {
    has_turn = true;
    return;
  }
  End();
  ThrowSqliteError(SQLITE_BUSY, "database is locked", retry_after_seconds,
                   outcome == DatabaseWriterQueue::Outcome::TimedOut ? DatabaseLockHolder::OwnRequests
                                                                     : DatabaseLockHolder::Unknown);
}

void detail::SqliteBusyWait::Settle(sqlite3* db) noexcept {
  if (!has_turn) return;
  if (db && WriteTransactionOpen(db))
    gate->Writers().HolderWrites();
  else
    GiveBackTurn();
}

void detail::SqliteBusyWait::GiveBackTurn() noexcept {
  if (!has_turn) return;
  End();
  has_turn = false;
  gate->Writers().GiveBack();
}

DatabaseLockHolder detail::SqliteBusyWait::HolderOf(LockMet lock) const noexcept {
  if (lock != LockMet::Nothing)
    return lock == LockMet::Own ? DatabaseLockHolder::OwnRequests : DatabaseLockHolder::Unknown;
  if (!gate || has_turn) return DatabaseLockHolder::Unknown;
  const auto& writers = gate->Writers();
  // Only a holder that has its write transaction holds the lock; one still
  // taking it waits for someone else's.
  return writers.HolderWriting() && !writers.HolderWaitingOutside() ? DatabaseLockHolder::OwnRequests
                                                                    : DatabaseLockHolder::Unknown;
}

DatabaseLockHolder detail::SqliteBusyWait::TakeHolder() noexcept {
  if (auto known = std::exchange(gave_up_on, std::nullopt)) return *known;
  return HolderOf(std::exchange(met, LockMet::Nothing));  // a busy error without a wait
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::Check(int rc) const {
  if (rc != SQLITE_OK)
    ThrowSqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_),
                     wait_ ? wait_->retry_after_seconds : 1,
                     wait_ ? wait_->TakeHolder() : DatabaseLockHolder::Unknown);
}

void SqliteStatement::Bind(std::string_view name, const DbValue& value) {
  char buffer[64];
  std::string fallback;
  const char* key = buffer;
  if (name.size() + 2 <= sizeof buffer) {
    buffer[0] = '@';
    name.copy(buffer + 1, name.size());
    buffer[name.size() + 1] = '\0';
  } else {
    fallback = "@" + std::string(name);
    key = fallback.c_str();
  }
  const int index = sqlite3_bind_parameter_index(stmt_, key);
  if (index == 0)
    throw ArgumentException("The statement has no parameter '@" + std::string(name) + "'.", "name");
  const int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return sqlite3_bind_null(stmt_, index);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return sqlite3_bind_int64(stmt_, index, v);
        else if constexpr (std::is_same_v<T, double>)
          return sqlite3_bind_double(stmt_, index, v);
        else
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      },
      value);
  Check(rc);
}

void SqliteStatement::NoteEnded(bool was_writing) const noexcept {
  // A changing statement inside a transaction counts early (harmless); the
  // transaction's end counts again once its outcome is visible to others.
  if (!sqlite3_stmt_readonly(stmt_) || (was_writing && !WriteTransactionOpen(db_)))
    SqliteConnection::write_generation_.fetch_add(1, std::memory_order_acq_rel);
}

bool SqliteStatement::Step() {
  // A statement that is not running yet and may write waits for its turn
  // first; a running one (rows of RETURNING) holds it already.
  if (wait_ && !sqlite3_stmt_readonly(stmt_)) wait_->TakeTurn();
  const bool was_writing = WriteTransactionOpen(db_);
  if (wait_) wait_->Begin();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    if (wait_) {
      wait_->End();
      wait_->Settle(db_);
    }
    if (rc == SQLITE_ROW) return true;
    NoteEnded(was_writing);
    return false;
  }
  NoteEnded(was_writing);
  const int code = sqlite3_extended_errcode(db_);
  std::string message = sqlite3_errmsg(db_);
  const auto holder = wait_ ? wait_->TakeHolder() : DatabaseLockHolder::Unknown;
  sqlite3_reset(stmt_);
  if (wait_) {
    wait_->End();
    wait_->Settle(db_);
  }
  ThrowSqliteError(code, message, wait_ ? wait_->retry_after_seconds : 1, holder);
}

void SqliteStatement::Reset() {
  // A changing statement left with rows unread (RETURNING) completes here.
  const bool running = sqlite3_stmt_busy(stmt_) != 0;
  const bool was_writing = running && WriteTransactionOpen(db_);
  sqlite3_reset(stmt_);
  if (running) {
    NoteEnded(was_writing);
    if (wait_) wait_->Settle(db_);
  }
  sqlite3_clear_bindings(stmt_);
}

int SqliteStatement::ColumnCount() const { return sqlite3_column_count(stmt_); }

int SqliteStatement::ColumnIndex(std::string_view name) const {
  for (const auto& known : columns_)
    if (known.name == name) return known.index;
  int found = -1;
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n && found < 0; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column && EqualsIgnoreCase(column, name)) found = i;
  }
  // Repositories ask for a fixed few names; a caller asking for ever new ones
  // is still answered, just not remembered past the bound.
  constexpr std::size_t kRemembered = 32;
  if (columns_.size() < kRemembered) columns_.push_back({std::string(name), found});
  return found;
}

bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t SqliteStatement::GetInt64(int column) const { return sqlite3_column_int64(stmt_, column); }
double SqliteStatement::GetDouble(int column) const { return sqlite3_column_double(stmt_, column); }
std::string SqliteStatement::GetText(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
              : std::string();
}

SqliteConnection::SqliteConnection(std::string connection_string)
    : text_(std::move(connection_string)), options_(SqliteConnectionString::Parse(text_)) {}

SqliteConnection::~SqliteConnection() { Close(); }

void SqliteConnection::ThrowLastError(int rc) {
  const auto holder = wait_.TakeHolder();
  if (db_)
    ThrowSqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), wait_.retry_after_seconds, holder);
  ThrowSqliteError(rc, sqlite3_errstr(rc), wait_.retry_after_seconds, holder);
}

void SqliteConnection::UseWaitGate(std::shared_ptr<DatabaseWaitGate> gate) noexcept {
  wait_.gate = std::move(gate);
}

// A lock of the server's own connections is waited for up to the busy
// time-out, as the writers' turn is. Another's only with a place of the gate
// and only up to its busy time-out, in short sleeps; 0 tells SQLite to give
// up (SQLITE_BUSY), noting whose lock it was. Only the holder of the writers'
// turn waits here to write, so when the lock is not the server's own, the
// writers in line behind it are told they wait for another's too.
int SqliteConnection::OnBusy(void* arg, int count) noexcept {
  auto& wait = *static_cast<detail::SqliteBusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  const auto met = std::exchange(wait.met, LockMet::Nothing);
  if (met == LockMet::Own) return wait.WaitForOwn(now, count) ? 1 : 0;
  auto give_up = [&wait, met] {
    wait.gave_up_on = wait.HolderOf(met);
    return 0;
  };
  // The writers in line behind this one now wait for the same lock, even
  // when this one gives up on it at once.
  if (wait.has_turn) wait.WaitsOutside(true);
  if (!wait.waiting) {
    if (!wait.gate->TryEnter(now)) return give_up();
    wait.waiting = true;
    wait.since = now;
  }
  const auto left = wait.gate->BusyTimeout() - (now - wait.since);
  if (left <= std::chrono::steady_clock::duration::zero()) {
    wait.gate->RanOut(now);
    wait.End();
    return give_up();
  }
  SleepStep(count, left);
  return 1;
}

void SqliteConnection::Open() {
  if (db_) return;
  ConfigureLibraryOnce();
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (options_.Mode) {
    case SqliteOpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case SqliteOpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case SqliteOpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case SqliteOpenMode::Memory:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
      break;
  }
  sqlite3* db = nullptr;
  // The gate's connections are the server's own: their locks are counted.
  const int rc = sqlite3_open_v2(options_.DataSource.c_str(), &db, flags,
                                 wait_.gate ? DatabaseOwnLocks::VfsName() : nullptr);
  if (rc != SQLITE_OK) {
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    ThrowSqliteError(code, message);
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
  if (wait_.gate) {
    DatabaseOwnLocks::Attach(std::shared_ptr<DatabaseOwnLocks>(wait_.gate, &wait_.gate->OwnLocks()), db_,
                             &wait_.met);
    wait_.retry_after_seconds = RetryAfterSeconds(wait_.gate->BusyTimeout());
    sqlite3_busy_handler(db_, &SqliteConnection::OnBusy, &wait_);
  } else {
    wait_.retry_after_seconds = RetryAfterSeconds(options_.BusyTimeout);
    sqlite3_busy_timeout(db_, static_cast<int>(options_.BusyTimeout.count()));
  }
  try {
    if (options_.ForeignKeys)
      ExecuteScript(*options_.ForeignKeys ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;");
  } catch (...) {
    Close();
    throw;
  }
}

void SqliteConnection::Close() noexcept {
  wait_.GiveBackTurn();  // closing ends any transaction
  cache_.clear();
  if (db_) {
    DatabaseOwnLocks::Detach(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::unique_ptr<SqliteStatement> SqliteConnection::PrepareNew(std::string_view sql) {
  if (!db_) throw InvalidOperationException("The connection is not open.");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  wait_.Begin();
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  wait_.End();  // a prepare reads the schema, and may wait for it
  if (rc != SQLITE_OK) ThrowLastError(rc);
  if (!stmt) throw ArgumentException("The statement text holds no statement.", "sql");
  auto owned = std::unique_ptr<SqliteStatement>(new SqliteStatement(db_, stmt, &wait_));
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p)
    if (!std::isspace(static_cast<unsigned char>(*p)))
      throw ArgumentException("The statement text holds more than one statement.", "sql");
  return owned;
}

SqliteConnection::Lease SqliteConnection::Prepare(std::string_view sql) {
  if (read_scope_open_ && !read_scope_begun_) BeginPendingReadScope();
  return PrepareKept(sql);
}

void SqliteConnection::BeginPendingReadScope() {
  if (!read_scope_open_ || read_scope_begun_ || InTransaction()) return;
  const auto generation = WriteGeneration();  // before the snapshot begins
  PrepareKept("BEGIN")->Step();
  read_scope_begun_ = true;
  read_scope_generation_ = generation;
}

bool SqliteConnection::EndReadScope() noexcept {
  const bool begun = read_scope_begun_;
  read_scope_open_ = read_scope_begun_ = false;
  read_scope_generation_ = 0;
  return begun && InTransaction();
}

SqliteConnection::Lease SqliteConnection::PrepareKept(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), PrepareNew(sql)).first;
  if (it->second->in_use_) {
    auto fresh = PrepareNew(sql);
    auto* raw = fresh.get();
    return Lease(raw, std::move(fresh));
  }
  it->second->in_use_ = true;
  return Lease(it->second.get(), nullptr);
}

SqliteConnection::Lease::Lease(Lease&& other) noexcept : stmt_(other.stmt_), owned_(std::move(other.owned_)) {
  other.stmt_ = nullptr;
}

SqliteConnection::Lease::~Lease() {
  if (!stmt_) return;
  stmt_->Reset();
  stmt_->in_use_ = false;
}

void SqliteConnection::ExecuteScript(std::string_view sql) {
  if (!db_) throw InvalidOperationException("The connection is not open.");
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    wait_.Begin();
    const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    wait_.End();
    if (rc != SQLITE_OK) ThrowLastError(rc);
    if (!raw) break;  // only white space or comments left
    SqliteStatement stmt(db_, raw, &wait_);
    while (stmt.Step()) {
    }
    p = tail;
  }
}

std::int64_t SqliteConnection::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

bool SqliteConnection::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::optional<std::uint64_t> SqliteConnection::CurrentViewGeneration() const {
  const auto now = WriteGeneration();
  if (!InTransaction()) return now;  // the next read starts after `now` was taken
  // A snapshot that began after its scope took the generation is the latest
  // while nothing has ended since; its own writes would not be counted yet.
  if (read_scope_begun_ && read_scope_generation_ == now && !WriteTransactionOpen(db_)) return now;
  return std::nullopt;
}

bool SqliteConnection::ResetForReuse() noexcept {
  read_scope_open_ = read_scope_begun_ = false;  // a scope never outlives its request
  read_scope_generation_ = 0;
  if (!db_) return true;
  for (const auto& [text, stmt] : cache_)
    if (stmt->in_use_) return false;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s))
    if (sqlite3_stmt_busy(s)) return false;
  if (!InTransaction()) return true;
  try {
    ExecuteScript("ROLLBACK;");
  } catch (...) {
    return false;
  }
  return !InTransaction();
}

}  // namespace halvern::relay::web
