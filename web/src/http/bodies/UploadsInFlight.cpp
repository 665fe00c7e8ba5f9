#include "halvern/web/http/UploadsInFlight.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace halvern::relay::web {

namespace {

constexpr auto kNoMark = std::numeric_limits<UploadsInFlight::Clock::rep>::min();

}  // namespace

UploadsInFlight::Upload::Upload(CallerLedger::Reservation room, std::uint64_t promised,
                                std::function<void()> close, std::string remote,
                                std::function<Clock::time_point()> clock)
    : room_(std::move(room)),
      close_(std::move(close)),
      remote_(std::move(remote)),
      promised_(promised),
      clock_(std::move(clock)),
      since_(clock_ ? clock_() : Clock::now()),
      mark_at_(since_.time_since_epoch().count()),
      earlier_at_(kNoMark) {}

void UploadsInFlight::Upload::Progress(std::uint64_t bytes) noexcept {
  received_.store(bytes, std::memory_order_relaxed);
  const auto now = (clock_ ? clock_() : Clock::now()).time_since_epoch().count();
  const auto mark = mark_at_.load(std::memory_order_relaxed);
  if (now - mark < std::chrono::duration_cast<Clock::duration>(kRecent).count()) return;
  earlier_bytes_.store(mark_bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  earlier_at_.store(mark, std::memory_order_relaxed);
  mark_bytes_.store(bytes, std::memory_order_relaxed);
  mark_at_.store(now, std::memory_order_relaxed);
}

UploadsInFlight::Upload::~Upload() {
  // Out of the list first: a room maker holds the list while it takes.
  if (auto list = list_.lock()) list->Remove(this);
  std::lock_guard lock(mutex_);
  room_.Release();
}

bool UploadsInFlight::Upload::Done() {
  std::lock_guard lock(mutex_);
  if (taken_.load(std::memory_order_relaxed)) return false;
  done_ = true;
  return true;
}

UploadsInFlight::Clock::duration UploadsInFlight::Upload::TimeLeft(Clock::time_point now) const noexcept {
  const auto received = received_.load(std::memory_order_relaxed);
  if (received == 0) return Clock::duration::max();
  const auto left = promised_ > received ? promised_ - received : 0;
  // Seconds a byte, the slower of since its head and since the earlier mark.
  double per_byte = std::chrono::duration<double>(now - since_).count() / static_cast<double>(received);
  if (const auto at = earlier_at_.load(std::memory_order_relaxed); at != kNoMark) {
    const auto earlier = earlier_bytes_.load(std::memory_order_relaxed);
    if (received <= earlier) return Clock::duration::max();
    const auto span = std::chrono::duration<double>(now - Clock::time_point(Clock::duration(at))).count();
    per_byte = std::max(per_byte, span / static_cast<double>(received - earlier));
  }
  const double seconds = per_byte * static_cast<double>(left);
  // Past a day is as far behind as anything.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, 86400.0)));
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

std::size_t UploadsInFlight::MakeRoom(std::uint64_t bytes) {
  if (!budget_ || bytes > budget_->Capacity()) return 0;
  std::vector<std::function<void()>> closes;
  std::vector<const Upload*> passed;  // whole meanwhile: each lands, and its room goes back with it
  {
    std::lock_guard lock(mutex_);
    const auto now = Now();
    while (budget_->Held() > budget_->Capacity() - bytes) {
      // The one furthest behind of those judged; none that would give its
      // room back before a refused client tries again.
      Upload* furthest = nullptr;
      auto most = std::chrono::duration_cast<Clock::duration>(CallerLedger::kRetryAfter);
      for (Upload* upload : uploads_) {
        if (now - upload->since_ < kJudgedAfter || upload->taken_.load(std::memory_order_relaxed) ||
            std::find(passed.begin(), passed.end(), upload) != passed.end())
          continue;
        if (const auto left = upload->TimeLeft(now); left > most) {
          most = left;
          furthest = upload;
        }
      }
      if (!furthest) break;
      std::lock_guard taking(furthest->mutex_);
      if (furthest->done_) {
        passed.push_back(furthest);
        continue;
      }
      furthest->taken_.store(true, std::memory_order_relaxed);
      const auto held = furthest->room_.Bytes();
      furthest->room_.Release();
      closes.push_back(furthest->close_);
      closed_.fetch_add(1, std::memory_order_relaxed);
      LogClosed(*furthest, most, held, now);
    }
  }
  for (const auto& close : closes)
    if (close) close();
  return closes.size();
}

void UploadsInFlight::LogClosed(const Upload& upload, Clock::duration left, std::uint64_t bytes,
                                Clock::time_point now) {
  static constexpr std::string_view kClosed =
      "Closed an upload from {Address} for room: {Received} of its {Bytes} bytes came in {Seconds} s, "
      "{Left} s more at that rate, and the uploads on disk hold all of their {Limit} bytes "
      "(Web:Limits:UploadDiskBudgetBytes); answered 503 with Retry-After {RetryAfter} s; {LeftOut} more "
      "closed since the last line";
  std::uint64_t left_out = 0;
  if (!log_limiter_.TryPass(0, logging::KindOf(kClosed), left_out)) return;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - upload.since_);
  logger_.Warning(kClosed, std::string(upload.remote_.empty() ? std::string("unknown") : upload.remote_),
                  static_cast<std::int64_t>(upload.received_.load(std::memory_order_relaxed)),
                  static_cast<std::int64_t>(bytes), static_cast<std::int64_t>(since.count()),
                  static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count()),
                  static_cast<std::int64_t>(budget_->Capacity()),
                  static_cast<std::int64_t>(CallerLedger::kRetryAfter.count()),
                  static_cast<std::int64_t>(left_out));
}

}  // namespace halvern::relay::web
