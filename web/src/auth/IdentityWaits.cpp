#include "halvern/web/auth/IdentityWaits.hpp"

#include "halvern/web/http/Results.hpp"
#include "halvern/web/json/WebJson.hpp"
#include "halvern/web/primitives/Error.hpp"

namespace halvern::relay::web {

IdentityWaits::IdentityWaits(std::string what, std::size_t threads, std::size_t queued,
                             std::function<Clock::time_point()> now)
    : what_(std::move(what)),
      queued_(queued),
      line_(std::make_shared<Line>(std::move(now))),
      logger_(logging::GetLogger("Halvern.Relay.Web.Auth.IdentityWaits")) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([line = line_] { Work(line); });
}

IdentityWaits::~IdentityWaits() {
  {
    std::lock_guard lock(line_->mutex);
    line_->stopping = true;
  }
  line_->wake.notify_all();
  for (auto& t : threads_) {
    // A job's last hold on the web services may end on a waiter: that one
    // is past its last job and leaves on its own, the line its own too.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void IdentityWaits::RunThenRerun(HttpContext& context, Job job) {
  {
    std::lock_guard lock(line_->mutex);
    if (line_->stopping || line_->queue.size() + line_->reserved >= queued_) {
      AnswerBusy(context);
      return;
    }
    ++line_->reserved;
  }
  // The server hands `rerun` over once the handler has returned; the place
  // is the request's from now, so a full queue cannot refuse it then. A
  // response replaced before that (an error later in the pipeline) gives
  // the place back.
  struct Place {
    explicit Place(std::shared_ptr<Line> owner) : line(std::move(owner)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    std::shared_ptr<Line> line;
    bool handed = false;
    ~Place() {
      if (handed) return;
      std::lock_guard lock(line->mutex);
      --line->reserved;
    }
  };
  auto place = std::make_shared<Place>(line_);
  context.Response().run_again = [place, job = std::move(job)](std::function<void()> rerun) mutable {
    Line& line = *place->line;
    {
      std::lock_guard lock(line.mutex);
      --line.reserved;
      place->handed = true;
      line.queue.push_back(Entry{std::move(job), std::move(rerun), line.Now()});
    }
    line.wake.notify_one();
  };
}

void IdentityWaits::AnswerBusy(HttpContext& context) {
  static constexpr std::string_view kBusy =
      "The identity service is slow to answer: its {What} waited in line too long or found the line full "
      "({Queued} at most), so {Method} {Path} was answered 503";
  const auto& request = context.Request();
  logging::WriteLimited(log_limiter_, 0, logger_, logging::LogLevel::Warning, nullptr, kBusy, what_,
                        static_cast<std::int64_t>(queued_), request.method, request.path);
  auto& response = context.Response();
  response.Clear();
  response.status = 503;
  response.headers.Append("Retry-After", std::to_string(kRetryAfter.count()));
  response.SetContentType(std::string(kJsonContentType));
  response.body = WriteContractJson(primitives::Error{"Identity.Busy"});
}

void IdentityWaits::Work(const std::shared_ptr<Line>& line) {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(line->mutex);
      line->wake.wait(lock, [&] { return line->stopping || !line->queue.empty(); });
      if (line->stopping) return;
      entry = std::move(line->queue.front());
      line->queue.pop_front();
    }
    const bool in_time = line->Now() - entry.since <= kQueueWait;
    try {
      entry.job(in_time);
    } catch (...) {
      // A job keeps what went wrong for its request's next run; nothing
      // leaves a waiter.
    }
    entry.rerun();
  }
}

}  // namespace halvern::relay::web
