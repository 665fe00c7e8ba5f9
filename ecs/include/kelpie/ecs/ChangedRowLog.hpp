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
// (ChangedRowNotes::walk_all): a column that moved, a full list, an address
// handed out to raw writers, a mark on a thread no reader drains, a row of
// another store. A row noted that did not change costs one mask check.
//
// Threads: a thread's log is written and drained on that thread alone. The
// count of marks on threads without a reader, each heap's walk_all and its
// address range are atomics; the registry of heaps is under a mutex.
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
  // name its rows.
  void Resized(const void* data, std::size_t bytes) noexcept {
    if (data != begin.load(std::memory_order_relaxed)) walk_all.store(true, std::memory_order_relaxed);
    SetRange(data, bytes);
  }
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
