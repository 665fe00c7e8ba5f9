#pragma once
// Where a request's body is held while it arrives, the same for both
// protocols: the head's decision (`IHttpApplication::AdmitBody`) completed
// with the server's limits and budgets. Too large is told first (whoever
// asks), then the application's own answer, then the budget of the body's
// kind: a small body is admitted in the memory's budget and grows within
// it as it comes; an upload has its whole length (its limit when chunked)
// reserved in the budget of uploads on disk and its `UploadFile` made
// beside the file it will replace, all on its head, so that one which
// cannot be held is refused before any of it is read, never part-way.
// Threads: one at a time (the connection's or the session's).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/web/http/BodyBudget.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/UploadFile.hpp"

namespace halvern::relay::web::detail {

// One server's budgets; none: bodies bounded by their limits alone.
struct BodyBudgets {
  std::shared_ptr<BodyBudget> memory;
  std::shared_ptr<BodyBudget> uploads;
};

// One connection's place in both budgets: its shares and its client's address key.
struct ConnectionBodies {
  ConnectionBodies(BodyBudgets budgets, std::string_view remote);
  BodyBudgets budgets;
  std::shared_ptr<BodyBudget::ConnectionShare> memory_share;
  std::shared_ptr<BodyBudget::ConnectionShare> upload_share;
  std::string address_key;
  std::string remote;
};

// What one body holds: of the memory's budget as it grows, or of the
// disk's and its upload's file. Given back (the file removed unless it was
// handed on) when released or destroyed.
struct BodyHold {
  BodyBudget::Reservation memory;
  BodyBudget::Reservation disk;
  std::unique_ptr<UploadFile> file;
  void Release() noexcept {
    file.reset();
    disk.Release();
    memory.Release();
  }
};

// The head's decision on a body of `declared` bytes (0: chunked), made in
// `admission` as the application gave it (in place, not copied: every
// request with a body passes here): `hold` charged when its status stays 0,
// left empty otherwise.
void PlaceBody(BodyAdmission& admission, ConnectionBodies& connection, std::uint64_t declared, BodyHold& hold,
               const logging::Logger& logger, logging::LogRateLimiter& limiter);

}  // namespace halvern::relay::web::detail
