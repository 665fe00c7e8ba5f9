#include "halvern/web/http/FileHold.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvern/web/http/AnswerProgress.hpp"
#include "halvern/web/http/TransferPace.hpp"

#include "halvern/native/RankedMutex.hpp"

namespace halvern::relay::web {

struct FileHold::Table {
  native::RankedMutex mutex{native::LockRank::kWebFileHolds};
  std::unordered_multimap<std::string, FileHold*> by_path;
  std::vector<FileHold*> closable;  // holding a descriptor for an answer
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
  // A caller whose replaced versions fill a share of the disk reads no
  // other until some of them end: each could be replaced under it too.
  if (seat->disk && !seat->disk->HasRoom(seat->disk_share, seat->address_key, caller, seat->remote))
    return nullptr;
  return hold;
}

std::shared_ptr<CallerLedger::Reservation> FileHold::ChargeReplaced() const {
  if (!seat_ || !seat_->disk) return nullptr;
  auto charge = std::make_shared<CallerLedger::Reservation>();
  seat_->disk->Charge(*charge, seat_->disk_share, seat_->address_key, {account_, verified_, false});
  seat_->disk->Force(*charge, bytes_);
  return charge;
}

void FileHold::Holds(const OpenedFile& file) {
  if (!seat_ || version_) return;
  struct stat opened {};
  if (::fstat(file.Fd(), &opened) != 0) return;
  auto& table = TheTable();
  // The name's look below stays under the lock: a replacement then either
  // came before it (and it charges itself) or finds this hold.
  std::lock_guard lock(table.mutex);
  version_ = &file;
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
    replaced_ = ChargeReplaced();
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
    // One charge for each caller of each version: an account's many answers
    // of one version hold one file.
    std::map<std::pair<const OpenedFile*, std::string>, std::shared_ptr<CallerLedger::Reservation>> charges;
    for (auto it = first; it != last; ++it) {
      FileHold& hold = *it->second;
      if (hold.replaced_) continue;  // of a version replaced before
      if (named && static_cast<std::uint64_t>(now.st_ino) == hold.inode_ &&
          static_cast<std::uint64_t>(now.st_dev) == hold.device_)
        continue;  // the version there now
      auto& charge = charges[{hold.version_,
                              hold.account_.empty() ? "@" + hold.seat_->address_key : "#" + hold.account_}];
      if (!charge) charge = hold.ChargeReplaced();
      hold.replaced_ = charge;
    }
  } catch (const std::bad_alloc&) {
  }
}

FileHold::~FileHold() {
  std::shared_ptr<CallerLedger::Reservation> replaced;
  if (listed_) {
    auto& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (const auto it = std::find(table.closable.begin(), table.closable.end(), this);
        it != table.closable.end()) {
      *it = table.closable.back();
      table.closable.pop_back();
    }
  }
  if (version_) {
    auto& table = TheTable();
    std::lock_guard lock(table.mutex);
    const auto [first, last] = table.by_path.equal_range(path_);
    for (auto it = first; it != last; ++it)
      if (it->second == this) {
        table.by_path.erase(it);
        break;
      }
    replaced = std::move(replaced_);
  }
  // Given back outside the table's lock.
  replaced.reset();
  descriptor_.Release();
}

}  // namespace halvern::relay::web
