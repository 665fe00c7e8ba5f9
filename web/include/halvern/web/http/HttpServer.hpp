#pragma once
// The TCP server behind the web host. It accepts connections, tells the
// protocol of each from its first bytes (HTTP/1.1 now; a connection that
// opens with the HTTP/2 preface goes to the protocol registered for it, and
// is closed while there is none), parses requests within the limits below,
// hands each to the application on a pool thread and writes the response
// (buffered, a file range, or a stream pushed from any thread). Over the
// per-address cap (`AddressSlots`) a new connection is closed unread, logged
// at most once a second per address with the count of those left out. At the
// connection cap (`ConnectionTable`) the connection that waited longest for
// a request is closed to make room (else the answer furthest behind), and
// while the table is nearly full the header and keep-alive time-outs
// shorten; an accept short of descriptors makes room the same way and backs
// off. Both log at most once a second.
// A head or a body that arrives below its minimum rate, or a body that
// brings no byte for the body time-out, is answered 408 and closed (one line
// a second for the server, with counts); an answer whose socket takes no
// byte for that time-out, or whose client takes it below the minimum answer
// rate on average, is closed with a reset (counted in `ServerCloses`).
// Accepted sockets hold at most kUnsentAnswerBytes unsent in the kernel
// until their client proves fast (`UnsentBound`). At the cap a body below
// its rate is closed for room before the longest-waiting connection.
// A request with a body is admitted on its head first (the application's
// limit and checks, then a `CallerLedger` and its fair shares); what is
// refused there is answered and closed before any of the body is read. A
// small body is held in memory and holds of the memory's budget what it
// really takes, reserved before its storage grows; an upload (the head
// names the file it will replace) is written as it arrives to an
// `UploadFile` beside that file, its whole length reserved on its head in
// the budget of uploads on disk, and the file is removed at once when the
// upload is cut, refused or fails.
// The server library stays inside the server's sources; nothing here
// includes it. Start and Stop run on the host's thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/web/http/AddressSlots.hpp"
#include "halvern/web/http/AnswerMeter.hpp"
#include "halvern/web/http/CallerLedger.hpp"
#include "halvern/web/http/ConnectionTable.hpp"
#include "halvern/web/http/HttpContext.hpp"
#include "halvern/web/http/RetryLater.hpp"
#include "halvern/web/http/ServerCloses.hpp"
#include "halvern/web/http/TrustedProxies.hpp"
#include "halvern/web/http/UploadsInFlight.hpp"

namespace halvern::relay::web {

// The safe-form limits of every connection, each a setting.
struct ServerLimits {
  std::chrono::milliseconds header_timeout{30'000};       // from accept or keep-alive to a full header
  std::chrono::milliseconds keep_alive_timeout{130'000};  // idle between requests
  // A time without progress, never a total: a request body that brings no
  // byte for it is answered 408 and closed (over HTTP/2 its stream), and an
  // answer whose socket takes no byte for it is closed. A transfer that
  // keeps going, and keeps the minimum rate, is never cut.
  std::chrono::milliseconds body_timeout{120'000};
  // While the connection table is nearly full (within an eighth of the cap).
  std::chrono::milliseconds pressure_header_timeout{5'000};
  std::chrono::milliseconds pressure_keep_alive_timeout{2'000};
  // The least a request head and a request body (an HTTP/2 stream's too)
  // must bring, in bytes a second (0: no minimum): each byte buys 1/rate s
  // beyond the grace, never more than the grace ahead, so a trickle or a
  // stall past the grace is answered 408 and closed. Bodies below the rate
  // are also the first closed to make room in a full table.
  std::uint64_t min_request_head_rate = 500;
  std::uint64_t min_request_body_rate = 500;
  // The least a client must take of an answer whose bytes wait to go (an
  // event stream only while its chunks wait), judged by what the client
  // took on average since the answer began (each byte buys 1/rate s beyond
  // the grace, without a cap: bursts and pauses while ahead are kept): an
  // HTTP/1.1 connection behind it is closed, an HTTP/2 stream reset (a
  // socket behind it closes its connection), each with a reset.
  std::uint64_t min_response_rate = 240;
  std::chrono::milliseconds min_rate_grace{20'000};
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 64;  // an IPv4 address or an IPv6 /64
  std::uint64_t max_request_body = 30'000'000;
  // All request bodies in flight together, HTTP/1.1 and HTTP/2 (`CallerLedger`),
  // and the shares of it one address, connection or account, and the
  // anonymous bodies together, may hold.
  std::uint64_t body_memory_budget = CallerLedger::kDefaultBytes;
  CallerLedger::Shares body_budget_shares;
  // All uploads in flight together, on disk, with the same shares (nothing
  // of it kept for forms, which are never uploads).
  std::uint64_t upload_disk_budget = CallerLedger::kDefaultDiskBytes;
  // The descriptors the files of answers of saves and of uploads may hold
  // together, with the same shares (0: not bounded); the host sizes it from
  // the open-file limit, less the reserve the rest of the process keeps.
  std::size_t file_descriptors = 0;
  std::size_t max_request_header = 32 * 1024;
  int threads = 0;  // 0: the machine's cores, at least 2
  // Peers whose forwarding headers name each request's client
  // (`ForwardedClient`); none: every client is its socket's peer. Such a
  // peer's connections hold no place of the per-address cap; each request
  // through it holds one of its client's while it is in flight.
  std::shared_ptr<const TrustedProxies> trusted_proxies;
};

// What an accepted socket may hold unsent in the kernel (TCP_NOTSENT_LOWAT):
// a reader that does not read pins this much of its answer there, not the
// send buffer's few MB; writers wait for the socket's room past it. Raised
// by 2 MiB (`UnsentBound`, from the process's `UnsentBudget`) for a client
// that proves fast, set again once it is slower or its answer is done.
inline constexpr int kUnsentAnswerBytes = 128 * 1024;

// One listening socket's address and whether it also takes IPv4 (dual mode).
struct ListenEndpoint {
  std::string address;  // IP text
  std::uint16_t port = 0;
  bool dual_mode = false;
  std::string Describe() const;  // "http://[::]:7777", "http://127.0.0.1:7777"
};

// Chooses the endpoints for a listen rule: "*" and "0.0.0.0" one dual-mode
// IPv6 socket on the unspecified address; "localhost" and "127.0.0.1" both
// loopbacks; anything else parsed as an IP address. Compared exactly; an
// unparsable text fails with FormatException.
std::vector<ListenEndpoint> ResolveListenEndpoints(const std::string& listen_address, std::uint16_t port);

// What the head of a request that has a body decides before any of the
// body is read: the largest body it may have, or an answer (a status and its
// fields) that the server sends instead, closing the connection (HTTP/1.1)
// or dropping the rest of the stream (HTTP/2), the body unread; who sent
// it, for the budget's shares; and, for an upload, the file it replaces,
// beside which its body is written.
struct BodyAdmission {
  std::uint64_t body_limit = 0;
  int status = 0;  // 0: read the body
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body{};     // of a refusal that has one (its Content-Type among `fields`)
  std::string account{};  // the caller's account as the head knows it (empty: none)
  bool verified = false;  // the head checked the caller's credentials
  bool upload = false;    // the body goes to a file beside `upload_file`, not to memory
  std::filesystem::path upload_file{};
};

// The answer to a body the budget has no room for: 503, come back later.
inline BodyAdmission RetryBodyLater() { return {0, kRetryLaterStatus, {RetryAfterField()}}; }

// The answer to a body the budget refused on its head: 413 when it can
// never fit, 503 when its shares are full now, 429 for a second upload of
// one account (both with Retry-After); none (status 0) when admitted.
inline BodyAdmission BudgetAnswer(CallerLedger::Verdict verdict) {
  switch (verdict) {
    case CallerLedger::Verdict::Admitted:
      return {};
    case CallerLedger::Verdict::TooLarge:
      return {0, 413, {}};
    case CallerLedger::Verdict::Full:
      return RetryBodyLater();
    case CallerLedger::Verdict::UploadInFlight:
      return {0, 429, {RetryAfterField()}};
  }
  return RetryBodyLater();
}

// The budget's view of a head's caller.
inline CallerLedger::Caller BudgetCaller(const BodyAdmission& admission) {
  return {admission.account, admission.verified, admission.upload};
}

// What the server runs per request.
class IHttpApplication {
 public:
  virtual ~IHttpApplication() = default;
  virtual std::unique_ptr<HttpContext> CreateContext(HttpRequest request) = 0;
  // Readies a context that served the previous request of a keep-alive
  // connection for its next one (its request is filled in after); false
  // when it cannot be reused and CreateContext makes a new one.
  virtual bool ReuseContext(HttpContext& /*context*/) { return false; }
  // Fills the response; may throw (answered 500 unless started).
  virtual void ProcessRequest(HttpContext& context) = 0;
  // The body limit of a request, known from its target before the body is
  // read: the server's own unless the application sets one for that path.
  virtual std::uint64_t RequestBodyLimit(std::string_view /*target*/, std::uint64_t server_limit) const {
    return server_limit;
  }
  // The largest limit RequestBodyLimit or AdmitBody can give.
  virtual std::uint64_t LargestRequestBodyLimit(std::uint64_t server_limit) const { return server_limit; }
  // Called on the head of a request with a body, in the context that will
  // carry the whole request (all of its request filled but the body), on
  // the connection's thread; it must not wait on the network. What it
  // learns there (the route, the sign-in) stays in the context for
  // ProcessRequest, which the server calls on the same context once the
  // body is in (or drops unprocessed when the body never comes).
  virtual BodyAdmission AdmitBody(HttpContext& context, std::uint64_t server_limit) {
    return {RequestBodyLimit(context.Request().target, server_limit), 0, {}};
  }
  // The fields every answer to `request` carries, added to `fields` for
  // the answers the server makes itself without ProcessRequest (a body
  // refused on its head or part-way): a page of an allowed origin reads
  // such a refusal and its Retry-After rather than a network error.
  virtual void AddAnswerFields(const HttpRequest& /*request*/,
                               std::vector<std::pair<std::string, std::string>>& /*fields*/) const {}
};

// A protocol that takes over a connection once its first bytes are known.
// The HTTP/2 session (libnghttp2) plugs in here: it gets the socket, the
// bytes already read (the preface among them) and serves the same
// application within the same limits. Serve runs on a server thread and must
// return at once (the session runs its own I/O); it owns the socket after.
class IConnectionProtocol {
 public:
  virtual ~IConnectionProtocol() = default;
  // `address_slot` is the connection's slot of the per-address cap, `place`
  // its place in the server's connection table (Attach it, and mark it
  // Waiting while no stream is open): both held until the connection closes.
  virtual void Serve(int socket_fd, std::string already_read, std::string remote_address,
                     std::shared_ptr<IHttpApplication> app, const ServerLimits& limits,
                     std::shared_ptr<void> address_slot, std::shared_ptr<ConnectionTable::Place> place) = 0;
  // Connections it serves now (they hold places in the server's table).
  virtual std::size_t OpenConnections() const { return 0; }
  // Called by the server's Stop: closes what it serves.
  virtual void Stop() {}
  // The server's budgets of bodies in memory and of uploads on disk (with
  // the uploads in flight that make room in it), shared with its HTTP/1.1
  // connections; given before the first Serve.
  virtual void UseMemoryBudget(std::shared_ptr<CallerLedger> /*budget*/) {}
  virtual void UseUploadBudget(std::shared_ptr<CallerLedger> /*budget*/,
                               std::shared_ptr<UploadsInFlight> /*in_flight*/) {}
  // The server's ledger of the descriptors answers' and uploads' files hold.
  virtual void UseDescriptorBudget(std::shared_ptr<CallerLedger> /*budget*/) {}
  // The server's count of answer bytes in flight, shared with its HTTP/1.1
  // connections; given before the first Serve.
  virtual void UseAnswerMeter(std::shared_ptr<AnswerMeter> /*meter*/) {}
  // The server's counts of what it ended itself, shared likewise.
  virtual void UseServerCloses(std::shared_ptr<ServerCloses> /*closes*/) {}
  // The server's per-address slots, which requests through a trusted proxy
  // take for their clients (`ServerLimits::trusted_proxies`), shared likewise.
  virtual void UseAddressSlots(const AddressSlots& /*slots*/) {}
};

class HttpServer {
 public:
  HttpServer(std::vector<ListenEndpoint> endpoints, ServerLimits limits,
             std::shared_ptr<IHttpApplication> app);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on every endpoint, then serves; fails with the bind
  // error ("Failed to bind to address http://...: address already in use.").
  void Start();
  // Closes the listeners and every connection (aborting open streams) and
  // joins the pool. Idempotent.
  void Stop();
  // The protocol for connections that open with the HTTP/2 preface; before Start.
  void SetHttp2Protocol(std::shared_ptr<IConnectionProtocol> protocol);
  // The bound ports, after Start (port 0 picks a free one).
  std::vector<std::uint16_t> BoundPorts() const;
  std::size_t OpenConnections() const;
  // The accepts begun so far, on every listener: one waits on each, and a
  // new one begins after each connection accepted and after each failure
  // (a failure short of descriptors or memory after its back-off).
  std::uint64_t AcceptAttempts() const;
  // The bytes request bodies in flight hold of `ServerLimits::body_memory_budget`.
  std::uint64_t BodyBytesReserved() const;
  // The bytes uploads in flight hold of `ServerLimits::upload_disk_budget`.
  std::uint64_t UploadBytesReserved() const;
  // The descriptors answers' and uploads' files hold of `ServerLimits::file_descriptors`.
  std::uint64_t FileDescriptorsHeld() const;
  // The bytes answers in flight hold now, HTTP/1.1 and HTTP/2 (`AnswerMeter`).
  std::uint64_t AnswerBytesInFlight() const;
  // What the server ended itself so far, HTTP/1.1 and HTTP/2 (`ServerCloses`).
  ServerCloses::Counts Closes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvern::relay::web
