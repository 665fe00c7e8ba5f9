#pragma once
// Where a request's body is held while it arrives, the same for both
// protocols: the head's decision (`IHttpApplication::AdmitBody`) completed
// with the server's limits and budgets. Too large is told first (whoever
// asks), then the application's own answer, then the budget of the body's
// kind: a small body is admitted in the memory's budget and grows within
// it as it comes; an upload has its whole length (its limit when chunked)
// reserved in the budget of uploads on disk and its `UploadFile` made
// beside the file it will replace, all on its head, so that one which
// cannot be held is refused before any of it is read, never part-way. A
// head the whole disk budget cannot take, and its own shares can, makes
// room from the replaced versions whose readers are furthest behind, then
// the upload furthest behind (`UploadsInFlight`). An upload's bytes go to its file
// through `StoreUpload`, the same for both protocols: past the room its
// head reserved is 413, a file that cannot take them 500, an upload whose
// room was taken for another 503.
// Threads: one at a time (the connection's or the session's).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/web/http/CallerLedger.hpp"
#include "halvern/web/http/FileHold.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/UploadFile.hpp"
#include "halvern/web/http/UploadsInFlight.hpp"

namespace halvern::relay::web::detail {

// After an answer to a request still arriving (an error, a refused body),
// what more of it is read and dropped, at most, before the connection is
// closed (HTTP/1.1) or the stream reset (HTTP/2): closed at once, the
// client could lose the answer to the reset before it read it.
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr std::uint64_t kLingerBytes = 1024 * 1024;

// One server's ledgers, one of each kind; none: bodies bounded by their limits alone.
struct CallerLedgers {
  std::shared_ptr<CallerLedger> memory;
  std::shared_ptr<CallerLedger> uploads;
  std::shared_ptr<CallerLedger> descriptors;   // of answers' and uploads' files
  std::shared_ptr<UploadsInFlight> in_flight;  // of `uploads`; none: no upload is closed for room
};

// One connection's place in both budgets: its shares and its client's address key.
struct ConnectionBodies {
  ConnectionBodies(CallerLedgers budgets, std::string_view remote);
  CallerLedgers budgets;
  std::shared_ptr<CallerLedger::ConnectionShare> memory_share;
  std::shared_ptr<CallerLedger::ConnectionShare> upload_share;
  std::string address_key;
  std::string remote;
  // The same place for what the connection's answers hold of their files.
  std::shared_ptr<const AnswerSeat> seat;
};

// What one body holds: of the memory's budget as it grows, or of the
// disk's (in the uploads in flight, when the server has them) and its
// upload's file. Given back (the file removed unless it was handed on)
// when released or destroyed.
struct BodyHold {
  CallerLedger::Reservation memory;
  CallerLedger::Reservation disk;
  CallerLedger::Reservation descriptor;  // of the upload's file
  std::shared_ptr<UploadsInFlight::Upload> upload;
  std::unique_ptr<UploadFile> file;
  // Its body whole: from here the upload is no longer closed for room.
  // False when its room was taken first (the body is then refused 503).
  bool KeepRoom() { return !upload || upload->Done(); }
  // The upload's file for its handler.
  std::unique_ptr<UploadFile> TakeFile() { return std::move(file); }
  void Release() noexcept {
    file.reset();
    descriptor.Release();
    upload.reset();
    disk.Release();
    memory.Release();
  }
};

// The head's decision on a body of `declared` bytes (0: chunked), made in
// `admission` as the application gave it (in place, not copied: every
// request with a body passes here): `hold` charged when its status stays 0,
// left empty otherwise. `close_for_room`: how an upload so placed is
// refused when its room is taken for another (called from that other's
// thread; it must post to the body's own and refuse it there if
// `hold.upload` is still the one taken).
void PlaceBody(BodyAdmission& admission, ConnectionBodies& connection, std::uint64_t declared, BodyHold& hold,
               const logging::Logger& logger, logging::LogRateLimiter& limiter,
               std::function<void()> close_for_room = {});

// The whole decision on the head of a body of `declared` bytes (0:
// chunked), the same over both protocols: the application's
// (`IHttpApplication::AdmitBody` in `context`; a throw is logged, limited,
// and answered 500), then PlaceBody. A refusal carries the fields every
// answer to the request carries (`IHttpApplication::AddAnswerFields`);
// the protocol adds Date and Server as to every answer.
BodyAdmission AdmitHead(IHttpApplication& app, HttpContext& context, std::uint64_t server_limit,
                        ConnectionBodies& connection, std::uint64_t declared, BodyHold& hold,
                        const logging::Logger& logger, logging::LogRateLimiter& limiter,
                        std::function<void()> close_for_room = {});

// Appends an upload's `bytes` to its file: status 0, or the answer that
// refuses the body (413 past the room its head reserved, 500 when the file
// did not take them, logged limited per `source`; 503 with Retry-After
// when its room was taken).
BodyAdmission StoreUpload(BodyHold& hold, std::string_view bytes, std::string_view remote,
                          std::uint64_t source, const logging::Logger& logger,
                          logging::LogRateLimiter& limiter);

}  // namespace halvern::relay::web::detail
