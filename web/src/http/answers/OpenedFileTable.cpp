#include "halvern/web/http/OpenedFileTable.hpp"

#include <unistd.h>

#include <algorithm>
#include <compare>
#include <new>
#include <utility>
#include <vector>

#include "halvern/web/http/AnswerProgress.hpp"
#include "halvern/web/http/CallerLedger.hpp"
#include "halvern/web/http/TransferPace.hpp"

namespace halvern::relay::web {

// One distinct file: its descriptor (while an answer holds it) and the
// answers that do. Changed under the table's lock only.
struct OpenedFileTable::Entry {
  FileKey key;
  const OpenedFile* file = nullptr;  // which one, so a later one of the same key is not erased
  std::weak_ptr<const OpenedFile> weak;
  std::vector<Hold*> holds;
  std::shared_ptr<const std::string> caller;  // of the answer that opened it (none: unknown)
  bool counted = false;                       // in its caller's count
  bool leaving = false;                       // taken for room: its readers are being closed
};

// One answer's copy of a file, in its entry's list while it lives, and
// one hold of its caller's run (`HoldingRuns`) once kept.
struct OpenedFileTable::Hold {
  Hold(OpenedFileTable& t, std::shared_ptr<Entry> e, std::shared_ptr<const OpenedFile> f,
       std::weak_ptr<AnswerProgress> a)
      : table(t), entry(std::move(e)), file(std::move(f)), answer(std::move(a)) {}
  ~Hold() {
    {
      std::lock_guard lock(table.mutex_);
      auto& holds = entry->holds;
      if (const auto it = std::find(holds.begin(), holds.end(), this); it != holds.end()) {
        *it = holds.back();
        holds.pop_back();
      }
    }
    if (caller) table.runs_.End(*caller, TransferPace::Clock::now());
    // The file (and with the last copy its descriptor) goes after the lock.
  }
  OpenedFileTable& table;
  std::shared_ptr<Entry> entry;
  std::shared_ptr<const OpenedFile> file;
  std::weak_ptr<AnswerProgress> answer;
  std::shared_ptr<const std::string> caller;  // whose run it holds (none: no caller, or not kept)
  TransferPace::Clock::time_point run = TransferPace::Clock::time_point::max();  // its start
};

// A file's last owner: its entry goes (unless a newer file of the same key
// took its place meanwhile), then its descriptor.
// Weak: the entry holds the file's weak count, which keeps this deleter;
// the entry outlives it (a hold, or the opener, holds both, the file
// going first).
struct OpenedFileTable::Forget {
  OpenedFileTable* table;
  std::weak_ptr<Entry> weak_entry;
  void operator()(const OpenedFile* gone) const noexcept {
    if (const auto entry = weak_entry.lock()) {
      std::lock_guard lock(table->mutex_);
      if (entry->leaving) {
        --table->leaving_;
      } else if (auto e = table->files_.find(entry->key); e != table->files_.end() && e->second == entry) {
        table->CountCaller(*entry, -1);
        table->files_.erase(e);
      }
    }
    delete gone;
  }
};

OpenedFileTable::Bound OpenedFileTable::Split(std::size_t capacity) noexcept {
  if (capacity == 0) return {};
  Bound bound;
  bound.opening = std::clamp<std::size_t>(capacity / 16, 1, 64);
  bound.leaving = capacity >= 3 ? std::clamp<std::size_t>(capacity / 16, 1, 256) : 0;
  bound.files = capacity > bound.opening + bound.leaving ? capacity - bound.opening - bound.leaving : 1;
  return bound;
}

OpenedFileTable& OpenedFileTable::Saves() {
  static auto* table = new OpenedFileTable(0);  // never destroyed: answers may end after exit's destructors
  return *table;
}

OpenedFileTable& OpenedFileTable::Served() {
  static auto* table = new OpenedFileTable(kDefaultServedCapacity);  // as Saves()
  return *table;
}

OpenedFileTable::OpenedFileTable(std::size_t capacity)
    : capacity_(capacity), logger_(logging::GetLogger("Halvern.Relay.Web.HttpServer")) {}

OpenedFileTable::~OpenedFileTable() = default;

void OpenedFileTable::SetCapacity(std::size_t capacity) noexcept {
  capacity_.store(capacity, std::memory_order_relaxed);
}

OpenedFileTable::Opening& OpenedFileTable::Opening::operator=(Opening&& other) noexcept {
  if (this != &other) {
    Release();
    table_ = std::exchange(other.table_, nullptr);
  }
  return *this;
}

void OpenedFileTable::Opening::Release() noexcept {
  if (!table_) return;
  std::lock_guard lock(table_->mutex_);
  --table_->opening_;
  table_ = nullptr;
}

OpenedFileTable::Opening OpenedFileTable::BeginOpen() noexcept {
  const auto bound = Split(Capacity());
  std::lock_guard lock(mutex_);
  if (bound.opening != 0 && opening_ >= bound.opening) return {};
  ++opening_;
  return Opening(this);
}

void OpenedFileTable::CountCaller(Entry& e, int delta) {
  if (!e.caller || e.counted == (delta > 0)) return;
  if (delta > 0) {
    // Counted only once the count is there: a failed allocation leaves
    // the entry uncounted, never counted twice out.
    auto [it, added] = callers_.try_emplace(*e.caller, 0);
    ++it->second;
    e.counted = true;
    return;
  }
  e.counted = false;
  if (auto it = callers_.find(*e.caller); it != callers_.end() && --it->second == 0) callers_.erase(it);
}

std::size_t OpenedFileTable::HeldBy(const std::string* caller) const {
  if (!caller) return 0;
  const auto it = callers_.find(*caller);
  return it == callers_.end() ? 0 : it->second;
}

OpenedFileTable::Nearest OpenedFileTable::NearestOf(const Entry& entry, TransferPace::Clock::time_point now,
                                                    bool judged) {
  Nearest nearest;
  if (entry.holds.empty()) return nearest;
  for (const Hold* hold : entry.holds) {
    const auto answer = hold->answer.lock();
    // A look, or an answer that is going: not this one's to close.
    if (!answer) return {};
    if (judged && !answer->Pace().Closable(answer->Left(), now, TransferPace::kJudgedAfter, hold->run))
      return {};
    if (const auto left = answer->TimeLeft(now); !nearest.answer || left < nearest.left)
      nearest = {answer.get(), left, hold->run};
  }
  // Its readers' answers outlive the caller's look: each is held by its hold.
  return nearest;
}

std::shared_ptr<OpenedFileTable::Entry> OpenedFileTable::ToTake(const std::string* caller, std::size_t held,
                                                                bool by_pace,
                                                                TransferPace::Clock::time_point now) const {
  // The largest holder, when it holds more than one more than the newcomer:
  // its entry furthest behind goes, young or not, so that what churns among
  // other callers' readers never starves one who holds less.
  const std::string* largest = nullptr;
  std::size_t most = 0;
  for (const auto& [key, count] : callers_)
    if (count > most && (!caller || key != *caller)) {
      largest = &key;
      most = count;
    }
  // Only for one below an even share of what the table holds (among the
  // callers holding, the newcomer counted): strangers whose counts differ
  // do not take each other's places by it.
  const auto callers = callers_.size() + (held == 0 ? 1 : 0);
  const bool below_even = held * callers < files_.size();
  if (largest && most > held + 1 && below_even) {
    const std::shared_ptr<Entry>* chosen = nullptr;
    TransferPace::Clock::duration longest{};
    for (const auto& [key, entry] : files_) {
      if (!entry->caller || *entry->caller != *largest) continue;
      const auto nearest = NearestOf(*entry, now, false);
      if (nearest.answer && (!chosen || nearest.left > longest)) {
        chosen = &entry;
        longest = nearest.left;
      }
    }
    if (chosen) return *chosen;
  }
  // A caller whose reader was closed for room within the retry delay takes
  // nobody's place by pace: told to come back, it does not churn others.
  if (!by_pace || (caller && runs_.ClosedSince(*caller, now - TransferPace::kRetryAfter))) return nullptr;
  FurthestBehind<const std::shared_ptr<Entry>> pick(now);
  for (const auto& [key, entry] : files_)
    if (const auto nearest = NearestOf(*entry, now, true); nearest.answer)
      pick.Consider(&entry, nearest.answer->Pace(), nearest.answer->Left(), nearest.run);
  return pick.Chosen() ? *pick.Chosen() : nullptr;
}

std::shared_ptr<const OpenedFile> OpenedFileTable::Share(int fd, const struct stat& st, std::string real_path,
                                                         const std::shared_ptr<AnswerProgress>& answer,
                                                         Outcome* outcome,
                                                         TransferPace::Clock::time_point now) noexcept {
  if (outcome) *outcome = Outcome::Shared;
  std::unique_ptr<OpenedFile> owned;
  try {
    owned = std::make_unique<OpenedFile>(fd, static_cast<std::uint64_t>(st.st_size), st.st_mtime, real_path);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return nullptr;
  }
  std::vector<std::shared_ptr<AnswerProgress>> closes;
  std::shared_ptr<const OpenedFile> result;
  std::size_t held = 0;
  bool full = false;
  try {
    auto entry = std::make_shared<Entry>();
    entry->key =
        FileKey{static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_size),        static_cast<std::int64_t>(st.st_mtim.tv_sec),
                static_cast<std::int64_t>(st.st_mtim.tv_nsec), std::move(real_path)};
    entry->file = owned.get();
    // Made outside the lock, which its deleter takes.
    std::shared_ptr<const OpenedFile> file(owned.release(), Forget{this, entry});
    auto hold = std::make_shared<Hold>(*this, entry, nullptr, answer);
    const auto bound = Split(Capacity());
    {
      std::lock_guard lock(mutex_);
      auto [it, added] = files_.try_emplace(entry->key);
      std::shared_ptr<const OpenedFile> held_file;
      if (!added) held_file = it->second->weak.lock();
      const std::string* caller = answer && answer->Caller() ? answer->Caller().get() : nullptr;
      if (held_file) {
        hold->entry = it->second;
        hold->file = std::move(held_file);
      } else {
        if (!added && it->second) CountCaller(*it->second, -1);  // its file is gone: out of the table
        if (added && bound.files != 0 && files_.size() > bound.files) {
          // A new file at a full table: the furthest behind gives its place,
          // unless the newcomer's caller holds half of the table already.
          files_.erase(it);
          const auto held_by = HeldBy(caller);
          const bool own_share_full = caller && held_by >= std::max<std::size_t>(1, bound.files / 2);
          // Half the places of entries leaving are kept for a caller that
          // holds less than the largest holder: what churns among equals
          // by the pace rule cannot keep them all.
          const bool by_pace = leaving_ < bound.leaving - bound.leaving / 2;
          auto taken =
              !own_share_full && leaving_ < bound.leaving ? ToTake(caller, held_by, by_pace, now) : nullptr;
          if (taken) {
            CountCaller(*taken, -1);
            files_.erase(taken->key);
            taken->leaving = true;
            ++leaving_;
            taken_.fetch_add(1, std::memory_order_relaxed);
            for (const Hold* h : taken->holds) {
              if (auto a = h->answer.lock()) closes.push_back(std::move(a));
              if (h->caller) runs_.Closed(*h->caller, now);
            }
            it = files_.try_emplace(entry->key).first;
          } else {
            full = true;
            held = files_.size();
          }
        }
        if (!full) {
          if (answer) entry->caller = answer->Caller();
          it->second = entry;
          CountCaller(*entry, +1);
          entry->weak = file;
          hold->file = file;
        }
      }
      if (!full) {
        hold->entry->holds.push_back(hold.get());
        // Its caller's run: a reader replaced renews no first second.
        if (caller) {
          hold->caller = answer->Caller();
          hold->run = runs_.Begin(*caller, now);
        }
      }
    }
    if (!full) {
      const OpenedFile* opened = hold->file.get();
      result = std::shared_ptr<const OpenedFile>(std::move(hold), opened);
    }
    // A new one not kept closes its descriptor here, with `file`.
  } catch (const std::bad_alloc&) {
    return nullptr;  // what was made is given back by its owner
  }
  for (const auto& a : closes) a->Close();
  if (full) {
    if (outcome) *outcome = Outcome::Full;
    LogFull(held, false);
  } else if (!closes.empty()) {
    LogFull(0, true);
  }
  return result;
}

void OpenedFileTable::LogFull(std::size_t held, bool taken) noexcept {
  static constexpr std::string_view kFull =
      "The table of served files holds {Held} files, each read by answers too new or too near their end to "
      "close, and no more than {Capacity} descriptors: a new file answered 503 with Retry-After {RetryAfter} "
      "s";
  static constexpr std::string_view kTaken =
      "Closed the slowest readers of a served file for another file's place in the table of served files "
      "({Capacity} descriptors)";
  try {
    if (taken)
      logging::WriteLimited(log_limiter_, 0, logger_, logging::LogLevel::Information, nullptr, kTaken,
                            static_cast<std::int64_t>(Capacity()));
    else
      logging::WriteLimited(log_limiter_, 0, logger_, logging::LogLevel::Warning, nullptr, kFull,
                            static_cast<std::int64_t>(held), static_cast<std::int64_t>(Capacity()),
                            static_cast<std::int64_t>(CallerLedger::kRetryAfter.count()));
  } catch (const std::exception&) {
  }
}

std::size_t OpenedFileTable::Held() {
  std::lock_guard lock(mutex_);
  return files_.size();
}

std::size_t OpenedFileTable::Open() {
  std::lock_guard lock(mutex_);
  return files_.size() + leaving_;
}

}  // namespace halvern::relay::web
