#pragma once
// One accepted connection of the HTTP/1.1 server: it tells the protocol by
// the first bytes (one that opens with the HTTP/2 preface is handed to that
// protocol's session), then reads each request's head and body within the
// limits, rates and budgets, runs the handler and writes its answer
// (Http1AnswerWriter), each request with its answer's progress
// (`HttpRequest::answer`, which a pool may close: the connection ends). An
// answer the server cuts (below the minimum answer rate, nothing taken for
// the send time-out, its place or its pool's room taken) ends the
// connection with a reset, counted in `ServerCloses`. The server owns what its connections share
// (`Http1Shared`) and the set of those open; a connection leaves that set
// (`Remove`) when it closes or is handed over.
// Threads: a connection lives on the single-threaded I/O context it was
// accepted on; Open runs on the accept thread, Close on any.
#include <cstddef>
#include <memory>
#include <string>

#include "ServerSocket.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/web/http/AddressSlots.hpp"
#include "halvern/web/http/CountedLine.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/ServerCloses.hpp"

namespace halvern::relay::web {

class Http1Connection;

// What the connections of one server share: set before the first accept
// (the table at Start), read on every connection's thread.
struct Http1Shared {
  ServerLimits limits;
  std::shared_ptr<IHttpApplication> app;
  std::shared_ptr<IConnectionProtocol> http2;
  // Before the contexts: the connections they hold give back their holds first.
  std::shared_ptr<AnswerMeter> answer_meter = std::make_shared<AnswerMeter>();
  std::unique_ptr<ConnectionTable> table;
  // The line of heads and bodies answered 408, and that of answers cut for
  // a client that took none of them (kinds: `StalledCut`); a count no later
  // cut comes to write is written on a turn of the first thread.
  std::shared_ptr<CountedLine> cut_line;
  std::shared_ptr<CountedLine> stalled_line;
  std::shared_ptr<CountedLine> slow_answer_line;  // answers below the minimum rate (kinds: `StalledCut`)
  logging::Logger logger = logging::GetLogger("Halvern.Relay.Web.HttpServer");
  logging::LogRateLimiter log_limiter;
  std::shared_ptr<CallerLedger> body_budget;
  std::shared_ptr<CallerLedger> upload_budget;         // of uploads on disk
  std::shared_ptr<CallerLedger> descriptor_budget;     // of answers' and uploads' files; none: not bounded
  std::shared_ptr<UploadsInFlight> uploads_in_flight;  // of `upload_budget`, closed for its room
  // The per-address cap's slots: a connection's, and behind a trusted
  // proxy a request's (shared with its HTTP/2 protocol).
  std::unique_ptr<AddressSlots> address_slots;
  // What the server itself ended (shared with its HTTP/2 protocol).
  std::shared_ptr<ServerCloses> closes = std::make_shared<ServerCloses>();

  // The connection closed, or was handed to another protocol.
  virtual void Remove(const std::shared_ptr<Http1Connection>& c) = 0;

 protected:
  ~Http1Shared() = default;
};

class Http1Connection {
 public:
  // A connection accepted on `socket`, holding its address's `slot` and its
  // table `place`; it joins the table's order of waiting connections now,
  // in the order it was accepted.
  static std::shared_ptr<Http1Connection> Open(Http1Shared& server, Socket socket, std::string remote,
                                               std::shared_ptr<void> slot,
                                               std::shared_ptr<ConnectionTable::Place> place);
  virtual ~Http1Connection() = default;

  // Begins reading, on the connection's thread.
  virtual void Start() = 0;
  // Closes it on its thread, soon after.
  virtual void Close() = 0;
};

}  // namespace halvern::relay::web
