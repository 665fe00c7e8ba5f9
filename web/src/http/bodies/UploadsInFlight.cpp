/*
 * Frees disk budget for a new upload by taking it from those furthest behind. Add lists an upload
 * with the reservation it holds, Progress feeds its pace, and Done marks it whole, after which it
 * can no longer be closed. MakeRoom first gives back replaced versions through FileHold, then
 * takes uploads one by one until the budget suffices or none is left to choose. The list's mutex
 * is taken before an upload's. The list holds plain pointers, which stay valid because an upload's
 * destructor removes it under that mutex.
 */
#include "halvern/web/http/UploadsInFlight.hpp"

#include <algorithm>
#include <utility>

namespace halvern::relay::web {

// The pace starts here. clock_ has to be set before pace_, which reads it; an empty one means the
// real clock.
UploadsInFlight::Upload::Upload(CallerLedger::Reservation room, std::uint64_t promised,
                                std::function<void()> close, std::string remote,
                                std::function<Clock::time_point()> clock)
    : room_(std::move(room)),
      close_(std::move(close)),
      remote_(std::move(remote)),
      promised_(promised),
      clock_(std::move(clock)),
      pace_(clock_ ? clock_() : Clock::now()) {}

void UploadsInFlight::Upload::Progress(std::uint64_t bytes) noexcept {
  pace_.Progress(bytes, clock_ ? clock_() : Clock::now());
}

UploadsInFlight::Upload::~Upload() {
  // Out of the list first: a room maker holds the list while it takes.
  if (auto list = list_.lock()) list->Remove(this);
  std::lock_guard lock(mutex_);
  room_.Release();
}

// This mutex settles whether Done or MakeRoom came first: either the upload is whole and keeps its
// room, or it was taken and the caller gets false.
bool UploadsInFlight::Upload::Done() {
  std::lock_guard lock(mutex_);
  if (taken_.load(std::memory_order_relaxed)) return false;
  done_ = true;
  return true;
}

UploadsInFlight::UploadsInFlight(std::shared_ptr<CallerLedger> budget, std::function<Clock::time_point()> now)
    : budget_(std::move(budget)),
      now_(std::move(now)),
      logger_(logging::GetLogger("Halvern.Relay.Web.HttpServer")) {}

std::shared_ptr<UploadsInFlight::Upload> UploadsInFlight::Add(CallerLedger::Reservation room,
                                                              std::uint64_t promised,
                                                              std::function<void()> close,
                                                              std::string_view remote) {
  auto upload =
      std::make_shared<Upload>(std::move(room), promised, std::move(close), std::string(remote), now_);
  upload->list_ = weak_from_this();
  // Declared after `upload`, so that if push_back throws, the mutex is free again before the
  // upload's destructor locks it in Remove.
  std::lock_guard lock(mutex_);
  uploads_.push_back(upload.get());
  return upload;
}

void UploadsInFlight::Remove(Upload* upload) noexcept {
  std::lock_guard lock(mutex_);
  if (const auto it = std::find(uploads_.begin(), uploads_.end(), upload); it != uploads_.end()) {
    *it = uploads_.back();
    uploads_.pop_back();
  }
}

std::uint64_t UploadsInFlight::ShortBy(std::uint64_t bytes) const noexcept {
  // `bytes` must not exceed the capacity, or this wraps; MakeRoom checks it first. With a capacity
  // of 100, 90 held and 30 wanted, room is 70 and 20 are short.
  const auto held = budget_->Held(), room = budget_->Capacity() - bytes;
  return held > room ? held - room : 0;
}

std::uint64_t UploadsInFlight::Closable(Clock::time_point now) {
  std::uint64_t bytes = 0;
  std::lock_guard lock(mutex_);
  for (Upload* upload : uploads_) {
    std::lock_guard looking(upload->mutex_);
    if (!upload->taken_.load(std::memory_order_relaxed) && !upload->done_ &&
        upload->pace_.Closable(upload->Left(), now))
      bytes += upload->room_.Bytes();
  }
  return bytes;
}

// Returns how many versions and uploads were closed. MakeRoom(0) clears only what is held past the
// capacity: with 130 held of 100 it is short by 30, and if all that can be closed holds 25, nobody
// is closed and the answer is 0.
std::size_t UploadsInFlight::MakeRoom(std::uint64_t bytes) {
  if (!budget_ || bytes > budget_->Capacity() || ShortBy(bytes) == 0) return 0;
  const auto now = Now();
  // Nobody is closed for room that closing every one judged would not make.
  if (FileHold::Closable(*budget_, now) + Closable(now) < ShortBy(bytes)) return 0;
  // The readers of replaced versions first (outside the list's lock: the
  // holds' table is locked on its own): each reads a save its caller has
  // replaced already, the least loss.
  const auto given = FileHold::GiveBack(*budget_, ShortBy(bytes), now);
  if (given.versions > 0) LogGivenBack(given);
  std::vector<std::function<void()>> closes;
  std::vector<const Upload*> passed;  // whole meanwhile: each lands, and its room goes back with it
  {
    std::lock_guard lock(mutex_);
    // Asked again each time, as each release lowers what is held and other threads may change it
    // too.
    while (ShortBy(bytes) > 0) {
      // The one furthest behind of those judged.
      FurthestBehind<Upload> pick(now);
      for (Upload* upload : uploads_) {
        if (upload->taken_.load(std::memory_order_relaxed) ||
            std::find(passed.begin(), passed.end(), upload) != passed.end())
          continue;
        pick.Consider(upload, upload->pace_, upload->Left());
      }
      Upload* furthest = pick.Chosen();
      if (!furthest) break;
      const auto most = pick.TimeLeft();
      std::lock_guard taking(furthest->mutex_);
      // Read only under the upload's own mutex: Done may have run since the choice was made.
      if (furthest->done_) {
        passed.push_back(furthest);
        continue;
      }
      // From here Done returns false. The room goes back at once, without waiting for the upload's
      // own thread to stop.
      furthest->taken_.store(true, std::memory_order_relaxed);
      const auto held = furthest->room_.Bytes();
      furthest->room_.Release();
      // Copied, as the upload may be destroyed once the list is unlocked.
      closes.push_back(furthest->close_);
      closed_.fetch_add(1, std::memory_order_relaxed);
      LogClosed(*furthest, most, held, now);
    }
  }
  // Called with neither mutex held, so a callback that ends an upload can still lock the list in
  // Remove.
  for (const auto& close : closes)
    if (close) close();
  return given.versions + closes.size();
}

void UploadsInFlight::LogGivenBack(const FileHold::Given& given) {
  static constexpr std::string_view kGiven =
      "Closed the downloads of {Versions} replaced saves for room: their {Bytes} bytes on disk went back to "
      "the uploads' budget of {Limit} bytes (Web:Limits:UploadDiskBudgetBytes), which an upload's head found "
      "full; {LeftOut} more times since the last line";
  versions_given_.fetch_add(given.versions, std::memory_order_relaxed);
  std::uint64_t left_out = 0;
  if (!log_limiter_.TryPass(1, logging::KindOf(kGiven), left_out)) return;
  logger_.Warning(kGiven, static_cast<std::int64_t>(given.versions), static_cast<std::int64_t>(given.bytes),
                  static_cast<std::int64_t>(budget_->Capacity()), static_cast<std::int64_t>(left_out));
}

// Runs with both mutexes held and after the room is released, so its size comes in as `bytes`.
void UploadsInFlight::LogClosed(const Upload& upload, Clock::duration left, std::uint64_t bytes,
                                Clock::time_point now) {
  static constexpr std::string_view kClosed =
      "Closed an upload from {Address} for room: {Received} of its {Bytes} bytes came in {Seconds} s, "
      "{Left} s more at that rate, and the uploads and replaced saves on disk hold all of their {Limit} "
      "bytes "
      "(Web:Limits:UploadDiskBudgetBytes); answered 503 with Retry-After {RetryAfter} s; {LeftOut} more "
      "closed since the last line";
  std::uint64_t left_out = 0;
  if (!log_limiter_.TryPass(0, logging::KindOf(kClosed), left_out)) return;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - upload.pace_.Since());
  logger_.Warning(kClosed, std::string(upload.remote_.empty() ? std::string("unknown") : upload.remote_),
                  static_cast<std::int64_t>(upload.pace_.Bytes()), static_cast<std::int64_t>(bytes),
                  static_cast<std::int64_t>(since.count()),
                  static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count()),
                  static_cast<std::int64_t>(budget_->Capacity()),
                  static_cast<std::int64_t>(CallerLedger::kRetryAfter.count()),
                  static_cast<std::int64_t>(left_out));
}

}  // namespace halvern::relay::web
