#pragma once
// One HTTP/2 server session in memory: the peer's bytes go in (Receive), the
// bytes for the peer come out (Drain), and the requests they complete run
// through the application on the caller's thread. The connection moves the
// bytes over its socket; the fuzzer moves them over nothing.
// Each request carries its answer's progress (`HttpRequest::answer`): begun
// with its answer, told what went into DATA frames and what is left at each
// Tick, and closed by a pool from any thread (its stream alone is reset).
// Threads: one thread (the session's) calls everything; event-stream writers
// hand their chunks to it through Hooks::post from any thread, and so do the
// answers' closes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/web/http/CountedLine.hpp"
#include "halvern/web/http/Http2Protocol.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/ServerCloses.hpp"
#include "http/answers/StalledAnswers.hpp"
#include "http/bodies/BodyPlace.hpp"
#include "http/proxy/RequestClients.hpp"

struct nghttp2_session;

namespace halvern::relay::web {

// What every session of one protocol shares: its limits and its log budget.
struct Http2Shared {
  Http2Limits limits;
  // The server's budgets of bodies in memory and of uploads on disk (none:
  // bodies are bounded only by their limits and the connection's count).
  std::shared_ptr<CallerLedger> body_budget;
  std::shared_ptr<CallerLedger> upload_budget;
  std::shared_ptr<CallerLedger> descriptor_budget;     // of answers' and uploads' files
  std::shared_ptr<UploadsInFlight> uploads_in_flight;  // of `upload_budget`
  // The server's count of answer bytes in flight (none: not counted).
  std::shared_ptr<AnswerMeter> answer_meter;
  logging::Logger logger = logging::GetLogger("Halvern.Relay.Web.Http2");
  logging::LogRateLimiter log_limiter;
  // The line of bodies answered 408 for their rate or for bringing no
  // byte for the body time-out (one a second for all sessions; none: not
  // written). Kinds: `BodyCut`.
  std::shared_ptr<CountedLine> cut_line;
  // The line of answers cut for a peer that took none of them (none: not
  // written). Kinds: `StalledCut`.
  std::shared_ptr<CountedLine> stalled_line;
  // The line of answers whose peer took them below the minimum answer
  // rate, streams reset and connections closed (none: not written).
  std::shared_ptr<CountedLine> slow_answer_line;
  // The server's counts of what it ended itself (none: not counted).
  std::shared_ptr<ServerCloses> closes;
  // The server's per-address slots, which streams through a trusted proxy
  // take for their clients (none: such streams are not bounded by them).
  std::optional<AddressSlots> address_slots;
};

struct H2Stream;

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    // Runs a task on the session's thread (a writer's chunk, its end).
    std::function<void(std::function<void()>)> post;
    // Bytes wait for Drain (after a chunk or an end arrived from a writer).
    std::function<void()> wake;
    // The session's time; steady_clock when empty.
    std::function<Clock::time_point()> clock;
  };

  // What the session holds now, for its caps.
  struct Usage {
    std::size_t streams = 0;
    std::size_t streams_unknown_to_nghttp2 = 0;  // kept here, closed there
    std::size_t largest_header_bytes = 0;        // kept fields of one request not yet handled
    std::size_t body_bytes = 0;                  // the connection's count of unfinished bodies
    std::size_t body_bytes_held = 0;             // the bytes those bodies really hold
    std::size_t largest_body = 0;
    std::size_t queued_stream_bytes = 0;  // the connection's count of event-stream bytes
    std::size_t queued_stream_bytes_held = 0;
    std::size_t outbound_frames = 0;
  };

  Http2Session(std::shared_ptr<Http2Shared> shared, const ServerLimits& limits,
               std::shared_ptr<IHttpApplication> app, std::string remote, Hooks hooks);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Creates the nghttp2 session and queues the server's SETTINGS; false
  // when it cannot (the connection closes).
  bool Start();
  // Feeds the peer's bytes (the preface first) and runs the requests they
  // completed. False once the session ends: a GOAWAY may still wait in Drain.
  bool Receive(std::string_view bytes);
  // Appends what the session has to send, whole frames, until `out` holds
  // about `batch` bytes or there is nothing more.
  void Drain(std::string& out, std::size_t batch);
  // Nothing more to send or to read: the connection closes once written.
  bool Finished() const;
  // Frames waiting for the peer (reading pauses over a cap while a write waits).
  std::size_t OutboundFrames() const;
  // The interval the connection calls Tick at.
  std::chrono::milliseconds TickInterval() const { return tick_interval_; }
  // Enforces the time limits (idle GOAWAY, bodies below their rate or
  // without a byte for the body time-out answered 408, answers whose own
  // window holds them back that long, or whose windows let them go below
  // the minimum answer rate on average since the answer began, reset,
  // whatever the other streams send); false when the connection must close
  // at once. An answer with room in its windows waits only on the socket
  // (the connection judges that progress), and an event stream with no
  // chunk waits on the server: neither time is the stream's.
  bool Tick();
  // The connection's peer took nothing for the send time-out (or took its
  // answers below the minimum rate, and the connection closes now): a
  // GOAWAY is queued behind what was drained, and the session ends once it
  // is out.
  void Terminate(bool below_rate = false);
  // The bytes its answers have still to put into DATA frames (of event
  // streams, those queued): with what the socket holds, what the
  // connection's answers have left.
  std::uint64_t AnswerBytesLeft() const;
  // A stream's handler waits to run again (the connection is busy).
  bool HandlerWaits() const noexcept;
  // The connection closed: every open stream is aborted (its handler sees
  // the client leave) and nothing more is taken.
  void Abort();
  Usage Measure() const;
  // Streams open now (none: the connection waits for a request).
  std::size_t OpenStreams() const noexcept { return streams_.size(); }
  // Streams are open and every one of them still waits for its request
  // to arrive (none is handled or answering): the connection is receiving.
  bool OnlyReceiving() const noexcept;
  // A stream's request body arrives into an upload's file.
  bool ReceivesUpload() const noexcept;
  // DATA bytes the peer has sent, in all (those dropped included).
  std::uint64_t BodyBytesReceived() const noexcept { return received_body_bytes_; }

  // Why a body was cut: the kinds of `Http2Shared::cut_line`.
  enum class BodyCut : std::size_t { BelowRate, Stalled };
  // The cut line's text with `counts`, for the protocol's `cut_line`.
  static void WriteCutLine(const logging::Logger& logger, const ServerLimits& limits,
                           const CountedLine::Counts& counts, std::string_view remote);

  // Called by the event-stream writers, on the session's thread.
  void QueueChunk(std::int32_t id, std::string chunk);
  void QueueEnd(std::int32_t id);
  void Post(std::function<void()> task) { hooks_.post(std::move(task)); }
  // An upload's room was taken for another's (on the session's thread):
  // its stream is answered 503, if it still arrives.
  void RefuseUploadTakenForRoom(std::int32_t id);
  // A pool took its room from a stream's answer (`AnswerProgress::Close`,
  // on the session's thread): the stream is reset (CANCEL), the rest go on.
  void CloseAnswerForRoom(std::int32_t id);

 private:
  struct Callbacks;

  Clock::time_point Now() const { return hooks_.clock ? hooks_.clock() : Clock::now(); }
  void Count(ServerCloses::Kind kind) const;
  // What a stream's answer has still to put into DATA frames.
  static std::uint64_t LeftOf(const H2Stream& s);
  void RunReady();
  H2Stream* Find(std::int32_t id);
  void Handle(H2Stream& s);
  void Run(H2Stream& s);
  void AwaitRerun(H2Stream& s);
  void LogLimited(const std::exception& e, const char* text);
  void Respond(H2Stream& s, int status, const std::vector<std::pair<std::string, std::string>>& fields = {},
               std::string body = {});
  // The head's decision on a stream whose body is to come (`IHttpApplication::AdmitBody`,
  // then the declared length against the limit and the budget).
  BodyAdmission Admit(H2Stream& s);
  // An admitted body refused part-way: its bytes freed, and the answer
  // with the fields every answer to its request carries.
  void RefuseBody(H2Stream& s, int status, std::vector<std::pair<std::string, std::string>> fields = {});
  // 0, or the status that refuses the request (400 for a target that is no
  // path, 503 for a client behind the proxy that holds all its slots).
  int Prepare(H2Stream& s, HttpRequest& request);
  // The stream's client: the peer, or the one a trusted proxy named.
  detail::ConnectionBodies& Client(H2Stream& s);
  // Room for `len` more body bytes, reserved in the budget before it is taken.
  bool GrowBody(H2Stream& s, std::size_t len);
  // An upload's bytes to its file; false (logged, limited) when it failed.
  void Submit(H2Stream& s);
  // Room in the peer's windows, the stream's and the connection's, for its DATA.
  bool WindowOpen(std::int32_t id) const;
  bool DropOldest(H2Stream& s);
  void Resume(H2Stream& s);
  void AbortStream(H2Stream& s);
  void ReleaseBody(H2Stream& s);
  // A body behind its minimum rate, or without a byte for the body
  // time-out: answered 408 (unless refused already) and its stream reset;
  // the connection goes on.
  void CutBody(H2Stream& s, BodyCut why);
  // A refused request's linger after its answer ends: its stream is reset.
  void EndLinger(H2Stream& s);
  // A GOAWAY with an error went out: one line, limited, with why.
  void LogGoaway(std::uint32_t error_code);

  std::shared_ptr<Http2Shared> shared_;
  ServerLimits limits_;
  std::shared_ptr<IHttpApplication> app_;
  std::string remote_;
  Hooks hooks_;
  std::uint64_t source_;
  detail::ConnectionBodies bodies_;  // its place in the budgets of bodies and uploads
  detail::RequestClients clients_;   // behind a trusted proxy, each stream's
  std::chrono::milliseconds tick_interval_{1000};
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<H2Stream>> streams_;
  std::deque<std::int32_t> ready_;
  // The batch a Drain fills, for the DATA frames put straight into it.
  std::string* drain_out_ = nullptr;
  std::size_t drain_batch_ = 0;
  std::size_t body_bytes_ = 0;
  std::size_t queued_bytes_ = 0;
  std::uint64_t received_body_bytes_ = 0;
  std::uint64_t resets_received_ = 0;  // RST_STREAM frames from the peer
  // Why the session itself ended the connection with an error, for its line.
  const char* goaway_reason_ = nullptr;
  Clock::time_point idle_since_;
  Clock::time_point last_tick_;
  bool ever_streamed_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace halvern::relay::web
