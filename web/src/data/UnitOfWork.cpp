/*
 * Runs a unit of work's writes in one transaction and its reads in a shared read scope, with
 * rollback as the outcome when a begun transaction is never committed. BeginTransaction only
 * prepares it; the next Connection call opens the database if needed and runs BEGIN IMMEDIATE, so
 * work that never asks for the connection takes no write lock. Commit and Rollback end the
 * transaction, and the destructors finish what is left and swallow errors from it.
 */
#include "halvern/web/data/UnitOfWork.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/web/data/TransactionFilter.hpp"

namespace halvern::relay::web {

SqliteTransaction::SqliteTransaction(SqliteConnection& connection) : connection_(connection) { Begin(); }

void SqliteTransaction::Begin() {
  if (begun_) return;
  connection_.ExecuteScript("BEGIN IMMEDIATE;");
  begun_ = true;
}

SqliteTransaction::~SqliteTransaction() {
  if (done_ || !begun_ || !connection_.IsOpen() || !connection_.InTransaction()) return;
  try {
    connection_.ExecuteScript("ROLLBACK;");
  } catch (...) {
    // Closing the connection rolls back whatever is left.
  }
}

void SqliteTransaction::Commit() {
  // If COMMIT throws, done_ stays false and the destructor still rolls back.
  if (begun_) connection_.ExecuteScript("COMMIT;");
  done_ = true;
}

void SqliteTransaction::Rollback() {
  // Set first, so that a ROLLBACK that throws is not tried again by the destructor.
  done_ = true;
  // SQLite may already have rolled back by itself after some errors.
  if (begun_ && connection_.InTransaction()) connection_.ExecuteScript("ROLLBACK;");
}

ReadScope::ReadScope(IUnitOfWork& unit_of_work) {
  auto& connection = unit_of_work.Connection();
  // Inside a transaction or another scope this one does nothing: connection_ stays unset and the
  // outer one does the ending.
  if (unit_of_work.Transaction() || connection.InTransaction() || connection.ReadScopeOpen()) return;
  connection.OpenReadScope();  // BEGIN waits for the first read that needs the database
  connection_ = &connection;
}

ReadScope::~ReadScope() {
  if (!connection_ || !connection_->EndReadScope() || !connection_->IsOpen()) return;
  try {
    connection_->Prepare("COMMIT")->Step();
  } catch (...) {
    try {
      connection_->ExecuteScript("ROLLBACK;");
    } catch (...) {
      // A pooled connection still in a transaction is rolled back on its return.
    }
  }
}

UnitOfWork::~UnitOfWork() { transaction_.reset(); }

SqliteConnection& UnitOfWork::Connection() {
  if (!connection_.IsOpen()) connection_.Open();
  if (transaction_ && !transaction_->Begun()) transaction_->Begin();
  return connection_;
}

void UnitOfWork::BeginTransaction() {
  if (transaction_) throw InvalidOperationException("Transaction already started");
  transaction_ = std::make_unique<SqliteTransaction>(connection_, SqliteTransaction::AtFirstStatement{});
}

void UnitOfWork::Commit() {
  if (!transaction_) throw InvalidOperationException("No transaction to commit");
  // Moved out first, so the unit can begin a new transaction even if COMMIT throws.
  auto transaction = std::move(transaction_);
  transaction->Commit();
}

void UnitOfWork::Rollback() {
  if (!transaction_) throw InvalidOperationException("No transaction to rollback");
  auto transaction = std::move(transaction_);
  transaction->Rollback();
}

void TransactionFilter::RollbackQuietly(IUnitOfWork& unit_of_work) noexcept {
  try {
    unit_of_work.Rollback();
  } catch (...) {
  }
}

}  // namespace halvern::relay::web
