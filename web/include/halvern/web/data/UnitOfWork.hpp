#pragma once
// The database work of one request: its connection (opened on first use, not
// owned) and at most one open transaction. A transaction begun here issues its
// BEGIN IMMEDIATE at the unit's first statement, not before: a request holds
// the write lock only from its first read or write to its commit, never while
// it waits on something else first (an identity service, say), and the reads
// that decide its writes are inside it. Used by one flow of work at a time;
// destruction rolls back a transaction still open.
#include <memory>
#include <utility>

#include "halvern/web/data/SqliteConnection.hpp"

namespace halvern::relay::web {

// A transaction on a connection. Destruction without Commit rolls back.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteConnection& connection);  // BEGIN IMMEDIATE at once
  // Begun by Begin(); until then it holds no lock, and Commit or Rollback
  // ends it with nothing to do.
  struct AtFirstStatement {};
  SqliteTransaction(SqliteConnection& connection, AtFirstStatement) noexcept : connection_(connection) {}
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();
  // BEGIN IMMEDIATE, when not begun yet (the connection must be open).
  void Begin();
  bool Begun() const noexcept { return begun_; }
  void Commit();
  void Rollback();

 private:
  SqliteConnection& connection_;
  bool begun_ = false;
  bool done_ = false;
};

class IUnitOfWork;

// Several reads of one request that pay for one read transaction instead of
// one each: when neither this unit of work nor the connection has a
// transaction (or scope) open, BEGIN (deferred, so it takes no write lock)
// before the first read that reaches the database, and COMMIT at the scope's
// end; reads all answered from kept answers begin nothing. Inside an open
// transaction or scope it does nothing. The reads that reach the
// database see the state of the first of them; an answer kept between writes
// (sql::UntilWrite) is the latest state when it is asked. For reads only: a write inside it could meet a
// newer database and fail. Holds its snapshot only while the scope lives, so it never keeps the log from
// being folded back for long.
class ReadScope {
 public:
  explicit ReadScope(IUnitOfWork& unit_of_work);
  ReadScope(ReadScope&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  ReadScope& operator=(ReadScope&&) = delete;
  ~ReadScope();

 private:
  SqliteConnection* connection_ = nullptr;  // set when this scope is the connection's
};

class IUnitOfWork {
 public:
  virtual ~IUnitOfWork() = default;
  // The connection, opened first when it is not open; a transaction begun
  // here and not yet on the database issues its BEGIN IMMEDIATE first.
  virtual SqliteConnection& Connection() = 0;
  // The current transaction (begun on the database or waiting for the first
  // statement), or null.
  virtual const SqliteTransaction* Transaction() const = 0;
  // InvalidOperationException "Transaction already started" when one is open.
  // Touches neither the connection nor the database: see Connection().
  virtual void BeginTransaction() = 0;
  // InvalidOperationException "No transaction to commit" when none is open.
  virtual void Commit() = 0;
  // InvalidOperationException "No transaction to rollback" when none is open.
  virtual void Rollback() = 0;
};

class UnitOfWork final : public IUnitOfWork {
 public:
  explicit UnitOfWork(SqliteConnection& connection) : connection_(connection) {}
  // Keeps a shared connection alive as long as the unit of work (it still never closes it).
  explicit UnitOfWork(std::shared_ptr<SqliteConnection> connection)
      : connection_(*connection), keep_alive_(std::move(connection)) {}
  ~UnitOfWork() override;  // rolls back an open transaction; leaves the connection alone

  SqliteConnection& Connection() override;
  const SqliteTransaction* Transaction() const override { return transaction_.get(); }
  void BeginTransaction() override;
  void Commit() override;
  void Rollback() override;

 private:
  SqliteConnection& connection_;
  std::shared_ptr<SqliteConnection> keep_alive_;
  std::unique_ptr<SqliteTransaction> transaction_;
};

}  // namespace halvern::relay::web
