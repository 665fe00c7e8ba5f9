#include "halvern/web/auth/IdentityWaits.hpp"

#include "halvern/web/http/Results.hpp"
#include "halvern/web/json/WebJson.hpp"
#include "halvern/web/primitives/Error.hpp"

namespace halvern::relay::web {

IdentityWaits::IdentityWaits(std::string what, std::size_t threads, std::size_t queued,
                             std::function<Clock::time_point()> now)
    : what_(std::move(what)),
      queued_(queued),
      now_(std::move(now)),
      logger_(logging::GetLogger("Halvern.Relay.Web.Auth.IdentityWaits")) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

IdentityWaits::~IdentityWaits() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    // A job's last hold on the web services may end on a waiter: that one
    // is past its last job and leaves on its own.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void IdentityWaits::RunThenRerun(HttpContext& context, Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() + reserved_ >= queued_) {
      AnswerBusy(context);
      return;
    }
    ++reserved_;
  }
  // The server hands `rerun` over once the handler has returned; the place
  // is the request's from now, so a full queue cannot refuse it then. A
  // response replaced before that (an error later in the pipeline) gives
  // the place back.
  struct Place {
    explicit Place(IdentityWaits& owner) : waits(owner) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    IdentityWaits& waits;
    bool handed = false;
    ~Place() {
      if (handed) return;
      std::lock_guard lock(waits.mutex_);
      --waits.reserved_;
    }
  };
  auto place = std::make_shared<Place>(*this);
  context.Response().run_again = [this, place, job = std::move(job)](std::function<void()> rerun) mutable {
    {
      std::lock_guard lock(mutex_);
      --reserved_;
      place->handed = true;
      queue_.push_back(Entry{std::move(job), std::move(rerun), Now()});
    }
    wake_.notify_one();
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

void IdentityWaits::Work() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool in_time = Now() - entry.since <= kQueueWait;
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
