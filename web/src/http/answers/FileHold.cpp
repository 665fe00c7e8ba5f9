#include "halvern/web/http/FileHold.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvern/native/RankedMutex.hpp"
#include "halvern/web/http/AnswerProgress.hpp"
#include "halvern/web/http/TransferPace.hpp"

namespace halvern::relay::web {

// One replaced version on disk, its bytes counted once in the whole
// budget however many callers read it.
struct FileHold::Version {
  std::string key;                           // of its budget and file
  std::shared_ptr<const CallerLedger> disk;  // kept while charged: no other is made where it is
  CallerLedger::Reservation whole;           // charged to nobody: the whole budget alone
  std::size_t callers = 0;                   // its charges
  bool taken = false;                        // given back for room: its readers are being closed
  // Scratch of a look for room (locked): whether every reader can be
  // closed, and whether one is judged yet.
  bool closable = false, judged = false;
};

// One replaced version's bytes in one caller's own shares, shared by that
// caller's answers of it.
struct FileHold::Charge {
  std::string key;  // its version's, and its caller
  Version* version = nullptr;
  CallerLedger::Reservation room;
  std::size_t readers = 0;
};

struct FileHold::Table {
  native::RankedMutex mutex{native::LockRank::kWebFileHolds};
  std::unordered_multimap<std::string, FileHold*> by_path;
  std::unordered_map<std::string, std::unique_ptr<Version>> versions;  // by key
  std::unordered_map<std::string, std::unique_ptr<Charge>> charges;    // by key
  std::vector<FileHold*> closable;                                     // holding a descriptor for an answer
  std::atomic<std::uint64_t> closed{0};
};

FileHold::Table& FileHold::TheTable() {
  static Table* table = new Table;  // never destroyed: answers may end after exit's destructors
  return *table;
}

FileHold::FileHold(Private, std::shared_ptr<const AnswerSeat> seat, std::string account, bool verified,
                   std::weak_ptr<AnswerProgress> answer)
    : seat_(std::move(seat)), account_(std::move(account)), verified_(verified), answer_(std::move(answer)) {}

std::uint64_t FileHold::ClosedForRoom() noexcept { return TheTable().closed.load(std::memory_order_relaxed); }

bool FileHold::MakeRoom(const CallerLedger& ledger) {
  std::shared_ptr<AnswerProgress> furthest;
  {
    auto& table = TheTable();
    std::lock_guard lock(table.mutex);
    const auto now = TransferPace::Clock::now();
    FurthestBehind<FileHold> pick(now);
    for (FileHold* hold : table.closable) {
      if (hold->closing_ || hold->seat_->descriptors.get() != &ledger) continue;
      auto answer = hold->answer_.lock();
      if (!answer) continue;
      pick.Consider(hold, answer->Pace(), answer->Left());
    }
    if (FileHold* chosen = pick.Chosen()) {
      chosen->closing_ = true;
      furthest = chosen->answer_.lock();
    }
  }
  if (!furthest) return false;
  TheTable().closed.fetch_add(1, std::memory_order_relaxed);
  furthest->Close();
  return true;
}

std::shared_ptr<FileHold> FileHold::Take(const std::shared_ptr<const AnswerSeat>& seat,
                                         std::string_view account, bool verified,
                                         const std::shared_ptr<AnswerProgress>& answer) {
  auto hold = std::make_shared<FileHold>(Private{}, seat, std::string(account), verified, answer);
  if (!seat) return hold;
  const CallerLedger::Caller caller{account, verified, false};
  if (const auto& ledger = seat->descriptors) {
    if (!ledger->TakePlace(hold->descriptor_, seat->descriptor_share, seat->address_key, caller,
                           seat->remote)) {
      // The whole ledger full, not this caller's shares: the answer furthest
      // behind makes room, which is free once it has ended.
      if (ledger->Held() >= ledger->Capacity() &&
          ledger->CallerHasRoom(seat->descriptor_share, seat->address_key, caller, 1))
        MakeRoom(*ledger);
      return nullptr;
    }
    if (answer) {
      auto& table = TheTable();
      std::lock_guard lock(table.mutex);
      table.closable.push_back(hold.get());
      hold->listed_ = true;
    }
  }
  // A caller whose replaced versions fill a share of its own reads no
  // other until some of them end: each could be replaced under it too.
  if (seat->disk && !seat->disk->HasRoom(seat->disk_share, seat->address_key, caller, seat->remote))
    return nullptr;
  return hold;
}

void FileHold::ChargeReplaced(Table& table) {
  if (replaced_ || !seat_ || !seat_->disk) return;
  // One version a budget and file, in the whole budget once; one charge of
  // it a caller (its account, else its address), in that caller's shares.
  std::string version_key = std::to_string(reinterpret_cast<std::uintptr_t>(seat_->disk.get())) + ':' +
                            std::to_string(device_) + ':' + std::to_string(inode_);
  const std::string key = version_key + (account_.empty() ? "@" + seat_->address_key : "#" + account_);
  const auto version_at = table.versions.try_emplace(version_key).first;
  auto& version = version_at->second;
  try {
    if (!version) {
      version = std::make_unique<Version>();
      version->key = std::move(version_key);
      version->disk = seat_->disk;
      seat_->disk->Force(version->whole, bytes_);
    }
    auto& charge = table.charges[key];
    if (!charge) {
      auto made = std::make_unique<Charge>();
      made->key = key;
      made->version = version.get();
      // A version given back for room holds nothing more: its readers are
      // being closed.
      if (!version->taken) {
        seat_->disk->Charge(made->room, seat_->disk_share, seat_->address_key, {account_, verified_, false});
        seat_->disk->Force(made->room, bytes_);
      }
      charge = std::move(made);
      ++version->callers;
    }
    replaced_ = charge.get();
    ++replaced_->readers;
  } catch (...) {
    // Nothing half made stays: an empty charge, or a version no caller holds.
    if (const auto it = table.charges.find(key); it != table.charges.end() && !it->second)
      table.charges.erase(it);
    if (!version || version->callers == 0) table.versions.erase(version_at);
    throw;
  }
}

void FileHold::Holds(const OpenedFile& file) {
  if (!seat_ || holding_) return;
  struct stat opened {};
  if (::fstat(file.Fd(), &opened) != 0) return;
  auto& table = TheTable();
  // The name's look below stays under the lock: a replacement then either
  // came before it (and it charges itself) or finds this hold.
  std::lock_guard lock(table.mutex);
  holding_ = true;
  bytes_ = file.Size();
  device_ = static_cast<std::uint64_t>(opened.st_dev);
  inode_ = static_cast<std::uint64_t>(opened.st_ino);
  path_ = file.RealPath();
  table.by_path.emplace(path_, this);
  // Replaced between its opening and now: the store's replacement did not
  // see it, so it charges itself.
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0 || static_cast<std::uint64_t>(named.st_ino) != inode_ ||
      static_cast<std::uint64_t>(named.st_dev) != device_)
    ChargeReplaced(table);
}

void FileHold::Replaced(const std::filesystem::path& path) noexcept {
  // Looked at before the lock: the rename is done, and the store replaces
  // one save at a time.
  struct stat now {};
  const bool named = ::stat(path.c_str(), &now) == 0;
  auto& table = TheTable();
  std::lock_guard lock(table.mutex);
  // The save is replaced whatever this does: short of memory, the holds
  // not yet charged stay uncharged rather than the replacement failing.
  try {
    const auto [first, last] = table.by_path.equal_range(path.string());
    for (auto it = first; it != last; ++it) {
      FileHold& hold = *it->second;
      if (named && static_cast<std::uint64_t>(now.st_ino) == hold.inode_ &&
          static_cast<std::uint64_t>(now.st_dev) == hold.device_)
        continue;                  // the version there now
      hold.ChargeReplaced(table);  // none again for one charged before
    }
  } catch (const std::bad_alloc&) {
  }
}

void FileHold::Look(Table& table, const CallerLedger& disk, Clock::time_point now, Answers& answers) {
  for (auto& [key, version] : table.versions) {
    version->closable = !version->taken && version->disk.get() == &disk && version->whole.Bytes() > 0;
    version->judged = false;
  }
  for (const auto& [path, hold] : table.by_path) {
    Version* version = hold->replaced_ ? hold->replaced_->version : nullptr;
    if (!version || !version->closable) continue;
    auto answer = hold->answer_.lock();
    version->closable = answer != nullptr;
    if (!answer) continue;
    version->judged |= answer->Pace().Closable(answer->Left(), now, kJudgedAfter);
    answers.push_back(std::move(answer));
  }
  for (auto& [key, version] : table.versions) version->closable &= version->judged;
}

std::uint64_t FileHold::Closable(const CallerLedger& disk, Clock::time_point now) {
  Answers answers;
  auto& table = TheTable();
  std::lock_guard lock(table.mutex);
  Look(table, disk, now, answers);
  // What closing them gives back: each version's bytes on disk, once.
  std::uint64_t bytes = 0;
  for (const auto& [key, version] : table.versions)
    if (version->closable) bytes += version->whole.Bytes();
  return bytes;
}

FileHold::Given FileHold::GiveBack(const CallerLedger& disk, std::uint64_t bytes, Clock::time_point now) {
  Given given;
  Answers answers, closes;
  {
    auto& table = TheTable();
    std::lock_guard lock(table.mutex);
    while (given.bytes < bytes) {
      Look(table, disk, now, answers);
      FurthestBehind<Version> pick(now, kJudgedAfter);
      for (const auto& [path, hold] : table.by_path)
        if (Version* version = hold->replaced_ ? hold->replaced_->version : nullptr;
            version && version->closable)
          if (const auto answer = hold->answer_.lock())
            pick.Consider(version, answer->Pace(), answer->Left());
      Version* furthest = pick.Chosen();
      if (!furthest) break;
      // Whole: its bytes on disk and every caller's charge of it.
      furthest->taken = true;
      given.bytes += furthest->whole.Bytes();
      ++given.versions;
      furthest->whole.Release();
      for (const auto& [key, charge] : table.charges)
        if (charge->version == furthest) charge->room.Release();
      for (const auto& [path, hold] : table.by_path)
        if (hold->replaced_ && hold->replaced_->version == furthest)
          if (auto answer = hold->answer_.lock()) closes.push_back(std::move(answer));
    }
  }
  // Outside the lock: a close may end what holds a hold at once.
  for (const auto& answer : closes) answer->Close();
  return given;
}

FileHold::~FileHold() {
  std::unique_ptr<Charge> gone;
  std::unique_ptr<Version> unread;
  if (listed_ || holding_) {
    auto& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (const auto it = std::find(table.closable.begin(), table.closable.end(), this);
        listed_ && it != table.closable.end()) {
      *it = table.closable.back();
      table.closable.pop_back();
    }
    const auto [first, last] = table.by_path.equal_range(path_);
    for (auto it = first; it != last; ++it)
      if (it->second == this) {
        table.by_path.erase(it);
        break;
      }
    // The caller's charge goes with its last reader, the version's bytes
    // with its last caller's.
    if (replaced_ && --replaced_->readers == 0) {
      const auto it = table.charges.find(replaced_->key);
      gone = std::move(it->second);
      table.charges.erase(it);
      if (--gone->version->callers == 0) {
        const auto at = table.versions.find(gone->version->key);
        unread = std::move(at->second);
        table.versions.erase(at);
      }
    }
  }
  // Given back outside the table's lock.
  gone.reset();
  unread.reset();
  descriptor_.Release();
}

}  // namespace halvern::relay::web
