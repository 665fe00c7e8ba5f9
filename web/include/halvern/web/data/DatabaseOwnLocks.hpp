#pragma once
// The file locks that the server's own connections hold on the web
// database, so that a busy says truly whose lock it met. The server's own
// connections (those of one wait gate: the pool's and the one held from the
// start to the stop) open the database through a thin layer over SQLite's
// default VFS (`kVfsName`) that passes every call through and counts, per
// lock slot, the connections holding it: the database file's lock level
// (shared .. exclusive) and the write-ahead index's eight slots (the write
// lock, the checkpoint and recovery locks, the readers' marks), shared or
// exclusive. A lock attempt that fails is judged at once, under the same
// mutex as every count's change: the lock was the server's own when another
// of its connections holds a conflicting slot (one writing, rebuilding the
// index after a start, checkpointing at its close); otherwise someone else
// holds it (another program, or a connection of this process outside the
// gate), as no other lock can refuse it. The verdict goes to the failing
// connection's `LockMet`, read by its busy handler on the same thread.
// Threads: any; one short mutex per lock taken, given back or refused
// (SQLite's own locking already takes one per call); no allocation.
#include <array>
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
  std::mutex mutex_;
  std::array<std::uint32_t, 5> level_{};  // connections at each file lock level, 0 (none) .. 4 (exclusive)
  std::array<std::uint32_t, 8> shared_{}, exclusive_{};  // per slot of the write-ahead index
};

}  // namespace halvern::relay::web
