#pragma once
// Changed-row tracking, for component types that opt in (kNotesChangedRows):
// a large value in many rows of which few change an update, such as the
// world's cell scopes. Their delta sender looks at the rows that may have
// changed instead of reading every row's mask each update.
//
// What may have changed reaches a heap two ways:
//  - the store's own row writes (adds, sets, moves between archetypes, swap
//    removals, batch creation) note the row on its heap (StructHeap<>::NoteRow);
//  - a value's setters log its address here, in the calling thread's log
//    (ChangedRowLog<T>::Note); the reader on that thread turns the
//    addresses into rows of its heaps (ChangedRowReader.hpp).
// Whatever cannot be followed row by row makes the heap read every row once
// (ChangedRowNotes::walk_all): a column that moved, a full list, a mark on a
// thread no reader drains, a row of another store. A row noted that did not
// change costs one mask check.
//
// Addresses handed to writers outside the store (mods) are followed for as
// long as they are good:
//  - a row's address (a mod's component slot, StructHeap<>::GetComponentPointer)
//    until the column is next resized: the row is held, and read at every
//    look until then;
//  - a chunk's column (a mod's chunk query, ChunkLoan) to the end of the
//    update that lent it: the heap's next two looks read every row, the
//    reader's once per update, so a write after this update's look is read
//    by the next one.
//
// Threads: a thread's log is written and drained on that thread alone. The
// count of marks on threads without a reader, each heap's walk_all, lent
// looks and address range are atomics; a row's address may be handed out on
// any thread, so a row already held is found so by an atomic read, and a
// new hold, the look that reads the held rows and a resize take the heap's
// hold mutex; the registry of heaps is under a mutex.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kelpie::engine::ecs {

template <class T>
inline constexpr bool kNotesChangedRows = requires {
  requires T::kNotesChangedRows;
};

// The rows of one heap that may have changed since its reader last looked.
// Written under the store's lock, read by the store's reader.
struct ChangedRowNotes {
  // Beyond this many noted rows the heap is read whole instead.
  static constexpr std::size_t kMaxRows = 4096;

  std::vector<int> rows;
  // Read every row next time; starts set, so the first look is whole.
  std::atomic<bool> walk_all{true};
  // The column's bytes, for resolving another thread's logged addresses.
  std::atomic<const char*> begin{nullptr};
  std::atomic<const char*> end{nullptr};
  // The reader that last consumed the notes; a second one makes the heap
  // shared, read whole from then on, since each would take the other's rows.
  const void* reader = nullptr;
  bool shared = false;
  // Where the next bounded sweep of unnoted rows starts (ChangedRowReader).
  int sweep_at = 0;

  // Rows whose address was handed out (see the top): a bit per row. A row
  // already held is found so without a lock; a new hold, the look that reads
  // the held rows and a resize take held_mutex. held_count is read without it.
  std::mutex held_mutex;
  std::atomic<int> held_count{0};
  int held_first = 0;
  int held_last = -1;
  // Looks left that read every row for a chunk lent out.
  std::atomic<int> lent_looks{0};

  void Note(int row) {
    if (walk_all.load(std::memory_order_relaxed)) return;
    if (rows.size() >= kMaxRows) {
      walk_all.store(true, std::memory_order_relaxed);
      return;
    }
    rows.push_back(row);
  }
  void SetRange(const void* data, std::size_t bytes) noexcept {
    const char* from = static_cast<const char*>(data);
    begin.store(from, std::memory_order_relaxed);
    end.store(from + bytes, std::memory_order_relaxed);
  }
  // The column was resized. If its block moved, logged addresses no longer
  // name its rows. Held addresses are no longer good: their rows are noted
  // once more, for what was written through them before.
  void Resized(const void* data, std::size_t bytes) {
    if (data != begin.load(std::memory_order_relaxed)) walk_all.store(true, std::memory_order_relaxed);
    SetRange(data, bytes);
    if (held_count.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(held_mutex);
    ForEachHeldLocked([&](int row) { Note(row); });
    HeldBits& bits = *held_.load(std::memory_order_relaxed);
    for (std::size_t word = 0; word < bits.words; ++word) bits.bits[word].store(0, std::memory_order_relaxed);
    held_count.store(0, std::memory_order_relaxed);
    held_first = 0;
    held_last = -1;
  }

  // A row's address was handed out; `capacity` is the column's length. A row
  // already held is found so inline, without the lock; a new hold is out of
  // line, so this stays small where it is inlined (every slot handed out).
  void Hold(int row, int capacity) {
    if (row < 0 || row >= capacity) return;
    const std::size_t word = static_cast<std::size_t>(row) >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (row & 63);
    if (const HeldBits* bits = held_.load(std::memory_order_acquire);
        bits != nullptr && word < bits->words && (bits->bits[word].load(std::memory_order_relaxed) & bit))
      return;
    HoldNew(row, capacity);
  }
  int HeldCount() const noexcept { return held_count.load(std::memory_order_relaxed); }
  // f(row) for each held row, ascending.
  template <class F>
  void ForEachHeld(F&& f) {
    if (held_count.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(held_mutex);
    ForEachHeldLocked(f);
  }

  // A chunk of the column was lent out and has come back (ChunkLoan).
  void Lent() noexcept { lent_looks.store(2, std::memory_order_relaxed); }
  // A look's share of the lent looks: true when it reads every row.
  bool TakeLentLook() noexcept {
    int left = lent_looks.load(std::memory_order_relaxed);
    if (left == 0) return false;
    // A loan that came back meanwhile keeps its two.
    lent_looks.compare_exchange_strong(left, left - 1, std::memory_order_relaxed);
    return true;
  }

 private:
  // The held bits of one column length. A longer column gets a new block and
  // the old one stays (a hold may still be reading it without the lock)
  // until the notes go: blocks only grow, so those kept add up to less than
  // the last one.
  struct HeldBits {
    explicit HeldBits(std::size_t n) : words(n), bits(std::make_unique<std::atomic<std::uint64_t>[]>(n)) {}
    std::size_t words;
    std::unique_ptr<std::atomic<std::uint64_t>[]> bits;
    std::unique_ptr<HeldBits> before;
  };

  // Takes held_mutex and sets the row's bit (ChangedRowLog.cpp).
  [[gnu::noinline]] void HoldNew(int row, int capacity);

  // Under held_mutex: the block, at least `words` long.
  HeldBits& HeldWords(std::size_t words) {
    HeldBits* bits = held_.load(std::memory_order_relaxed);
    if (bits != nullptr && bits->words >= words) return *bits;
    auto next = std::make_unique<HeldBits>(bits == nullptr ? words : std::max(words, 2 * bits->words));
    for (std::size_t word = 0; word < next->words; ++word) {
      const std::uint64_t kept =
          bits != nullptr && word < bits->words ? bits->bits[word].load(std::memory_order_relaxed) : 0;
      next->bits[word].store(kept, std::memory_order_relaxed);
    }
    next->before = std::move(held_block_);
    held_block_ = std::move(next);
    held_.store(held_block_.get(), std::memory_order_release);
    return *held_block_;
  }

  template <class F>
  void ForEachHeldLocked(F&& f) {
    if (held_last < 0) return;
    const HeldBits& held = *held_.load(std::memory_order_relaxed);
    for (std::size_t word = static_cast<std::size_t>(held_first) >> 6,
                     last = static_cast<std::size_t>(held_last) >> 6;
         word <= last; ++word)
      for (std::uint64_t bits = held.bits[word].load(std::memory_order_relaxed); bits != 0; bits &= bits - 1)
        f(static_cast<int>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
  }

  std::unique_ptr<HeldBits> held_block_;  // the newest block, owning those before it
  std::atomic<HeldBits*> held_{nullptr};
};

namespace detail {
// One thread's log of one type. Trivial, so reaching it costs no guard.
struct ChangedRowLocal {
  const void** entries = nullptr;
  std::uint32_t size = 0;
  bool overflow = false;
  // The readers' generation this log was armed for; a log of another
  // generation is read by no reader, and its thread's marks only count.
  std::uint64_t generation = 0;
};
}  // namespace detail

template <class T>
class ChangedRowLog {
 public:
  static constexpr std::uint32_t kCapacity = 4096;

  // From the value's setters: the value at `value` changed. A thread whose
  // log no reader drains only counts the mark, and every reader then reads
  // its heaps whole once.
  static void Note(const T* value) noexcept {
    detail::ChangedRowLocal& local = local_;
    if (local.generation != generation_.load(std::memory_order_relaxed)) [[unlikely]] {
      foreign_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (local.size != 0 && local.entries[local.size - 1] == value) return;
    if (local.size < kCapacity)
      local.entries[local.size++] = value;
    else
      local.overflow = true;
  }

  // Marks on threads whose log no reader drains, ever counted.
  static std::uint64_t ForeignMarks() noexcept { return foreign_.load(std::memory_order_relaxed); }

  // This thread's log (reader side).
  static detail::ChangedRowLocal& Local() {
    detail::ChangedRowLocal& local = local_;
    if (local.entries == nullptr) [[unlikely]] {
      storage_.entries = std::make_unique<const void*[]>(kCapacity);
      local.entries = storage_.entries.get();
    }
    return local;
  }
  // A reader left a thread or ended: every log stops being read until its
  // thread's reader arms it again, so that a thread whose reader left only
  // counts its marks.
  static void NewGeneration() noexcept { generation_.fetch_add(1, std::memory_order_relaxed); }
  static std::uint64_t Generation() noexcept { return generation_.load(std::memory_order_relaxed); }

  // Every tracked heap of T in the process, whatever its store.
  static void Register(ChangedRowNotes& notes) {
    std::lock_guard lock(registry_mutex_);
    registry_.push_back(&notes);
  }
  static void Unregister(ChangedRowNotes& notes) noexcept {
    std::lock_guard lock(registry_mutex_);
    registry_.erase(std::remove(registry_.begin(), registry_.end(), &notes), registry_.end());
  }
  // f(ChangedRowNotes&) for each registered heap, under the registry's lock.
  template <class F>
  static void ForEachRegistered(F&& f) {
    std::lock_guard lock(registry_mutex_);
    for (ChangedRowNotes* notes : registry_) f(*notes);
  }

 private:
  static inline constinit thread_local detail::ChangedRowLocal local_{};
  // Owns the entries; at the thread's end the log stops being read first.
  struct Storage {
    std::unique_ptr<const void*[]> entries;
    ~Storage() { local_ = detail::ChangedRowLocal{}; }
  };
  static inline thread_local Storage storage_;
  static inline std::atomic<std::uint64_t> foreign_{0};
  static inline std::atomic<std::uint64_t> generation_{1};
  static inline std::mutex registry_mutex_;
  static inline std::vector<ChangedRowNotes*> registry_;
};

}  // namespace kelpie::engine::ecs
