// The web database's schema scripts. They are part of the stored format:
// never edit an applied script; add a new, higher-numbered one.
#include <array>

#include "halvern/web/data/DatabaseMigrator.hpp"

namespace halvern::relay::web {
namespace {

// Every script name below carries this prefix in full; a new script's name has to be written out
// the same way.
constexpr std::string_view kPrefix = "Halvern.Relay.Web.Migrations.";

// Ordered by number, since later scripts build on earlier ones: 003 alters the table of 002, and
// 007 alters Users from 001. Scripts 003, 006 and 007 have no IF NOT EXISTS guard and fail on a
// second run, so each must be applied once. Script 007 makes the account with Id 1 a superuser and
// gives it a new SecurityStamp; on a table without that row both updates change nothing. Deleting
// a user removes its permissions but keeps whitelist entries and bans, with the user id set to
// NULL, where foreign keys are enforced.
constexpr std::array<MigrationScript, 7> kScripts{{
    {"Halvern.Relay.Web.Migrations.001_CreateUsersTable.sql", R"sql(
CREATE TABLE IF NOT EXISTS Users (
    Id INTEGER PRIMARY KEY AUTOINCREMENT,
    SubjectId TEXT NOT NULL,
    Username TEXT NOT NULL,
    AvatarUrl TEXT NULL,
    IsActive BOOLEAN NOT NULL DEFAULT 1,
    SecurityStamp TEXT NOT NULL DEFAULT (hex(randomblob(16))),
    CreatedAt TEXT NOT NULL DEFAULT (datetime('now')),
    LastLoginAt TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS IX_Users_SubjectId ON Users(SubjectId);

CREATE TABLE IF NOT EXISTS UserPermissions (
    UserId INTEGER NOT NULL,
    Permission TEXT NOT NULL,
    GrantedAt TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (UserId, Permission),
    FOREIGN KEY (UserId) REFERENCES Users(Id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS IX_UserPermissions_Permission ON UserPermissions(Permission);
)sql"},
    {"Halvern.Relay.Web.Migrations.002_CreateGamePlayersTable.sql", R"sql(
CREATE TABLE IF NOT EXISTS GamePlayers (
    Id INTEGER PRIMARY KEY AUTOINCREMENT,
    UserGuid TEXT NOT NULL,
    Nickname TEXT NULL,
    FirstSeenAt TEXT NOT NULL DEFAULT (datetime('now')),
    LastJoinedAt TEXT NOT NULL DEFAULT (datetime('now')),
    JoinCount INTEGER NOT NULL DEFAULT 1
);

CREATE UNIQUE INDEX IF NOT EXISTS IX_GamePlayers_UserGuid ON GamePlayers(UserGuid);

CREATE INDEX IF NOT EXISTS IX_GamePlayers_LastJoinedAt ON GamePlayers(LastJoinedAt DESC);
)sql"},
    {"Halvern.Relay.Web.Migrations.003_AddAvatarUrlToGamePlayers.sql", R"sql(
ALTER TABLE GamePlayers ADD COLUMN AvatarUrl TEXT NULL;
)sql"},
    {"Halvern.Relay.Web.Migrations.004_CreateWhitelistedPlayersTable.sql", R"sql(
CREATE TABLE IF NOT EXISTS WhitelistedPlayers (
    Id INTEGER PRIMARY KEY AUTOINCREMENT,
    UserGuid TEXT NOT NULL,
    AddedAt TEXT NOT NULL DEFAULT (datetime('now')),
    AddedByUserId INTEGER NULL,
    Notes TEXT NULL,
    FOREIGN KEY (AddedByUserId) REFERENCES Users(Id) ON DELETE SET NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS IX_WhitelistedPlayers_UserGuid ON WhitelistedPlayers(UserGuid);

CREATE INDEX IF NOT EXISTS IX_WhitelistedPlayers_AddedAt ON WhitelistedPlayers(AddedAt DESC);
)sql"},
    {"Halvern.Relay.Web.Migrations.005_CreateBannedPlayersTable.sql", R"sql(
CREATE TABLE IF NOT EXISTS BannedPlayers (
    Id INTEGER PRIMARY KEY AUTOINCREMENT,
    UserGuid TEXT NOT NULL,
    BannedAt TEXT NOT NULL DEFAULT (datetime('now')),
    BannedByUserId INTEGER NULL,
    Reason TEXT NULL,
    ExpiresAt TEXT NULL,
    FOREIGN KEY (BannedByUserId) REFERENCES Users(Id) ON DELETE SET NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS IX_BannedPlayers_UserGuid ON BannedPlayers(UserGuid);

CREATE INDEX IF NOT EXISTS IX_BannedPlayers_ExpiresAt ON BannedPlayers(ExpiresAt);
)sql"},
    {"Halvern.Relay.Web.Migrations.006_CreateSettingsTable.sql", R"sql(
CREATE TABLE Settings (
    "Key" TEXT PRIMARY KEY,
    "Value" TEXT NOT NULL,
    UpdatedAt TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql"},
    {"Halvern.Relay.Web.Migrations.007_AddIsSuperuserToUsers.sql", R"sql(
ALTER TABLE Users ADD COLUMN IsSuperuser BOOLEAN NOT NULL DEFAULT 0;

UPDATE Users SET IsSuperuser = 1 WHERE Id = 1;

UPDATE Users SET SecurityStamp = hex(randomblob(16)) WHERE IsSuperuser = 1;
)sql"},
}};

// Checked at compile time, so a first script name that strays from the prefix stops the build; the
// other names are not compared here.
static_assert(kScripts[0].Name.starts_with(kPrefix));

}  // namespace

// Hands out a view of constant data that lives as long as the program, in array order, so callers
// need no copy. The size 7 in the array type is written by hand: an added script won't compile
// until it is raised.
std::span<const MigrationScript> WebDatabaseScripts() { return kScripts; }

}  // namespace halvern::relay::web
