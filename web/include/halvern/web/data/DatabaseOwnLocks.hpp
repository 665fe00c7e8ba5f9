#pragma once
// The file locks that the server's own connections hold on the web
// database, so that a busy says truly whose lock it met. The server's own
// connections (those of one wait gate: the pool's and the one held from the
// start to the stop) open the database through a thin layer over SQLite's
// default VFS (`VfsName()`) that passes every call through and counts the
// connections holding each lock: the database file's lock levels (shared ..
// exclusive, under a mutex: rare in WAL mode) and the exclusive holds of the
// write-ahead index's eight slots (atomic: the write lock, the checkpoint and
// recovery locks, the readers' marks). A refused lock attempt is judged at
// once: the lock was the server's own when another of its connections holds
// a conflicting one (a writer, one rebuilding the index after a start, which
// the others meet as SQLITE_BUSY_RECOVERY, one checkpointing at its close);
// otherwise someone else holds it (another program, or a connection of this
// process outside the gate), as nothing else can refuse it. The verdict goes
// to the refused connection's `LockMet`, read by its busy handler on the
// same thread. Only an exclusive slot refuses an attempt that then waits in
// a busy handler (the readers' shared marks refuse only attempts SQLite
// retries by itself), so shared slots are not counted.
// Threads: any; a few atomic operations per slot lock, the mutex only for
// the file lock levels; no allocation.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct sqlite3;

namespace halvern::relay::web {

namespace detail {
struct OwnLockFile;
}

// Whose lock the last refused lock attempt of a connection met.
enum class LockMet : std::uint8_t { Nothing, Own, Outside };

class DatabaseOwnLocks {
 public:
  // The VFS to open the server's own connections with: registered, over the
  // default one, by the first call. Must follow SQLite's configuration.
  static const char* VfsName();

  DatabaseOwnLocks() = default;
  DatabaseOwnLocks(const DatabaseOwnLocks&) = delete;
  DatabaseOwnLocks& operator=(const DatabaseOwnLocks&) = delete;

  // Right after `db` was opened with VfsName(): its main file's locks count
  // among those of `locks` from now on (until the file closes, which keeps
  // `locks` alive), and each of its refused lock attempts is judged into
  // `*met` until Detach. False for a database without such a file (in
  // memory); its busy then cannot be judged.
  static bool Attach(const std::shared_ptr<DatabaseOwnLocks>& locks, sqlite3* db, LockMet* met) noexcept;
  // Before `db` closes: `met` is no longer written.
  static void Detach(sqlite3* db) noexcept;

 private:
  friend struct detail::OwnLockFile;
  std::mutex mutex_;                      // the file lock levels'
  std::array<std::uint32_t, 5> level_{};  // connections at each file lock level, 0 (none) .. 4 (exclusive)
  // Per slot of the write-ahead index: connections holding it exclusive (or
  // asking for it), and its exclusive holds given back.
  std::array<std::atomic<std::uint32_t>, 8> exclusive_{};
  std::array<std::atomic<std::uint64_t>, 8> released_{};
};

}  // namespace halvern::relay::web
