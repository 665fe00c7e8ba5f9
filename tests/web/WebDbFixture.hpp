/*
 * Gives each test its own SQLite file, brought up to the current schema before the test body runs.
 * The connection string made in SetUp goes first to the migrator and then to the connection that
 * the unit of work wraps. Statement helpers go through that unit of work, while the lock check
 * opens a second connection to the same file.
 */
#pragma once
// A migrated web database in a fresh temporary folder, with one open
// connection and unit of work for the test's statements.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "halvern/web/data/DatabaseMigrator.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/SqliteException.hpp"
#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web::testing {

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("halvern-webdb-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // The process id and counter keep concurrent tests apart, but ids get reused, so a folder left
    // by an earlier run is cleared first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    // The error code overload keeps a failed delete from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ConnectionStringFor(const std::filesystem::path& file) {
  return "Data Source=" + file.string() + ";Foreign Keys=True";
}

class WebDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_string_ = ConnectionStringFor(folder_.Path() / "web.db");
    const auto result = DatabaseMigrator(connection_string_, logging::Logger()).PerformUpgrade();
    // A failed migration ends SetUp here with both pointers still null; GoogleTest then skips the
    // test body.
    ASSERT_TRUE(result.Successful);
    connection_ = std::make_unique<SqliteConnection>(connection_string_);
    uow_ = std::make_unique<UnitOfWork>(*connection_);
  }

  // Runs a test's own statement (set-up and checks beside the repositories).
  void Exec(const std::string& sql) { uow_->Connection().ExecuteScript(sql); }
  std::int64_t Scalar(const std::string& sql) {
    auto stmt = uow_->Connection().Prepare(sql);
    EXPECT_TRUE(stmt->Step()) << sql;
    return stmt->GetInt64(0);
  }
  // Whether another writer, waiting for no lock, can begin: none is left held.
  bool CanTakeTheWriteLock() {
    SqliteConnection other("Data Source=" + (folder_.Path() / "web.db").string() + ";Default Timeout=0");
    other.Open();
    try {
      // BEGIN IMMEDIATE asks for the write lock at once, where a plain BEGIN would wait for the
      // first write.
      other.ExecuteScript("BEGIN IMMEDIATE; ROLLBACK;");
      return true;
    } catch (const SqliteException&) {
      return false;
    }
  }
  std::string Text(const std::string& sql) {
    auto stmt = uow_->Connection().Prepare(sql);
    EXPECT_TRUE(stmt->Step()) << sql;
    return stmt->IsNull(0) ? "<null>" : stmt->GetText(0);
  }

  // Members are destroyed in reverse: the unit of work, the connection it refers to, and last the
  // folder holding the database file.
  TempFolder folder_;
  std::string connection_string_;
  std::unique_ptr<SqliteConnection> connection_;
  std::unique_ptr<UnitOfWork> uow_;
};

}  // namespace halvern::relay::web::testing
