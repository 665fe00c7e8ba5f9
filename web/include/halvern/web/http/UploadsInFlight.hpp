#pragma once
// The uploads on disk of one server while their bodies arrive, each with
// the room it holds of the budget of uploads on disk and its progress, so
// that an upload's head that finds the whole budget full makes room: the
// replaced versions of saves still read give theirs back first (their
// readers closed, `FileHold::GiveBack`: each takes a save its caller has
// replaced already, the least loss), then the upload furthest behind
// (`TransferPace`, the rule of every shared pool) gives its room back at
// once and is closed (503 with Retry-After), as the connection table
// closes a body below its rate for a place. Trickled uploads that keep the
// minimum body rate, and downloads that keep the minimum answer rate, can
// then hold the budget only while nobody else needs it: an honest slow
// upload (8 KiB/s for the largest save) finishes when no one waits for its
// room, and one that would give its room back before a refused client
// comes back (less than Retry-After left) is never closed. Nobody is
// closed for room that closing every one judged would not make: a head
// that could not have it then is refused with all of them kept. Only a
// full whole budget makes room, and only for a head its own shares of one
// address, connection and account admit: the head takes its room within
// them first (`CallerLedger::Within::OwnShares`), past the whole budget if
// it must, and room is made for what the budget then holds past its bytes,
// so no other head takes the room made for it; a full share of its own
// refuses it as before. Readers of replaced versions are judged from their
// start (`FileHold::kJudgedAfter`), uploads a second in.
// Why this and not a budget sized from the saves' file system (more
// accounts fill any size) or a minimum upload rate grown with the declared
// length (it could not be above the 8 KiB/s an honest slow link brings, so
// sixteen holders would still keep the budget half an hour at a time): the
// room goes to whoever will give it back soonest, at any budget size.
// Threads: any. One mutex around the list (taken on an upload's head and
// end, and while room is made), one per upload around its room (its owner
// gives it back, or the room maker takes it), taken in that order and the
// budget's inside (ranked kWebUploads, kWebUpload, kWebLedger); the holds'
// table is locked apart, never within the list's. Progress is a few relaxed
// stores and a look at the clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/native/RankedMutex.hpp"
#include "halvern/web/http/CallerLedger.hpp"
#include "halvern/web/http/FileHold.hpp"
#include "halvern/web/http/TransferPace.hpp"

namespace halvern::relay::web {

class UploadsInFlight : public std::enable_shared_from_this<UploadsInFlight> {
 public:
  using Clock = TransferPace::Clock;

  // One upload in flight: its room of the budget, held until its body is
  // whole (`Done`) or it ends, unless it is taken for room first.
  class Upload {
   public:
    Upload(CallerLedger::Reservation room, std::uint64_t promised, std::function<void()> close,
           std::string remote, std::function<Clock::time_point()> clock);
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    // The bytes its body has brought so far; any thread, no lock.
    void Progress(std::uint64_t bytes) noexcept;
    // Its body is whole: never taken for room from here; false when it
    // was taken already (its room is gone: the body must be refused).
    bool Done();
    // Its room was taken for another upload: it is refused (503).
    bool TakenForRoom() const noexcept { return taken_.load(std::memory_order_relaxed); }

   private:
    friend class UploadsInFlight;
    std::uint64_t Left() const noexcept {
      const auto received = pace_.Bytes();
      return promised_ > received ? promised_ - received : 0;
    }

    native::RankedMutex mutex_{native::LockRank::kWebUpload};
    CallerLedger::Reservation room_;
    std::function<void()> close_;  // asks its owner, on its own thread, to refuse it
    const std::string remote_;
    const std::uint64_t promised_;
    const std::function<Clock::time_point()> clock_;
    TransferPace pace_;
    std::atomic<bool> taken_{false};
    bool done_ = false;
    std::weak_ptr<UploadsInFlight> list_;
  };

  // `budget`: the budget the uploads' rooms are of; `now`: the clock
  // their progress is judged by (empty: steady_clock).
  explicit UploadsInFlight(std::shared_ptr<CallerLedger> budget, std::function<Clock::time_point()> now = {});

  // Joins an upload whose room is reserved; `close` is called (from the
  // thread that takes its room) to have it refused on its owner's thread.
  std::shared_ptr<Upload> Add(CallerLedger::Reservation room, std::uint64_t promised,
                              std::function<void()> close, std::string_view remote);

  // Room for `bytes` more in the whole budget (0: for what it holds past
  // its bytes, a head's own reservation among them): takes the room of the
  // replaced versions whose readers are furthest behind, then of the
  // uploads furthest behind, the first first, until it fits; none when all
  // those judged together could not make it. How many were taken, versions
  // and uploads (0: the budget has the room, or not enough was behind).
  std::size_t MakeRoom(std::uint64_t bytes);

  // Uploads closed for room, in all.
  std::uint64_t ClosedForRoom() const noexcept { return closed_.load(std::memory_order_relaxed); }
  // Replaced versions given back for room, in all.
  std::uint64_t VersionsGivenBack() const noexcept { return versions_given_.load(std::memory_order_relaxed); }

 private:
  void Remove(Upload* upload) noexcept;
  // What the budget lacks for `bytes` more.
  std::uint64_t ShortBy(std::uint64_t bytes) const noexcept;
  // The room of the uploads judged as of `now` (closable, not whole).
  std::uint64_t Closable(Clock::time_point now);
  void LogClosed(const Upload& upload, Clock::duration left, std::uint64_t bytes, Clock::time_point now);
  void LogGivenBack(const FileHold::Given& given);

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  const std::shared_ptr<CallerLedger> budget_;
  const std::function<Clock::time_point()> now_;
  native::RankedMutex mutex_{native::LockRank::kWebUploads};
  std::vector<Upload*> uploads_;
  std::atomic<std::uint64_t> closed_{0};
  std::atomic<std::uint64_t> versions_given_{0};
  logging::Logger logger_;
  logging::LogRateLimiter log_limiter_;
};

}  // namespace halvern::relay::web
