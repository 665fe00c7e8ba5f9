#pragma once
// Threads that wait on the identity service for web requests, so that no
// web thread does (see HttpResponse::run_again: the request runs again once
// its job is done). The sign-in has its own (a code exchange and the check
// of its ID token), and so do the game tokens that the cached keys cannot
// settle: strangers' sign-ins never hold up a player's token check.
// A fixed few threads take jobs in order from a queue of a fixed length.
// A job that finds the queue full is refused at once, and the request
// answers 503 with Retry-After (`AnswerBusy`: one Warning a second with
// the count left out); one that waited in the queue past `kQueueWait` is
// run with `in_time` false, waits on nothing, and its request answers 503
// too. Each wait itself is bounded by the identity client's total time-out
// (5 s, the connection included), so a request waits at most `kQueueWait`
// plus that. Threads: RunThenRerun and AnswerBusy on request threads, jobs
// on the waiters' own; the destructor stops them after their current jobs
// and drops the queued (the server has stopped by then).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

class IdentityWaits {
 public:
  using Clock = std::chrono::steady_clock;
  // The sign-in's and the token checks' sizes.
  static constexpr std::size_t kSignInThreads = 4, kSignInQueued = 32;
  static constexpr std::size_t kTokenThreads = 2, kTokenQueued = 64;
  static constexpr std::chrono::seconds kQueueWait{5};
  static constexpr std::chrono::seconds kRetryAfter{5};
  // `in_time`: false when the job waited in the queue too long (or the
  // waiters are stopping) and must not wait on the service now.
  using Job = std::function<void(bool in_time)>;

  // `what` names the waits in the refusal's line ("sign-ins"); `now`: the
  // time a job's wait in line is judged by (empty: steady_clock).
  IdentityWaits(std::string what, std::size_t threads, std::size_t queued,
                std::function<Clock::time_point()> now = {});
  ~IdentityWaits();
  IdentityWaits(const IdentityWaits&) = delete;
  IdentityWaits& operator=(const IdentityWaits&) = delete;

  // Runs `job` on a waiter, then the request again (the context's response
  // asks for it); or, with the queue full, answers 503 with Retry-After and
  // writes one Warning a second for all such refusals, with the count left
  // out. On the request's thread, inside its handler.
  void RunThenRerun(HttpContext& context, Job job);

  // The answer to a request whose job was refused or came too late: 503
  // with Retry-After, and the limited Warning.
  void AnswerBusy(HttpContext& context);

 private:
  struct Entry {
    Job job;
    std::function<void()> rerun;
    Clock::time_point since;
  };
  // The line the waiters take jobs from, owned with them: a waiter on which
  // the owner's last hold ends runs on past the owner's destruction.
  struct Line {
    explicit Line(std::function<Clock::time_point()> clock) : now(std::move(clock)) {}
    Clock::time_point Now() const { return now ? now() : Clock::now(); }
    const std::function<Clock::time_point()> now;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Entry> queue;
    std::size_t reserved = 0;  // places taken by handlers whose server has not yet handed over
    bool stopping = false;
  };
  static void Work(const std::shared_ptr<Line>& line);

  const std::string what_;
  const std::size_t queued_;
  const std::shared_ptr<Line> line_;
  std::vector<std::thread> threads_;
  logging::Logger logger_;
  logging::LogRateLimiter log_limiter_;
};

}  // namespace halvern::relay::web
