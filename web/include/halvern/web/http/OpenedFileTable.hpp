#pragma once
// The files answers are read from, one descriptor for every answer of the
// same file: an answer holds its file until its reader is done (an HTTP/2
// stream at a zero window until its send time-out), so without sharing one
// connection's hundred streams of a save would hold a hundred descriptors.
// A file is known by (device, inode, size, last-write time, real path): a
// save replaced by a rename is a new inode, so its old and new downloads
// each read the file they opened. Reads are pread at the answer's own
// offset (and sendfile with an explicit one), never the descriptor's file
// position, so sharing is safe. An entry goes with the last answer of its
// file: a descriptor no answer holds is closed at once (an open is cheap,
// and a kept one would need a look at the disk to be trusted again).
// Two tables, two bounds:
// - `Saves()`: unbounded here, as each answer of a save is charged a
//   descriptor of its caller in the server's ledger (`FileHold`).
// - `Served()`: the panel's and the mods' files (`ServedFolder`), the
//   operator's, read by anyone, charged to no caller; bounded instead
//   (`SetCapacity`, the host's `DescriptorBudget::served`, outside the
//   reserve): at most `Bound::files` distinct files, `Bound::leaving` more
//   closed for room but not yet gone, `Bound::opening` more opens under
//   way, never more than the capacity together. A new file at a full table
//   makes room from the entry furthest behind (`TransferPace`, the rule of
//   every shared pool): the one whose nearest-to-done reader has the
//   longest time left, every reader judged (`AnswerProgress::Closable`);
//   its readers are closed (`AnswerProgress::Close`, each its answer
//   alone), its place is the newcomer's at once and its descriptor goes
//   when they end. Only whole entries are taken: closing some readers of a
//   file gives nothing back, and by pace a file that a fast reader shares
//   is never taken while one read by slow readers alone is there. Each entry is
//   counted to the caller whose answer opened it (`AnswerProgress::Caller`,
//   its address key), so that a few callers cannot hold the table: a
//   caller holding half of its files opens no more (refused for its own
//   share, closing nobody), and a newcomer holding fewer than the largest
//   holder less one, and less than an even share of the table, takes that
//   holder's entry furthest behind first (by its nearest-to-done reader),
//   young or not (what churns among equals goes by the pace rule, so a
//   stranger's stream of new files never starves an honest reader; half of
//   `Bound::leaving` is kept for such takes). A reader's first second is its
//   caller's (`HoldingRuns`, from the first file it held without a break),
//   so strangers that replace their readers before each is a second old
//   renew none; and a caller whose reader was closed for room takes
//   nobody's place by pace within the retry delay. With nothing to take the
//   open is refused (`Full`, answered 503 with Retry-After, never 404).
// Threads: any; one mutex per table, held for a lookup, a removal or a
// choice of room, never while an answer is closed or a line logged.
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/web/http/HoldingRuns.hpp"
#include "halvern/web/http/OpenedFile.hpp"
#include "halvern/web/http/TransferPace.hpp"

namespace halvern::relay::web {

class AnswerProgress;

class OpenedFileTable {
 public:
  // The parts of a capacity (0: unbounded).
  struct Bound {
    std::size_t files = 0, leaving = 0, opening = 0;
  };
  static Bound Split(std::size_t capacity) noexcept;
  // Before the host sizes it.
  static constexpr std::size_t kDefaultServedCapacity = 256;

  static OpenedFileTable& Saves();
  static OpenedFileTable& Served();

  explicit OpenedFileTable(std::size_t capacity = 0);
  ~OpenedFileTable();
  OpenedFileTable(const OpenedFileTable&) = delete;
  OpenedFileTable& operator=(const OpenedFileTable&) = delete;

  // From here on (the files held stay until their answers end).
  void SetCapacity(std::size_t capacity) noexcept;
  std::size_t Capacity() const noexcept { return capacity_.load(std::memory_order_relaxed); }

  // A place for one open under way, taken before `open` and given back
  // when it goes (after `Share`). Empty when the table has no room for
  // another open now: the open must not be tried. Move-only.
  class Opening {
   public:
    Opening() = default;
    Opening(Opening&& other) noexcept : table_(std::exchange(other.table_, nullptr)) {}
    Opening& operator=(Opening&& other) noexcept;
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;
    ~Opening() { Release(); }
    explicit operator bool() const noexcept { return table_ != nullptr; }
    void Release() noexcept;

   private:
    friend class OpenedFileTable;
    explicit Opening(OpenedFileTable* table) noexcept : table_(table) {}
    OpenedFileTable* table_ = nullptr;
  };
  Opening BeginOpen() noexcept;

  enum class Outcome { Shared, Full };
  // The opened file of `fd` (owned from here on), whose fstat is `st`, held
  // for the answer `answer` (none: an open for a look, never taken for
  // room) until the last copy of what is returned goes: the one already
  // held for the same file (`fd` then closed), or a new one. Null (`fd`
  // closed) when the table is full and nothing could be taken for room, or
  // no memory could be had (`outcome` tells which).
  // `now`: the time of the open (a test's clock).
  std::shared_ptr<const OpenedFile> Share(
      int fd, const struct stat& st, std::string real_path,
      const std::shared_ptr<AnswerProgress>& answer = {}, Outcome* outcome = nullptr,
      TransferPace::Clock::time_point now = TransferPace::Clock::now()) noexcept;

  // Distinct files held now, and every descriptor the table has open
  // (those closed for room and not yet gone among them).
  std::size_t Held();
  std::size_t Open();
  // Entries taken for room, in all.
  std::uint64_t TakenForRoom() const noexcept { return taken_.load(std::memory_order_relaxed); }

 private:
  struct Entry;
  struct Hold;
  struct Forget;
  struct FileKey {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::string real_path;
    auto operator<=>(const FileKey&) const = default;
  };

  // Of an entry's readers, the one nearest to done (the entry is free no
  // sooner), its time left and its caller's run; no answer when a reader
  // cannot be closed (a look, an answer going) or, `judged`, is not
  // closable by pace yet (locked).
  struct Nearest {
    const AnswerProgress* answer = nullptr;
    TransferPace::Clock::duration left{};
    TransferPace::Clock::time_point run = TransferPace::Clock::time_point::max();
  };
  static Nearest NearestOf(const Entry& entry, TransferPace::Clock::time_point now, bool judged);
  // The entry to take for a newcomer of `caller` holding `held` entries
  // (locked): the largest holder's furthest behind when it holds more
  // than one more, else (`by_pace`) the furthest behind of all; null when
  // none may be.
  std::shared_ptr<Entry> ToTake(const std::string* caller, std::size_t held, bool by_pace,
                                TransferPace::Clock::time_point now) const;
  // Counts `entry` in (+1) or out (-1) of its caller's entries (locked).
  void CountCaller(Entry& entry, int delta);
  std::size_t HeldBy(const std::string* caller) const;  // locked
  void LogFull(std::size_t held, bool taken) noexcept;

  std::atomic<std::size_t> capacity_;
  std::mutex mutex_;
  std::map<FileKey, std::shared_ptr<Entry>> files_;
  std::map<std::string, std::size_t, std::less<>> callers_;  // entries in files_ by caller
  std::size_t leaving_ = 0, opening_ = 0;
  HoldingRuns runs_;  // of the readers' callers
  std::atomic<std::uint64_t> taken_{0};
  logging::Logger logger_;
  logging::LogRateLimiter log_limiter_;
};

}  // namespace halvern::relay::web
