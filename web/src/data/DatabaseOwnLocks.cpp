#include "halvern/web/data/DatabaseOwnLocks.hpp"

#include <sqlite3.h>

#include <array>
#include <bit>
#include <cstddef>
#include <mutex>
#include <new>

namespace halvern::relay::web {

// The main database file of a connection opened through the layer: this
// head, then the default VFS's own file. Everything but the locks passes
// straight through. Its fields are the connection's thread's; the file lock
// levels of `locks` change under its mutex, its slot counts atomically.
struct detail::OwnLockFile {
  sqlite3_file base;  // pMethods: the layer's methods
  std::shared_ptr<DatabaseOwnLocks> locks;
  LockMet* met = nullptr;
  int level = SQLITE_LOCK_NONE;  // the file lock held
  unsigned exclusive = 0;        // the index's slots held exclusive, one bit each

  sqlite3_file* Real() noexcept {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + Offset());
  }
  static std::size_t Offset() noexcept { return (sizeof(OwnLockFile) + 15) / 16 * 16; }
  static OwnLockFile& Of(sqlite3_file* file) noexcept { return *reinterpret_cast<OwnLockFile*>(file); }

  // The levels' lock, when the file counts among them.
  std::unique_lock<std::mutex> Guard() noexcept {
    return locks ? std::unique_lock<std::mutex>(locks->mutex_) : std::unique_lock<std::mutex>();
  }
  void SetLevel(int held) noexcept {
    if (locks && held != level) {
      --locks->level_[static_cast<std::size_t>(level)];
      ++locks->level_[static_cast<std::size_t>(held)];
    }
    level = held;
  }
  template <class Each>
  static void ForSlots(unsigned mask, Each each) noexcept {
    for (; mask; mask &= mask - 1) each(static_cast<std::size_t>(std::countr_zero(mask)));
  }
  // Exclusive slots given back: counted as released before they leave the
  // count, so a lock refused by one finds either (see SlotLock).
  void GiveBack(unsigned mask) noexcept {
    mask &= exclusive;
    exclusive &= ~mask;
    if (!locks) return;
    ForSlots(mask, [this](std::size_t slot) {
      locks->released_[slot].fetch_add(1);
      locks->exclusive_[slot].fetch_sub(1);
    });
  }
  // The index's slots: only exclusive ones are counted, as only they refuse
  // a lock that waits (the write lock, and the recovery lock a reader asks
  // for shared while another rebuilds the index); the readers' shared marks
  // refuse only attempts SQLite retries itself. A slot is counted before it
  // is asked for and its release before it leaves the count: a lock refused
  // by the server's own holder finds it counted, or released since the ask
  // began (a rare false "own" is one more short wait, judged again).
  int SlotLock(int offset, int n, int flags) noexcept {
    const unsigned mask = ((1u << n) - 1u) << offset;
    const auto ask = [&] { return Real()->pMethods->xShmLock(Real(), offset, n, flags); };
    if (flags & SQLITE_SHM_UNLOCK) {
      const int rc = ask();
      if (rc == SQLITE_OK) GiveBack(mask);
      return rc;
    }
    const bool wants_exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
    if (!locks) {
      const int rc = ask();
      if (rc == SQLITE_OK && wants_exclusive) exclusive |= mask;
      return rc;
    }
    std::array<std::uint64_t, 8> released{};
    ForSlots(mask, [&](std::size_t slot) {
      released[slot] = locks->released_[slot].load();
      if (wants_exclusive) locks->exclusive_[slot].fetch_add(1);
    });
    const int rc = ask();
    if (rc == SQLITE_OK) {
      if (wants_exclusive) exclusive |= mask;
      return rc;
    }
    if (wants_exclusive) ForSlots(mask, [&](std::size_t slot) { locks->exclusive_[slot].fetch_sub(1); });
    if ((rc & 0xff) == SQLITE_BUSY) {
      bool own = false;
      ForSlots(mask, [&](std::size_t slot) {
        const std::uint32_t others = locks->exclusive_[slot].load() - ((exclusive >> slot) & 1u);
        own = own || others > 0 || locks->released_[slot].load() != released[slot];
      });
      Judge(own);
    }
    return rc;
  }
  // At the close: out of every count.
  void Leave() noexcept {
    GiveBack(~0u);
    const auto guard = Guard();
    if (locks) --locks->level_[static_cast<std::size_t>(level)];
    level = SQLITE_LOCK_NONE;
  }
  // Counted from now on, with what it took before (nothing, as a rule).
  void Join(const std::shared_ptr<DatabaseOwnLocks>& to, LockMet* to_met) noexcept {
    std::lock_guard guard(to->mutex_);
    locks = to;
    met = to_met;
    ++locks->level_[static_cast<std::size_t>(level)];
    ForSlots(exclusive, [this](std::size_t slot) { locks->exclusive_[slot].fetch_add(1); });
  }
  void Quit() noexcept { met = nullptr; }
  void Judge(bool own) noexcept {
    if (met) *met = own ? LockMet::Own : LockMet::Outside;
  }
  // Others of the layer at `level` or above.
  std::uint32_t OthersAtLeast(int at_least) const noexcept {
    std::uint32_t n = 0;
    for (int l = at_least; l <= SQLITE_LOCK_EXCLUSIVE; ++l)
      n += locks->level_[static_cast<std::size_t>(l)] - (level == l ? 1u : 0u);
    return n;
  }
  // What a refused file lock of `wanted` conflicted with: a shared lock
  // only with a pending or exclusive one, a reserved one with a reserved one
  // or more, a pending or exclusive one with any.
  void JudgeLevel(int wanted) noexcept {
    const int conflicting = wanted == SQLITE_LOCK_SHARED     ? SQLITE_LOCK_PENDING
                            : wanted == SQLITE_LOCK_RESERVED ? SQLITE_LOCK_RESERVED
                                                             : SQLITE_LOCK_SHARED;
    Judge(OthersAtLeast(conflicting) > 0);
  }
};

namespace {

using detail::OwnLockFile;

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs own_vfs{};
constexpr const char* kVfsName = "halvern-own-locks";

sqlite3_file* Real(sqlite3_file* file) noexcept { return OwnLockFile::Of(file).Real(); }
const sqlite3_io_methods& RealMethods(sqlite3_file* file) noexcept { return *Real(file)->pMethods; }

// The file lock the default VFS holds now (it may differ from the one asked:
// a refused exclusive lock stays pending).
int LevelHeld(OwnLockFile& file, int asked, int rc) noexcept {
  int level = 0;
  if (RealMethods(&file.base).xFileControl(file.Real(), SQLITE_FCNTL_LOCKSTATE, &level) == SQLITE_OK)
    return level;
  return rc == SQLITE_OK ? asked : file.level;
}

int ChangeLevel(sqlite3_file* f, int asked, bool lock) noexcept {
  auto& file = OwnLockFile::Of(f);
  const auto guard = file.Guard();
  const int rc = lock ? RealMethods(f).xLock(file.Real(), asked) : RealMethods(f).xUnlock(file.Real(), asked);
  file.SetLevel(LevelHeld(file, asked, rc));
  if (lock && file.locks && (rc & 0xff) == SQLITE_BUSY) file.JudgeLevel(asked);
  return rc;
}

int Close(sqlite3_file* f) noexcept {
  auto& file = OwnLockFile::Of(f);
  const int rc = RealMethods(f).xClose(file.Real());
  file.Leave();  // closing gave back whatever the file held
  file.~OwnLockFile();
  return rc;
}
int Read(sqlite3_file* f, void* to, int n, sqlite3_int64 at) noexcept {
  return RealMethods(f).xRead(Real(f), to, n, at);
}
int Write(sqlite3_file* f, const void* from, int n, sqlite3_int64 at) noexcept {
  return RealMethods(f).xWrite(Real(f), from, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) noexcept { return RealMethods(f).xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) noexcept { return RealMethods(f).xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) noexcept {
  return RealMethods(f).xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) noexcept { return ChangeLevel(f, level, true); }
int Unlock(sqlite3_file* f, int level) noexcept { return ChangeLevel(f, level, false); }
int CheckReservedLock(sqlite3_file* f, int* out) noexcept {
  return RealMethods(f).xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) noexcept {
  return RealMethods(f).xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) noexcept { return RealMethods(f).xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) noexcept { return RealMethods(f).xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** at) noexcept {
  return RealMethods(f).xShmMap(Real(f), region, size, extend, at);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) noexcept {
  return OwnLockFile::Of(f).SlotLock(offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) noexcept { RealMethods(f).xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int delete_flag) noexcept {
  auto& file = OwnLockFile::Of(f);
  file.GiveBack(~0u);  // the index's slots go with the mapping
  return RealMethods(f).xShmUnmap(file.Real(), delete_flag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) noexcept {
  if (RealMethods(f).iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return RealMethods(f).xFetch(Real(f), at, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) noexcept {
  if (RealMethods(f).iVersion < 3) return SQLITE_OK;
  return RealMethods(f).xUnfetch(Real(f), at, p);
}

const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};

// Only the main database file is counted: its file lock and its
// write-ahead index's slots are every lock a connection takes.
int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) noexcept {
  if (!(flags & SQLITE_OPEN_MAIN_DB)) return real_vfs->xOpen(real_vfs, name, f, flags, out_flags);
  auto* file = new (f) OwnLockFile{};
  const int rc = real_vfs->xOpen(real_vfs, name, file->Real(), flags, out_flags);
  // SQLite closes a file whose methods are set, even after a failed open.
  if (file->Real()->pMethods) {
    file->base.pMethods = &kMethods;
  } else {
    file->~OwnLockFile();
    f->pMethods = nullptr;
  }
  return rc;
}

OwnLockFile* MainFileOf(sqlite3* db) noexcept {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f ||
      f->pMethods != &kMethods)
    return nullptr;
  return &OwnLockFile::Of(f);
}

}  // namespace

const char* DatabaseOwnLocks::VfsName() {
  static std::once_flag once;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    own_vfs = *real_vfs;
    own_vfs.pNext = nullptr;
    own_vfs.zName = kVfsName;
    own_vfs.szOsFile = static_cast<int>(OwnLockFile::Offset()) + real_vfs->szOsFile;
    own_vfs.xOpen = Open;
    sqlite3_vfs_register(&own_vfs, 0);
  });
  return kVfsName;
}

bool DatabaseOwnLocks::Attach(const std::shared_ptr<DatabaseOwnLocks>& locks, sqlite3* db,
                              LockMet* met) noexcept {
  auto* file = MainFileOf(db);
  if (!file || !locks || file->locks) return false;
  file->Join(locks, met);
  return true;
}

void DatabaseOwnLocks::Detach(sqlite3* db) noexcept {
  if (auto* file = MainFileOf(db)) file->Quit();
}

}  // namespace halvern::relay::web
