// The HTTP/1.1 server over Beast and Asio: the listeners and accepting, the
// connection table's use, start and stop; each connection accepted is an
// Http1Connection.
#include "halvern/web/http/HttpServer.hpp"
#include "http/answers/StalledAnswers.hpp"
#include "http/connection/GonePeer.hpp"
#include "http/connection/Http1Connection.hpp"
#include "http/connection/UnsentBound.hpp"
#include "http/log/LineTimer.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <functional>
#include <thread>
#include <unordered_set>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/web/http/AddressSlots.hpp"
#include "halvern/web/http/ClientAddress.hpp"
#include "halvern/web/http/ConnectionTable.hpp"
#include "halvern/web/http/CountedLine.hpp"

namespace halvern::relay::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::string AddressText(const tcp::endpoint& ep) { return ep.address().to_string(); }

}  // namespace

std::string ListenEndpoint::Describe() const {
  bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::vector<ListenEndpoint> ResolveListenEndpoints(const std::string& listen_address, std::uint16_t port) {
  if (listen_address == "*" || listen_address == "0.0.0.0") return {{"::", port, true}};
  if (listen_address == "localhost" || listen_address == "127.0.0.1")
    return {{"127.0.0.1", port, false}, {"::1", port, false}};
  boost::system::error_code ec;
  auto address = asio::ip::make_address(listen_address, ec);
  if (ec) throw FormatException("An invalid IP address was specified: '" + listen_address + "'.");
  return {{address.to_string(), port, false}};
}

struct HttpServer::Impl final : Http1Shared {
  std::vector<ListenEndpoint> endpoints;
  // One single-threaded context per thread: a connection lives on one of
  // them, so its handlers never contend and need no strand.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next_context{0};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // Per acceptor: the wait before an accept is tried again after it failed
  // for want of descriptors or memory, and that wait's timer.
  std::vector<std::unique_ptr<Timer>> accept_retry;
  std::vector<std::chrono::milliseconds> accept_backoff;
  std::vector<std::unique_ptr<Timer>> reactor_ready;
  // Per acceptor: a new connection that found the table full with nothing
  // to close for room. It waits unread, tried again every kSeatRetry, for
  // at most the pressure header time-out; the next ones wait in the listen
  // queue behind it (no accept runs meanwhile), so a moment with every
  // place busy leaves new clients waiting rather than closed.
  struct HeldAccept {
    Socket socket;
    std::size_t shard;
    std::string remote;
    std::shared_ptr<void> slot;
    std::chrono::steady_clock::time_point since;
  };
  static constexpr std::chrono::milliseconds kSeatRetry{20};
  std::vector<std::optional<HeldAccept>> held;
  // Counts for the next pressure line.
  std::atomic<std::uint64_t> closed_for_room_unlogged{0};
  std::atomic<std::uint64_t> refused_unlogged{0};
  std::atomic<std::uint64_t> held_unlogged{0};
  std::atomic<std::uint64_t> slow_bodies_closed_for_room_unlogged{0};
  std::atomic<std::uint64_t> answers_closed_for_room_unlogged{0};
  std::atomic<std::uint64_t> accept_attempts{0};
  std::atomic<std::size_t> connections{0};
  std::mutex connections_mutex;
  std::unordered_set<std::shared_ptr<Http1Connection>> open;
  bool started = false;
  bool stopped = false;

  void Accept(std::size_t listener);
  bool Accepted(std::size_t listener, std::size_t shard, Socket socket);
  bool Seat(std::size_t listener, HeldAccept accepted, bool retry);
  void RetryHeld(std::size_t listener);
  void AcceptFailed(std::size_t listener, const beast::error_code& ec);
  void LogPressure(bool refused);
  void CountRoom(ConnectionTable::Room room);
  void WriteCutLine(const CountedLine::Counts& counts, std::string_view remote);
  void Remove(const std::shared_ptr<Http1Connection>& c) override;
};

void HttpServer::Impl::Accept(std::size_t listener) {
  const auto shard = next_context.fetch_add(1) % contexts.size();
  auto& acceptor = *acceptors[listener];
  accept_attempts.fetch_add(1);
  try {
    acceptor.async_accept(*contexts[shard], [this, listener, shard](beast::error_code ec, Socket socket) {
      if (ec) return AcceptFailed(listener, ec);
      accept_backoff[listener] = std::chrono::milliseconds(0);
      if (Accepted(listener, shard, std::move(socket))) Accept(listener);
    });
  } catch (const boost::system::system_error& e) {
    // What the accept needs could not be made (descriptors, memory): later.
    AcceptFailed(listener, e.code());
  }
}

// False while the connection waits for a place (the next accept waits too).
bool HttpServer::Impl::Accepted(std::size_t listener, std::size_t shard, Socket socket) {
  // What a reader that does not read can pin of the kernel's memory.
  UnsentBound::Set(socket.native_handle());
  // A peer that is gone ends by the kernel's own means.
  GonePeer::Watch(socket.native_handle());
  // An answer's head and body go out as two writes: without this the body
  // waits for the head's acknowledgement, which a keep-alive client delays
  // (some 40 ms an answer). Writes are batched, so no small segments.
  beast::error_code nodelay_ec;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), nodelay_ec);
  beast::error_code remote_ec;
  const auto remote_ep = socket.remote_endpoint(remote_ec);
  std::string remote = remote_ec ? std::string() : AddressText(remote_ep);
  // A trusted proxy's connections are bounded by the table alone: each
  // request it forwards holds a slot of its client's instead.
  const bool proxy = limits.trusted_proxies && limits.trusted_proxies->Contains(remote);
  const auto key = ClientAddressKey(remote);
  auto slot = proxy ? nullptr : address_slots->TryAcquire(key);
  if (!slot && !proxy) {
    // Over the per-address cap: closed at once, so other addresses keep their slots.
    constexpr std::string_view kRefused =
        "Refused a connection from {Address}: it holds {Connections} connections, the most one address "
        "may (Web:Limits:MaxConnectionsPerAddress); {LeftOut} more refused since the last line";
    std::uint64_t left_out = 0;
    if (log_limiter.TryPass(std::hash<std::string>{}(key), logging::KindOf(kRefused), left_out))
      logger.Warning(kRefused, key, static_cast<std::int64_t>(address_slots->Held(key)),
                     static_cast<std::int64_t>(left_out));
    beast::error_code ignored;
    socket.close(ignored);
    return true;
  }
  return Seat(
      listener,
      {std::move(socket), shard, std::move(remote), std::move(slot), std::chrono::steady_clock::now()},
      false);
}

// Gives a new connection its place; false when it is held to wait for one.
bool HttpServer::Impl::Seat(std::size_t listener, HeldAccept accepted, bool retry) {
  auto made_room = ConnectionTable::Room::None;
  auto place = table->Open(accepted.shard, made_room);
  CountRoom(made_room);
  if (!place) {
    // Every connection is busy, or its body keeps its rate: wait for one
    // that is not, for a while; then closed, nothing read.
    if (std::chrono::steady_clock::now() - accepted.since < limits.pressure_header_timeout) {
      if (!retry) held_unlogged.fetch_add(1);
      held[listener].emplace(std::move(accepted));
      auto& timer = *accept_retry[listener];
      timer.expires_after(kSeatRetry);
      timer.async_wait([this, listener](beast::error_code ec) {
        if (!ec) RetryHeld(listener);
      });
      if (!retry) LogPressure(false);
      return false;
    }
    LogPressure(true);
    beast::error_code ignored;
    accepted.socket.close(ignored);
    return true;
  }
  if (made_room != ConnectionTable::Room::None) LogPressure(false);
  auto c = Http1Connection::Open(*this, std::move(accepted.socket), std::move(accepted.remote),
                                 std::move(accepted.slot), std::move(place));
  {
    std::lock_guard lock(connections_mutex);
    if (stopped) return true;
    open.insert(c);
    connections.fetch_add(1);
  }
  c->Start();
  return true;
}

void HttpServer::Impl::RetryHeld(std::size_t listener) {
  if (!held[listener]) return;
  auto accepted = std::move(*held[listener]);
  held[listener].reset();
  if (Seat(listener, std::move(accepted), true)) Accept(listener);
}

// Out of descriptors (or kernel memory): the connection stays in the
// listen queue. Make room by closing the connection that waited longest,
// then try again after a wait that grows while nothing can be closed, so a
// lasting shortage costs a wake now and then rather than a spinning core.
void HttpServer::Impl::AcceptFailed(std::size_t listener, const beast::error_code& ec) {
  auto& acceptor = *acceptors[listener];
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  const bool shortage = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                        ec == asio::error::no_memory ||
                        ec == boost::system::errc::too_many_files_open_in_system;
  if (!shortage) return Accept(listener);
  const auto room = table->MakeRoom();
  CountRoom(room);
  const bool made_room = room != ConnectionTable::Room::None;
  auto& backoff = accept_backoff[listener];
  using std::chrono::milliseconds;
  backoff = made_room ? milliseconds(1) : std::clamp(backoff * 2, milliseconds(10), milliseconds(1000));
  constexpr std::string_view kShort =
      "Accepting a web connection failed: {Error} ({Open} web connections open, open-file limit {Limit}); "
      "{Closed} connections closed to make room; trying again in {RetryMs} ms; {LeftOut} more "
      "failures since the last line";
  std::uint64_t left_out = 0;
  if (log_limiter.TryPass(0, logging::KindOf(kShort), left_out)) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    logger.Warning(kShort, ec.message(), static_cast<std::int64_t>(table->Count()),
                   static_cast<std::int64_t>(limit.rlim_cur),
                   static_cast<std::int64_t>(closed_for_room_unlogged.exchange(0) +
                                             slow_bodies_closed_for_room_unlogged.exchange(0) +
                                             answers_closed_for_room_unlogged.exchange(0)),
                   static_cast<std::int64_t>(backoff.count()), static_cast<std::int64_t>(left_out));
  }
  auto& timer = *accept_retry[listener];
  timer.expires_after(backoff);
  timer.async_wait([this, listener](beast::error_code wait_ec) {
    if (!wait_ec) Accept(listener);
  });
}

void HttpServer::Impl::LogPressure(bool refused) {
  constexpr std::string_view kFull =
      "The web connection table is full ({Open} of {Max}, Web:Limits:MaxConnections): {Slow} connections "
      "whose request bodies arrived below Web:Limits:MinRequestBodyBytesPerSecond, {Closed} that waited "
      "longest for a request and {Answers} whose answers were furthest behind (the longest time left at "
      "their own pace) closed to make room since the last line; header and "
      "keep-alive time-outs are {HeaderMs} and {KeepAliveMs} ms while it is nearly full; {Held} new "
      "connections waited for a place, {Refused} of them closed unread after {HeldMs} ms without one";
  if (refused) refused_unlogged.fetch_add(1);
  std::uint64_t left_out = 0;
  if (!log_limiter.TryPass(0, logging::KindOf(kFull), left_out)) return;
  logger.Warning(kFull, static_cast<std::int64_t>(table->Count()), static_cast<std::int64_t>(table->Max()),
                 static_cast<std::int64_t>(slow_bodies_closed_for_room_unlogged.exchange(0)),
                 static_cast<std::int64_t>(closed_for_room_unlogged.exchange(0)),
                 static_cast<std::int64_t>(answers_closed_for_room_unlogged.exchange(0)),
                 static_cast<std::int64_t>(limits.pressure_header_timeout.count()),
                 static_cast<std::int64_t>(limits.pressure_keep_alive_timeout.count()),
                 static_cast<std::int64_t>(held_unlogged.exchange(0)),
                 static_cast<std::int64_t>(refused_unlogged.exchange(0)),
                 static_cast<std::int64_t>(limits.pressure_header_timeout.count()));
}

void HttpServer::Impl::CountRoom(ConnectionTable::Room room) {
  if (room == ConnectionTable::Room::Waiting) closed_for_room_unlogged.fetch_add(1);
  if (room == ConnectionTable::Room::SlowBody) slow_bodies_closed_for_room_unlogged.fetch_add(1);
  if (room == ConnectionTable::Room::Answer) answers_closed_for_room_unlogged.fetch_add(1);
}

void HttpServer::Impl::WriteCutLine(const CountedLine::Counts& counts, std::string_view remote) {
  constexpr std::string_view kSlow =
      "Answered 408 to {Heads} request heads and {Bodies} request bodies that arrived below "
      "Web:Limits:MinRequestHeadBytesPerSecond or MinRequestBodyBytesPerSecond ({HeadRate} and {BodyRate} "
      "bytes a second after {GraceSeconds} s) and {Stalled} request bodies that brought no byte for "
      "Web:Limits:BodyTimeoutSeconds ({BodyTimeoutSeconds} s) since the last line, the last from {Address}";
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  logger.Warning(kSlow, static_cast<std::int64_t>(counts[0]), static_cast<std::int64_t>(counts[1]),
                 static_cast<std::int64_t>(limits.min_request_head_rate),
                 static_cast<std::int64_t>(limits.min_request_body_rate),
                 static_cast<std::int64_t>(duration_cast<seconds>(limits.min_rate_grace).count()),
                 static_cast<std::int64_t>(counts[2]),
                 static_cast<std::int64_t>(duration_cast<seconds>(limits.body_timeout).count()),
                 remote.empty() ? std::string_view("unknown") : remote);
}

void HttpServer::Impl::Remove(const std::shared_ptr<Http1Connection>& c) {
  std::lock_guard lock(connections_mutex);
  if (open.erase(c)) connections.fetch_sub(1);
}

HttpServer::HttpServer(std::vector<ListenEndpoint> endpoints, ServerLimits limits,
                       std::shared_ptr<IHttpApplication> app)
    : impl_(std::make_unique<Impl>()) {
  impl_->endpoints = std::move(endpoints);
  impl_->limits = limits;
  impl_->app = std::move(app);
  impl_->address_slots = std::make_unique<AddressSlots>(limits.max_connections_per_address);
  impl_->body_budget = std::make_shared<CallerLedger>(limits.body_memory_budget, limits.body_budget_shares);
  auto* impl = impl_.get();
  // The lines' turns are the first thread's.
  const CountedLine::Later later = [impl](CountedLine::Clock::duration delay, std::function<void()> task) {
    RunLineTurn(impl->contexts[0]->get_executor(), delay, std::move(task));
  };
  impl_->cut_line = CountedLine::Make([impl](const CountedLine::Counts& counts,
                                             std::string_view remote) { impl->WriteCutLine(counts, remote); },
                                      later);
  impl_->stalled_line = MakeStalledAnswersLine(impl_->logger, "HTTP/1.1", limits.body_timeout, later);
  impl_->slow_answer_line =
      MakeSlowAnswersLine(impl_->logger, "HTTP/1.1", limits.min_response_rate, limits.min_rate_grace, later);
  impl_->upload_budget = std::make_shared<CallerLedger>(limits.upload_disk_budget,
                                                        CallerLedger::ForUploads(limits.body_budget_shares),
                                                        CallerLedger::Holds::Disk);
  if (limits.file_descriptors > 0)
    impl_->descriptor_budget = std::make_shared<CallerLedger>(
        limits.file_descriptors, CallerLedger::ForUploads(limits.body_budget_shares),
        CallerLedger::Holds::Descriptors);
  impl_->uploads_in_flight = std::make_shared<UploadsInFlight>(impl_->upload_budget);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::SetHttp2Protocol(std::shared_ptr<IConnectionProtocol> protocol) {
  if (impl_->started) throw InvalidOperationException("The web server has already started");
  impl_->http2 = std::move(protocol);
  if (!impl_->http2) return;
  impl_->http2->UseMemoryBudget(impl_->body_budget);
  impl_->http2->UseUploadBudget(impl_->upload_budget, impl_->uploads_in_flight);
  impl_->http2->UseDescriptorBudget(impl_->descriptor_budget);
  impl_->http2->UseAnswerMeter(impl_->answer_meter);
  impl_->http2->UseServerCloses(impl_->closes);
  impl_->http2->UseAddressSlots(*impl_->address_slots);
}

void HttpServer::Start() {
  auto& s = *impl_;
  if (s.started) throw InvalidOperationException("The web server has already started");
  int threads = s.limits.threads > 0 ? s.limits.threads
                                     : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  s.contexts.clear();
  for (int i = 0; i < threads; ++i) s.contexts.push_back(std::make_unique<asio::io_context>(1));
  auto open_one = [&s](const ListenEndpoint& ep, boost::system::error_code& ec) {
    auto address = asio::ip::make_address(ep.address);
    tcp::endpoint endpoint(address, ep.port);
    auto acceptor = std::make_unique<tcp::acceptor>(*s.contexts[0]);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(!ep.dual_mode), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) s.acceptors.push_back(std::move(acceptor));
  };
  auto no_ipv6 = [](const boost::system::error_code& ec) {
    return ec == asio::error::address_family_not_supported ||
           ec == boost::system::errc::address_not_available;
  };
  for (const auto& ep : s.endpoints) {
    boost::system::error_code ec;
    open_one(ep, ec);
    // A machine without IPv6: every address falls back to IPv4's, and the
    // IPv6 loopback is left out beside the IPv4 one.
    if (ec && no_ipv6(ec) && ep.address == "::") {
      ec.clear();
      open_one({"0.0.0.0", ep.port, false}, ec);
    } else if (ec && no_ipv6(ec) && ep.address == "::1" && !s.acceptors.empty()) {
      continue;
    }
    if (ec) {
      s.acceptors.clear();
      std::string what = ec == asio::error::address_in_use ? "address already in use" : ec.message();
      throw IOException("Failed to bind to address " + ep.Describe() + ": " + what + ".");
    }
  }
  s.started = true;
  s.table = std::make_unique<ConnectionTable>(s.limits.max_connections, s.contexts.size(),
                                              s.limits.min_request_body_rate);
  // A timer on every context makes its reactor now (descriptors of its
  // own), not at its first connection, when descriptors may have run out.
  for (auto& c : s.contexts) s.reactor_ready.push_back(std::make_unique<Timer>(c->get_executor()));
  for (std::size_t i = 0; i < s.acceptors.size(); ++i) {
    s.accept_retry.push_back(std::make_unique<Timer>(s.contexts[0]->get_executor()));
    s.accept_backoff.push_back(std::chrono::milliseconds(0));
  }
  s.held.resize(s.acceptors.size());
  for (auto& c : s.contexts) s.work.push_back(asio::make_work_guard(*c));
  for (std::size_t i = 0; i < s.acceptors.size(); ++i) s.Accept(i);
  for (auto& c : s.contexts) s.threads.emplace_back([ctx = c.get()] { ctx->run(); });
}

void HttpServer::Stop() {
  auto& s = *impl_;
  if (!s.started || s.stopped) return;
  std::vector<std::shared_ptr<Http1Connection>> open;
  {
    std::lock_guard lock(s.connections_mutex);
    s.stopped = true;
    open.assign(s.open.begin(), s.open.end());
  }
  asio::post(*s.contexts[0], [&s] {
    for (auto& a : s.acceptors) {
      boost::system::error_code ec;
      a->close(ec);
    }
    for (auto& t : s.accept_retry) t->cancel();
  });
  for (auto& c : open) c->Close();
  open.clear();
  if (s.http2) s.http2->Stop();
  // Each connection closes on its own strand, aborting its request's signal.
  for (int i = 0; i < 200 && s.connections.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.work.clear();
  for (auto& c : s.contexts) c->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.cut_line->Stop();  // what the cuts of the last second counted
  s.stalled_line->Stop();
  s.slow_answer_line->Stop();
  // The posted close may not have run before the contexts stopped; with every
  // thread joined the acceptors can be closed here, so the port is free when
  // Stop returns.
  for (auto& a : s.acceptors) {
    boost::system::error_code ec;
    a->close(ec);
  }
  {
    std::lock_guard lock(s.connections_mutex);
    s.open.clear();
  }
}

std::vector<std::uint16_t> HttpServer::BoundPorts() const {
  std::vector<std::uint16_t> ports;
  for (const auto& a : impl_->acceptors) {
    boost::system::error_code ec;
    auto ep = a->local_endpoint(ec);
    if (!ec) ports.push_back(ep.port());
  }
  return ports;
}

std::size_t HttpServer::OpenConnections() const { return impl_->connections.load(); }

std::uint64_t HttpServer::AcceptAttempts() const { return impl_->accept_attempts.load(); }

std::uint64_t HttpServer::BodyBytesReserved() const { return impl_->body_budget->Held(); }

std::uint64_t HttpServer::UploadBytesReserved() const { return impl_->upload_budget->Held(); }

std::uint64_t HttpServer::FileDescriptorsHeld() const {
  return impl_->descriptor_budget ? impl_->descriptor_budget->Held() : 0;
}
std::uint64_t HttpServer::AnswerBytesInFlight() const { return impl_->answer_meter->Held(); }

ServerCloses::Counts HttpServer::Closes() const { return impl_->closes->Read(); }

}  // namespace halvern::relay::web
