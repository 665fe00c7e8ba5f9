#pragma once
// Reads the rows of one store's heaps of T that may have changed (see
// ChangedRowLog.hpp), for a type that notes them. One reader per store and
// type, on the thread that updates the store, within one walk of the
// store's heaps of T under its lock:
//   Start(); ForEach(heap, count, ...) per heap, in the walk's order; Finish().
// Rows come in ascending order, as a walk of every row meets them.
//
// A debug build also reads every row after each partial look and stops the
// process if a changed row was left out: a row write that no path noted.
// A release build instead adds kSweepRows rows in turn to each look, so that
// such a write is sent late rather than never.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "halvern/native/TypeDescriptor.hpp"
#include "kelpie/ecs/ChangedRowLog.hpp"
#include "kelpie/ecs/StructHeap.hpp"

namespace kelpie::engine::ecs {

template <class T>
class ChangedRowReader {
  static_assert(kNotesChangedRows<T>, "the type does not note its changed rows");

 public:
  static constexpr int kSweepRows = 64;
  static constexpr int kScanBlock = 16;

  ChangedRowReader() {
    entries_.reserve(ChangedRowLog<T>::kCapacity);
    rows_.reserve(2 * ChangedRowNotes::kMaxRows + kSweepRows + 1);
    seen_.reserve(16);
  }
  ~ChangedRowReader() {
    if (bound_ != std::thread::id{}) ChangedRowLog<T>::NewGeneration();
  }
  ChangedRowReader(const ChangedRowReader&) = delete;
  ChangedRowReader& operator=(const ChangedRowReader&) = delete;

  // Takes this thread's log, which logs the thread's marks from now on.
  // The first look on a thread reads every row: marks made before it went
  // to another thread's log.
  void Start() {
    detail::ChangedRowLocal& local = ChangedRowLog<T>::Local();
    bool moved = false;
    if (bound_ != std::this_thread::get_id()) {
      // Leaving a thread: its log may have no reader now.
      if (bound_ != std::thread::id{}) ChangedRowLog<T>::NewGeneration();
      bound_ = std::this_thread::get_id();
      moved = true;
    }
    if (local.generation != ChangedRowLog<T>::Generation()) {
      // Armed before the foreign count is read: a mark elsewhere after
      // this point is counted below.
      local.generation = ChangedRowLog<T>::Generation();
      moved = true;
    }
    const std::uint64_t foreign = ChangedRowLog<T>::ForeignMarks();
    whole_ = moved || foreign != foreign_seen_ || local.overflow;
    foreign_seen_ = foreign;
    lost_ = local.overflow;
    entries_.assign(local.entries, local.entries + local.size);
    local.size = 0;
    local.overflow = false;
    std::sort(entries_.begin(), entries_.end());
    entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
    matched_ = 0;
    seen_.clear();
  }

  // For each row below `count` that may have changed and for which
  // changed(row) holds, in ascending order: visit(row).
  template <class Changed, class Visit>
  void ForEach(StructHeap<T>& heap, int count, Changed&& changed, Visit&& visit) {
    ChangedRowNotes& notes = *heap.ChangedRows();
    seen_.push_back(&notes);
    if (notes.reader != this) {
      if (notes.reader != nullptr) notes.shared = true;
      notes.reader = this;
    }
    TakeLogged(heap, notes);
    ++looks_;
    // Each operand is evaluated: a lent look is spent whatever else holds.
    const bool lent = notes.TakeLentLook();
    const bool whole = notes.walk_all.exchange(false, std::memory_order_relaxed) | lent | whole_ |
                       notes.shared |
                       (static_cast<std::size_t>(notes.HeldCount()) > ChangedRowNotes::kMaxRows);
    if (whole) {
      ++whole_looks_;
      notes.rows.clear();
      ForEachOfAll(count, changed, visit);
      return;
    }
    rows_.assign(notes.rows.begin(), notes.rows.end());
    notes.rows.clear();
    notes.ForEachHeld([&](int row) { rows_.push_back(row); });
#ifdef NDEBUG
    AddSweep(notes, count);
#endif
    std::sort(rows_.begin(), rows_.end());
    rows_.erase(std::unique(rows_.begin(), rows_.end()), rows_.end());
    for (const int row : rows_) {
      if (row >= count) break;
      if (changed(row)) visit(row);
    }
#ifndef NDEBUG
    for (int row = 0; row < count; ++row)
      if (changed(row) && !std::binary_search(rows_.begin(), rows_.end(), row)) MissedRow(row);
#endif
  }

  // For each row below `count` for which changed(row) holds, in ascending
  // order: visit(row). `changed` is asked of kScanBlock rows together first,
  // and of each only in a block where one holds: the rows' loads then go
  // out together rather than behind one branch each, which made a look at
  // every row of a wide type about twice as dear.
  template <class Changed, class Visit>
  static void ForEachOfAll(int count, Changed&& changed, Visit&& visit) {
    int row = 0;
    for (; row + kScanBlock <= count; row += kScanBlock) {
      bool any = false;
      for (int k = 0; k < kScanBlock; ++k) any |= static_cast<bool>(changed(row + k));
      if (!any) continue;
      for (int k = 0; k < kScanBlock; ++k)
        if (changed(row + k)) visit(row + k);
    }
    for (; row < count; ++row)
      if (changed(row)) visit(row);
  }

  // Heap looks so far, and those that read every row.
  std::uint64_t Looks() const noexcept { return looks_; }
  std::uint64_t WholeLooks() const noexcept { return whole_looks_; }

  // Ends the look: logged addresses of no heap walked here may be rows of
  // another store, whose heaps are then read whole.
  void Finish() {
    if (matched_ == entries_.size() && !lost_) return;
    ChangedRowLog<T>::ForEachRegistered([&](ChangedRowNotes& notes) {
      if (std::find(seen_.begin(), seen_.end(), &notes) != seen_.end()) return;
      if (lost_) {
        notes.walk_all.store(true, std::memory_order_relaxed);
        return;
      }
      const void* begin = notes.begin.load(std::memory_order_relaxed);
      const void* end = notes.end.load(std::memory_order_relaxed);
      const auto first = std::lower_bound(entries_.begin(), entries_.end(), begin);
      if (first != entries_.end() && *first < end) notes.walk_all.store(true, std::memory_order_relaxed);
    });
  }

 private:
  // The logged addresses inside the heap's block become its rows.
  void TakeLogged(StructHeap<T>& heap, ChangedRowNotes& notes) {
    const T* begin = heap.Components();
    const T* end = begin + heap.ComponentsLength();
    auto first = std::lower_bound(entries_.begin(), entries_.end(), static_cast<const void*>(begin));
    auto last = std::lower_bound(first, entries_.end(), static_cast<const void*>(end));
    matched_ += static_cast<std::size_t>(last - first);
    for (auto at = first; at != last; ++at) {
      const std::uintptr_t offset =
          reinterpret_cast<std::uintptr_t>(*at) - reinterpret_cast<std::uintptr_t>(begin);
      if (offset % sizeof(T) == 0) notes.Note(static_cast<int>(offset / sizeof(T)));
    }
  }

  // The next kSweepRows rows in turn, whatever the notes say.
  void AddSweep(ChangedRowNotes& notes, int count) {
    if (count <= 0) return;
    int at = notes.sweep_at < count ? notes.sweep_at : 0;
    const int rows = std::min(kSweepRows, count);
    for (int i = 0; i < rows; ++i) {
      rows_.push_back(at);
      if (++at == count) at = 0;
    }
    notes.sweep_at = at;
  }

  [[noreturn]] static void MissedRow(int row) {
    std::fprintf(stderr, "changed-row tracking: row %d of %.*s changed, and no write noted it\n", row,
                 static_cast<int>(halvern::DescriptorOf<T>().name.size()),
                 halvern::DescriptorOf<T>().name.data());
    std::abort();
  }

  std::vector<const void*> entries_;  // this look's logged addresses, sorted
  std::vector<int> rows_;
  std::vector<const ChangedRowNotes*> seen_;
  std::size_t matched_ = 0;
  std::uint64_t looks_ = 0;
  std::uint64_t whole_looks_ = 0;
  std::uint64_t foreign_seen_ = 0;
  std::thread::id bound_{};  // the thread whose log this reader takes
  bool whole_ = true;
  bool lost_ = false;
};

}  // namespace kelpie::engine::ecs
