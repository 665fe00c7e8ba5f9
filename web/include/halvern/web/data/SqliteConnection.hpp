#pragma once
// One SQLite connection through the C API, opened on demand, and its prepared
// statements. Values are always bound as parameters ("@Name" in the text),
// never spliced into SQL. A connection belongs to one flow of work at a time
// (one request); SQLite's file locks order connections, each waiting up to
// its busy time-out for another's lock. Opened in SQLite's multi-thread mode
// (no per-call lock): the one-flow rule is what keeps a connection safe.
// Every write that ends (a changing statement in autocommit mode, also one
// reset with rows unread; a commit or rollback of a transaction that wrote)
// advances one process-wide write generation after the fact, so an answer
// read at generation G is still the database's answer while the generation is
// G (see SqliteStatement::Memo). Writes by other programs are not counted.
// A connection given a wait gate takes its turn among the gate's writers
// before each statement that may write (a changing statement, BEGIN
// IMMEDIATE), waiting in line for at most its busy time-out, and gives it
// back once it holds no write transaction (after the statement, or at the
// commit or rollback of the transaction it began); see DatabaseWriterQueue.
// It waits for another's lock only with a place of the gate, for at most its
// busy time-out (see DatabaseWaitGate), that time-out counted from when it
// joined the line; a busy error says whether the lock was the server's own.
// Whose a lock is, the server knows from the locks its own connections hold
// (DatabaseOwnLocks: such a connection opens the file through a layer that
// counts them): a lock attempt refused while another of them holds a
// conflicting lock met the server's own (a writer, a connection rebuilding
// the write-ahead index, SQLITE_BUSY_RECOVERY to the others, or
// checkpointing); that one is waited for as the writers' turn is, up to the
// busy time-out with no place of the gate, and the writers in line go on
// waiting for it; only a lock none of them holds is another's (another
// program, or a connection outside the gate) and takes the gate's rules.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "halvern/web/data/DatabaseOwnLocks.hpp"
#include "halvern/web/data/DbValue.hpp"
#include "halvern/web/data/SqliteConnectionString.hpp"
#include "halvern/web/data/SqliteException.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace halvern::relay::web {

class SqliteConnection;
class DatabaseWaitGate;

namespace detail {
// The busy handler's state of one connection: whether the call running now
// holds a place of the gate, and since when it waits (ended after every call
// into SQLite that may wait); since when it waits for a lock of the server's
// own; whether the connection holds the writers' turn and has told the queue
// that it waits for another's lock; whose lock the last refused lock attempt
// met; and whose the lock was when the handler last gave up.
struct SqliteBusyWait {
  std::shared_ptr<DatabaseWaitGate> gate;
  bool waiting = false;
  std::chrono::steady_clock::time_point since{};
  bool waits_own = false;
  std::chrono::steady_clock::time_point own_since{};
  int retry_after_seconds = 1;
  bool has_turn = false;
  bool waits_outside = false;
  LockMet met = LockMet::Nothing;  // written by the lock layer, on this connection's thread
  std::optional<DatabaseLockHolder> gave_up_on;
  void End() noexcept;
  // Before a call into SQLite: no refused lock met yet.
  void Begin() noexcept { met = LockMet::Nothing; }
  // The busy handler met a lock of the server's own: sleeps a step and says
  // to try again, or gives up past the busy time-out.
  bool WaitForOwn(std::chrono::steady_clock::time_point now, int count) noexcept;
  // The holder waits for a lock outside the server's, or no longer.
  void WaitsOutside(bool outside) noexcept;
  // Before a statement that may write: the writers' turn, unless held
  // already. Throws DatabaseBusyException when it does not come in time.
  void TakeTurn();
  // After a call into SQLite: the turn goes back once `db` holds no write
  // transaction.
  void Settle(sqlite3* db) noexcept;
  void GiveBackTurn() noexcept;
  // The busy handler found the lock held: the server's own when the lock
  // layer judged it so, someone else's when it judged it another's; when it
  // could not judge (a database in memory), someone outside when this
  // connection has the turn, the server's own requests when another does.
  DatabaseLockHolder HolderOf(LockMet met) const noexcept;
  // Whose lock a busy error of the call just made was for.
  DatabaseLockHolder TakeHolder() noexcept;
};
}  // namespace detail

// A prepared statement. Bindings and the cursor are reset when it goes back
// to its connection's cache.
class SqliteStatement {
 public:
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // name without "@"; throws ArgumentException when the text has no such parameter.
  void Bind(std::string_view name, const DbValue& value);
  // true while a row is available.
  bool Step();
  void Reset();

  int ColumnCount() const;
  // The index of the result column with that name (ASCII case ignored), or -1.
  // Names asked before are answered from a small per-statement list.
  int ColumnIndex(std::string_view name) const;
  bool IsNull(int column) const;
  std::int64_t GetInt64(int column) const;
  double GetDouble(int column) const;
  std::string GetText(int column) const;

  // One answer kept with the statement (for a text whose parameters never
  // change), valid while the write generation it was read at holds.
  template <class T>
  const T* Memo(std::uint64_t generation) const {
    return memo_generation_ == generation ? std::any_cast<T>(&memo_) : nullptr;
  }
  template <class T>
  void SetMemo(std::uint64_t generation, T value) {
    memo_ = std::move(value);
    memo_generation_ = generation;
  }

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, detail::SqliteBusyWait* wait)
      : db_(db), stmt_(stmt), wait_(wait) {}
  void Check(int rc) const;
  // After a step that ended the statement or a reset of a running one.
  void NoteEnded(bool was_writing) const noexcept;

  struct NamedColumn {
    std::string name;
    int index;
  };

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  detail::SqliteBusyWait* wait_;
  bool in_use_ = false;
  std::uint64_t memo_generation_ = 0;  // 0: no answer kept
  std::any memo_;
  mutable std::vector<NamedColumn> columns_;
};

class SqliteConnection {
 public:
  explicit SqliteConnection(std::string connection_string);
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  const std::string& ConnectionStringText() const noexcept { return text_; }
  bool IsOpen() const noexcept { return db_ != nullptr; }
  // Opens the file (creating it when the mode allows), applies the foreign-key
  // setting and the busy time-out. Throws SqliteException.
  void Open();
  void Close() noexcept;
  // Waits for another connection's lock through `gate` instead of the
  // connection string's busy time-out. Takes effect at the next Open.
  void UseWaitGate(std::shared_ptr<DatabaseWaitGate> gate) noexcept;

  // A statement from the cache keyed by its text; it goes back on release.
  // A text already in use (a nested read) gets a fresh, uncached statement.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    SqliteStatement* operator->() const noexcept { return stmt_; }
    SqliteStatement& operator*() const noexcept { return *stmt_; }

   private:
    friend class SqliteConnection;
    Lease(SqliteStatement* stmt, std::unique_ptr<SqliteStatement> owned)
        : stmt_(stmt), owned_(std::move(owned)) {}
    SqliteStatement* stmt_;
    std::unique_ptr<SqliteStatement> owned_;
  };
  // Prepares one statement (the text must hold exactly one). Requires an open connection.
  // Begins a pending read scope's transaction first (see ReadScope).
  Lease Prepare(std::string_view sql);
  // The same without beginning a pending read scope: for a statement whose
  // kept answer may make the read unnecessary.
  Lease PrepareKept(std::string_view sql);

  // Runs every statement of a script in order, stopping at the first error.
  void ExecuteScript(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t Changes() const;
  bool InTransaction() const;
  sqlite3* Handle() const noexcept { return db_; }
  // The process-wide write generation: starts at 1, advanced after every
  // write that ended on any connection of this process.
  static std::uint64_t WriteGeneration() noexcept {
    return write_generation_.load(std::memory_order_acquire);
  }
  // The generation at which this connection's view is the database's latest
  // one, so an answer kept at that generation stands for it: the current
  // generation outside a transaction; inside a read scope begun at the
  // current generation, that; otherwise none.
  std::optional<std::uint64_t> CurrentViewGeneration() const;
  // A read scope (see ReadScope): opened without a transaction, it begins one
  // (deferred) at the first statement that reaches the database, so reads
  // answered from kept answers cost no transaction at all. End returns
  // whether this scope began the transaction that is open now.
  bool ReadScopeOpen() const noexcept { return read_scope_open_; }
  void OpenReadScope() noexcept { read_scope_open_ = true; }
  void BeginPendingReadScope();
  bool EndReadScope() noexcept;

  // Readies the connection for its next user (a pool's next request): rolls
  // back a transaction left open. False when that fails or a statement is
  // still leased or running; such a connection is not to be reused.
  bool ResetForReuse() noexcept;

 private:
  friend class SqliteStatement;
  std::unique_ptr<SqliteStatement> PrepareNew(std::string_view sql);
  [[noreturn]] void ThrowLastError(int rc);
  static int OnBusy(void* wait, int count) noexcept;

  static inline std::atomic<std::uint64_t> write_generation_{1};

  std::string text_;
  SqliteConnectionString options_;
  sqlite3* db_ = nullptr;
  detail::SqliteBusyWait wait_;
  bool read_scope_open_ = false;
  bool read_scope_begun_ = false;
  std::uint64_t read_scope_generation_ = 0;  // taken just before its BEGIN
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::unique_ptr<SqliteStatement>, TextHash, std::equal_to<>> cache_;
};

}  // namespace halvern::relay::web
