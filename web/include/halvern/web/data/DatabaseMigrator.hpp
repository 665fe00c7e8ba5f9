#pragma once
// Brings the web database up to date with the numbered scripts built into
// the program. Each script and its journal row ("SchemaVersions") commit in
// one transaction, so a crash leaves a script either applied and recorded or
// not applied at all. Runs once at web start, before any request.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"

namespace halvern::relay::web {

struct MigrationScript {
  std::string_view Name;  // the resource name the journal records
  std::string_view Sql;
};

// The seven scripts in the order of their names.
std::span<const MigrationScript> WebDatabaseScripts();

struct MigrationResult {
  bool Successful = false;
  std::exception_ptr Error;  // the failing step's exception
  int ScriptsApplied = 0;
};

class DatabaseMigrator {
 public:
  // Called after a script's statements ran, before the transaction with its
  // journal row commits: a test stops a migration here.
  using ScriptHook = std::function<void(std::string_view script_name)>;

  DatabaseMigrator(std::string connection_string, logging::Logger logger,
                   std::span<const MigrationScript> scripts = WebDatabaseScripts());
  void SetBeforeCommitHook(ScriptHook hook) { before_commit_ = std::move(hook); }

  // Applies every script missing from the journal, in name order; stops at the
  // first failure, which rolls back that script and leaves no journal row.
  MigrationResult PerformUpgrade();

 private:
  std::string connection_string_;
  logging::Logger logger_;
  std::span<const MigrationScript> scripts_;
  ScriptHook before_commit_;
};

// The web host's migration step: creates data_folder when missing, migrates,
// logs "Database migrations completed" or, at Error, "Database migration
// failed" and then throws InvalidOperationException "Database migration
// failed" with the cause nested.
void RunMigrations(const std::string& connection_string, const std::filesystem::path& data_folder,
                   const logging::Logger& logger);

}  // namespace halvern::relay::web
