/*
 * Brings the SQLite schema up to date by running the scripts whose names the SchemaVersions
 * journal lacks. PerformUpgrade reads the journal, sorts the pending scripts and applies each in a
 * transaction of its own together with its journal row. Failures come back in the result instead
 * of being thrown. RunMigrations wraps this for callers: it creates the data folder first and
 * turns a failed result into an exception.
 */
#include "halvern/web/data/DatabaseMigrator.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web {
namespace {

// Asked first because a new database has no journal table, and preparing a select on a missing
// table fails.
constexpr std::string_view kJournalExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'SchemaVersions'";
constexpr std::string_view kJournalNames = "SELECT ScriptName FROM SchemaVersions";
constexpr std::string_view kJournalHas = "SELECT COUNT(*) FROM SchemaVersions WHERE ScriptName = @ScriptName";
constexpr std::string_view kCreateJournal =
    "CREATE TABLE IF NOT EXISTS SchemaVersions (\n"
    "    SchemaVersionID INTEGER CONSTRAINT PK_SchemaVersions_Id PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
    "    ScriptName TEXT NOT NULL,\n"
    "    Applied DATETIME NOT NULL\n"
    ");";
constexpr std::string_view kInsertJournal =
    "INSERT INTO SchemaVersions (ScriptName, Applied) VALUES (@ScriptName, @Applied)";

bool JournalExists(SqliteConnection& connection) {
  auto stmt = connection.Prepare(kJournalExists);
  return stmt->Step() && stmt->GetInt64(0) > 0;
}

// Repeats the journal check for one script. PerformUpgrade calls it inside the transaction, where
// the list read at the start may be out of date.
bool Journaled(SqliteConnection& connection, std::string_view name) {
  if (!JournalExists(connection)) return false;
  auto stmt = connection.Prepare(kJournalHas);
  stmt->Bind("ScriptName", ToDbValue(name));
  return stmt->Step() && stmt->GetInt64(0) > 0;
}

// The journal keeps the machine's local time of the run.
UtcDateTime LocalNow() {
  // Shifts the UTC time by the zone's current offset: with 7200 seconds, 10:00 UTC is stored as
  // 12:00.
  const auto now = UtcNow();
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  return now + std::chrono::seconds(local.tm_gmtoff);
}

// The pointer must hold an exception, as rethrowing a null one is undefined.
std::string Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

DatabaseMigrator::DatabaseMigrator(std::string connection_string, logging::Logger logger,
                                   std::span<const MigrationScript> scripts)
    : connection_string_(std::move(connection_string)), logger_(std::move(logger)), scripts_(scripts) {}

MigrationResult DatabaseMigrator::PerformUpgrade() {
  MigrationResult result;
  // Name of the script being worked on; still empty in the handler when the failure came before
  // the first one.
  std::string current;
  try {
    SqliteConnection connection(connection_string_);
    connection.Open();
    std::set<std::string, std::less<>> applied;
    if (JournalExists(connection)) {
      auto stmt = connection.Prepare(kJournalNames);
      while (stmt->Step()) applied.insert(stmt->GetText(0));
    }
    std::vector<MigrationScript> pending;
    // Only names ending in .sql count. The length test comes first so the subtraction cannot wrap
    // around on a shorter name.
    for (const auto& script : scripts_)
      if (script.Name.size() >= 4 && script.Name.substr(script.Name.size() - 4) == ".sql" &&
          !applied.contains(script.Name))
        pending.push_back(script);
    // Scripts run in plain character order, so 10.sql would run before 2.sql; numbers in names
    // need leading zeros.
    std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    if (pending.empty()) {
      logger_.Information("The database is up to date");
      result.Successful = true;
      return result;
    }
    logger_.Information("Migrating the database: {Count} scripts to apply",
                        static_cast<std::int64_t>(pending.size()));
    for (const auto& script : pending) {
      current = std::string(script.Name);
      // One transaction per script: when a later script fails, the earlier ones stay applied and
      // the next run resumes after them.
      SqliteTransaction transaction(connection);
      // Another process may have applied it while this one waited for the lock.
      if (Journaled(connection, script.Name)) {
        transaction.Commit();
        continue;
      }
      logger_.Information("Applying database script {ScriptName}",
                          logging::LogScalar{std::string(script.Name)});
      connection.ExecuteScript(script.Sql);
      // Runs after the script's SQL and before its journal row; an exception from it fails the
      // script like an SQL error.
      if (before_commit_) before_commit_(script.Name);
      // Does nothing once the table exists. Being in the script's transaction, the journal entry
      // and the schema change are committed together or not at all.
      connection.ExecuteScript(kCreateJournal);
      {
        auto insert = connection.Prepare(kInsertJournal);
        insert->Bind("ScriptName", ToDbValue(script.Name));
        insert->Bind("Applied", ToDbValue(LocalNow()));
        while (insert->Step()) {
        }
      }
      transaction.Commit();
      ++result.ScriptsApplied;
    }
    logger_.Information("Database migration applied {Count} scripts",
                        static_cast<std::int64_t>(result.ScriptsApplied));
    result.Successful = true;
  } catch (...) {
    // ScriptsApplied keeps the number committed before the failure.
    result.Error = std::current_exception();
    if (current.empty())
      logger_.Error("Database migration failed before any script: {Error}", Describe(result.Error));
    else
      logger_.Error("Database script {ScriptName} failed and was rolled back: {Error}",
                    logging::LogScalar{current}, Describe(result.Error));
  }
  return result;
}

void RunMigrations(const std::string& connection_string, const std::filesystem::path& data_folder,
                   const logging::Logger& logger) {
  MigrationResult result;
  std::error_code ec;
  // An existing folder is no error here, so later starts pass through.
  std::filesystem::create_directories(data_folder, ec);
  if (ec) {
    result.Error = std::make_exception_ptr(
        IOException("Could not create the folder '" + data_folder.string() + "': " + ec.message()));
  } else {
    result = DatabaseMigrator(connection_string, logger).PerformUpgrade();
  }
  if (!result.Successful) {
    // Rethrown so that the cause is the current exception, which throw_with_nested then attaches
    // to the new one.
    try {
      std::rethrow_exception(result.Error);
    } catch (const std::exception& cause) {
      logger.Error(cause, "Database migration failed");
      std::throw_with_nested(InvalidOperationException("Database migration failed"));
    }
  }
  logger.Information("Database migrations completed");
}

}  // namespace halvern::relay::web
