// An HTTP/2 connection: one in-memory session driven by an Asio socket on
// one of the protocol's own I/O threads.
#include "halvern/web/http/Http2Protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "Http2Session.hpp"
#include "halvern/web/http/AnswerProgress.hpp"
#include "halvern/web/http/ClientAddress.hpp"
#include "halvern/web/http/UploadFile.hpp"
#include "http/answers/MinimumRate.hpp"
#include "http/answers/SendProgress.hpp"
#include "http/answers/StalledAnswers.hpp"
#include "http/connection/SocketEnding.hpp"
#include "http/connection/UnsentBound.hpp"
#include "http/log/LineTimer.hpp"

namespace halvern::relay::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kWriteBatch = 64 * 1024;
// What an idle connection (no stream open) keeps of its batch's storage.
constexpr std::size_t kKeptBatchBytes = 16 * 1024;
// After a GOAWAY queued for a peer that took nothing for the send time-out
// (with no minimum answer rate): how long more without progress before the
// close.
constexpr std::chrono::seconds kGoawayGrace{2};
// Frames nghttp2 may hold for a peer that does not read before reading stops.
constexpr std::size_t kMaxOutboundFrames = 512;
// A read while an upload goes to its file: its pieces' size, as over HTTP/1.1.
constexpr std::size_t kUploadRead = UploadFile::kGatherBytes;

}  // namespace

struct Http2Connection;

struct Http2Protocol::Impl : std::enable_shared_from_this<Http2Protocol::Impl> {
  std::shared_ptr<Http2Shared> shared = std::make_shared<Http2Shared>();
  std::mutex mutex;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next_context{0};
  std::unordered_set<std::shared_ptr<Http2Connection>> open;
  std::atomic<std::size_t> count{0};
  bool stopped = false;

  // With the first connection: the threads, and the sessions' lines (the
  // limits are the server's, the same for every connection), whose turns
  // are the first thread's.
  void StartThreads(int n, const ServerLimits& limits) {
    for (int i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    std::weak_ptr<Impl> weak = weak_from_this();
    const CountedLine::Later later = [weak](CountedLine::Clock::duration delay, std::function<void()> task) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex);
      if (!self->stopped) RunLineTurn(self->contexts[0]->get_executor(), delay, std::move(task));
    };
    shared->cut_line = CountedLine::Make(
        [logger = shared->logger, limits](const CountedLine::Counts& counts, std::string_view remote) {
          Http2Session::WriteCutLine(logger, limits, counts, remote);
        },
        later);
    shared->stalled_line = MakeStalledAnswersLine(shared->logger, "HTTP/2", limits.body_timeout, later);
    shared->slow_answer_line =
        MakeSlowAnswersLine(shared->logger, "HTTP/2", limits.min_response_rate, limits.min_rate_grace, later);
    for (auto& c : contexts) work.push_back(asio::make_work_guard(*c));
    for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  void Remove(const std::shared_ptr<Http2Connection>& s) {
    std::lock_guard lock(mutex);
    if (open.erase(s)) count.fetch_sub(1);
  }
};

struct Http2Connection final : std::enable_shared_from_this<Http2Connection>, ConnectionTable::IClosable {
  Http2Connection(std::shared_ptr<Http2Protocol::Impl> owner, asio::io_context& ctx, tcp::socket socket,
                  std::string already, std::string remote, std::shared_ptr<IHttpApplication> app,
                  const ServerLimits& limits, std::shared_ptr<void> address_slot,
                  std::shared_ptr<ConnectionTable::Place> place)
      : owner_(std::move(owner)),
        socket_(std::move(socket)),
        tick_(ctx),
        in_(std::move(already)),
        remote_(std::move(remote)),
        app_(std::move(app)),
        limits_(limits),
        address_slot_(std::move(address_slot)),
        place_(std::move(place)),
        out_hold_(owner_->shared->answer_meter.get()) {
    unsent_.Client(ClientAddressKey(remote_));
  }

  asio::any_io_executor Executor() { return socket_.get_executor(); }

  // The server's table needs this place for a new connection: answers
  // under way are cut with a reset, so the client learns of it at once.
  void CloseForRoom() override {
    asio::post(Executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      Count(*self->owner_, ServerCloses::Kind::ForRoom);
      self->Close(self->state_ == TableState::Answering ? Ending::Reset : Ending::Graceful);
    });
  }

  // Closable to make room while no stream is open, or while every open
  // stream still waits for its request and their bodies together fall
  // below the minimum rate (the table judges that from the bytes told
  // here), or while it answers, by the pace of all its answers together:
  // the place is the connection's, and it holds it until all of them are
  // out, at the pace its socket takes them. Busy while a handler waits to
  // run again.
  void MarkWaiting() {
    if (!place_ || closed_) return;
    const auto state = session_->OpenStreams() == 0 ? TableState::Waiting
                       : session_->OnlyReceiving()  ? TableState::Receiving
                       : session_->HandlerWaits()   ? TableState::Busy
                                                    : TableState::Answering;
    if (state == TableState::Receiving && state_ == TableState::Receiving)
      return place_->Progress(session_->BodyBytesReceived() - received_base_);
    if (state == state_) return;
    state_ = state;
    if (state == TableState::Waiting) return place_->Waiting();
    if (state == TableState::Busy) return place_->Busy();
    if (state == TableState::Answering) {
      // Its pace from here: what the socket took before is not these answers'.
      const auto now = Clock::now();
      progress_.PeerTook(socket_.native_handle());
      answers_base_ = progress_.Taken();
      answers_->Begin(now);
      return place_->Answering(answers_);
    }
    received_base_ = session_->BodyBytesReceived();
    place_->Receiving();
  }

  // The bytes the socket holds or the batch has still to give it.
  std::uint64_t Queued() const {
    const auto drained = writing_ ? batch_base_ + out_.size() : progress_.Total();
    return drained > progress_.Taken() ? drained - progress_.Taken() : 0;
  }

  void Start() {
    if (place_ && !place_->Attach(std::weak_ptr<ConnectionTable::IClosable>(shared_from_this())))
      return Close();
    Http2Session::Hooks hooks;
    hooks.post = [ex = Executor()](std::function<void()> task) { asio::post(ex, std::move(task)); };
    hooks.wake = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Flush();
    };
    session_ = std::make_shared<Http2Session>(owner_->shared, limits_, std::move(app_), std::move(remote_),
                                              std::move(hooks));
    answers_ = std::make_shared<AnswerProgress>([weak = weak_from_this(), ex = Executor()] {
      if (!weak.expired())
        asio::post(ex, [weak] {
          if (auto self = weak.lock()) self->Close(Ending::Reset);
        });
    });
    if (!session_->Start()) return Close();
    ArmTick();
    std::string first = std::move(in_);
    if (!Receive(first)) return;
    Flush();
    MarkWaiting();
    Read();
  }

  // ---- reading ----
  void Read() {
    if (closed_ || reading_) return;
    if (writing_ && session_->OutboundFrames() > kMaxOutboundFrames) {
      read_paused_ = true;  // resumed once the peer takes what is queued
      return;
    }
    reading_ = true;
    // An upload's DATA is read in its file's pieces: a fourth of the reads,
    // wakes and parses. The larger buffer is held only while one arrives.
    if (!session_->ReceivesUpload())
      upload_buf_.reset();
    else if (!upload_buf_)
      upload_buf_ = std::make_unique<char[]>(kUploadRead);
    const auto into = upload_buf_ ? asio::buffer(upload_buf_.get(), kUploadRead) : asio::buffer(read_buf_);
    socket_.async_read_some(into, [self = shared_from_this(), data = static_cast<const char*>(into.data())](
                                      boost::system::error_code ec, std::size_t n) {
      self->reading_ = false;
      if (ec || self->closed_) return self->Close();
      if (!self->Receive(std::string_view(data, n))) return;
      self->Flush();
      self->MarkWaiting();
      self->Read();
    });
  }

  // False once the session ends: what it still has to send goes, then the
  // connection closes.
  bool Receive(std::string_view bytes) {
    if (session_->Receive(bytes)) return true;
    Flush();
    return false;
  }

  // ---- writing ----
  void Flush() {
    if (closed_ || writing_ || !session_) return;
    out_.clear();
    session_->Drain(out_, kWriteBatch);
    out_hold_.Set(out_.size());
    // Nothing waits for the socket: that time is not the peer's; with no
    // answer open, its next answers are judged afresh.
    if (out_.empty() && session_->OpenStreams() == 0)
      unsent_.End(socket_.native_handle());  // its answers done
    if (out_.empty()) session_->OpenStreams() == 0 ? socket_rate_.Stop() : socket_rate_.Pause(Clock::now());
    if (out_.empty()) {
      if (session_->Finished()) return Close();
      if (session_->OpenStreams() == 0 && out_.capacity() > kKeptBatchBytes) std::string().swap(out_);
      return;
    }
    writing_ = true;
    last_progress_ = Clock::now();  // the socket took the last batch whole
    // What the peer takes keeps the minimum answer rate on average since
    // the first of its answers' bytes after a time with none open; a time
    // with nothing to send is not its own.
    if (!socket_rate_.Judged()) {
      socket_rate_.Start(last_progress_, limits_.min_response_rate, limits_.min_rate_grace, progress_.Taken(),
                         MinimumRate::Rule::Average);
      unsent_.Begin(last_progress_, progress_.Total());
    }
    socket_rate_.Resume(last_progress_);
    // Each time the socket takes bytes the send time-out starts again: it
    // measures a time without progress, not the whole write. The
    // completion condition is not asked after the step that ends the
    // write, so its handler counts what the whole batch took.
    const auto base = batch_base_ = progress_.Total();
    asio::async_write(
        socket_, asio::buffer(out_),
        [this, base](const boost::system::error_code& ec, std::size_t sent) -> std::size_t {
          progress_.Written(base + sent);
          if (ec) return 0;
          last_progress_ = Clock::now();
          unsent_.Wrote(socket_.native_handle(), last_progress_, base + sent);
          return kWriteBatch;
        },
        [self = shared_from_this(), base](boost::system::error_code ec, std::size_t sent) {
          self->progress_.Written(base + sent);
          if (!ec) self->unsent_.Wrote(self->socket_.native_handle(), Clock::now(), base + sent);
          self->writing_ = false;
          if (ec) return self->Close();
          self->Flush();
          if (self->read_paused_ &&
              (!self->writing_ || self->session_->OutboundFrames() <= kMaxOutboundFrames)) {
            self->read_paused_ = false;
            self->Read();
          }
        });
  }

  // ---- limits over time ----
  void ArmTick() {
    tick_.expires_after(session_->TickInterval());
    tick_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->OnTick();
    });
  }

  // An answer's progress is what the peer took: its socket's queue falling
  // counts while a write waits for room (a reader slower than the socket's
  // buffer completes no write for seconds while it reads). It is judged by
  // the minimum answer rate alone (`StallCutsAnswers`). With no minimum
  // rate, a peer that takes nothing for the send time-out has stalled: a
  // GOAWAY is queued behind what the socket holds, and after kGoawayGrace
  // more without progress the connection closes.
  void OnTick() {
    if (closed_) return;
    const auto now = Clock::now();
    if (writing_) {
      if (progress_.PeerTook(socket_.native_handle())) last_progress_ = now;
      unsent_.Look(socket_.native_handle(), now, progress_.Total(), progress_.Taken());
      // A peer that takes what waits for its socket below the minimum answer
      // rate holds every stream of it so: the connection closes, reset.
      if (!socket_rate_.Keeps(progress_.Taken(), now)) {
        session_->Terminate(true);
        Count(*owner_, ServerCloses::Kind::BelowRate);
        return Close(Ending::Reset);
      }
      if (StallCutsAnswers(limits_.min_response_rate) &&
          now - last_progress_ > (terminating_ ? kGoawayGrace : limits_.body_timeout)) {
        if (terminating_) {
          Count(*owner_, ServerCloses::Kind::Stalled);
          return Close(Ending::Reset);
        }
        terminating_ = true;
        last_progress_ = now;
        session_->Terminate();
      }
    } else if (unsent_.Holds()) {
      // What its socket queued past its bound is held until taken.
      progress_.PeerTook(socket_.native_handle());
      unsent_.Look(socket_.native_handle(), now, progress_.Total(), progress_.Taken());
    }
    if (state_ == TableState::Answering) {
      progress_.PeerTook(socket_.native_handle());
      const auto taken = progress_.Taken();
      answers_->Tell(taken > answers_base_ ? taken - answers_base_ : 0,
                     session_->AnswerBytesLeft() + Queued(), now);
    }
    if (!session_->Tick()) return Close();
    Flush();
    MarkWaiting();
    if (!closed_) ArmTick();
  }

  static void Count(const Http2Protocol::Impl& owner, ServerCloses::Kind kind) {
    if (owner.shared->closes) owner.shared->closes->Add(kind);
  }

  void Close(Ending how = Ending::Graceful) {
    if (closed_) return;
    closed_ = true;
    tick_.cancel();
    // Its peer may still read what was sent; or reset, what is queued
    // dropped (answers the server cuts).
    EndSocket(socket_, how);
    if (session_) session_->Abort();
    out_hold_.Set(0);
    address_slot_.reset();
    place_.reset();
    owner_->Remove(shared_from_this());
  }

  std::shared_ptr<Http2Protocol::Impl> owner_;
  tcp::socket socket_;
  asio::steady_timer tick_;
  std::string in_;
  std::string remote_;
  std::shared_ptr<IHttpApplication> app_;
  ServerLimits limits_;
  std::shared_ptr<void> address_slot_;             // the per-address cap's, freed on close
  std::shared_ptr<ConnectionTable::Place> place_;  // the server's table's, freed on close
  enum class TableState { Unknown, Waiting, Receiving, Busy, Answering };
  TableState state_ = TableState::Unknown;
  // All of its answers as its socket takes them, for the table (from the
  // time it began answering; `answers_base_` the bytes taken before).
  std::shared_ptr<AnswerProgress> answers_;
  std::uint64_t answers_base_ = 0;
  std::uint64_t batch_base_ = 0;     // the bytes written before the batch being written
  std::uint64_t received_base_ = 0;  // the session's body bytes when it began receiving
  std::shared_ptr<Http2Session> session_;
  std::array<char, 16 * 1024> read_buf_{};
  std::unique_ptr<char[]> upload_buf_;  // kUploadRead, while an upload arrives
  std::string out_;
  AnswerMeter::Hold out_hold_;  // of what out_ holds until the socket takes it
  SendProgress progress_;
  UnsentBound unsent_;
  MinimumRate socket_rate_;          // of what the peer takes while bytes wait for its socket
  Clock::time_point last_progress_;  // the peer last took bytes (or a write began)
  bool terminating_ = false;         // a GOAWAY queued for a peer that took nothing
  bool reading_ = false;
  bool read_paused_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

Http2Protocol::Http2Protocol(Http2Limits limits) : impl_(std::make_shared<Impl>()) {
  impl_->shared->limits = limits;
}

Http2Protocol::~Http2Protocol() { Stop(); }

void Http2Protocol::Serve(int socket_fd, std::string already_read, std::string remote_address,
                          std::shared_ptr<IHttpApplication> app, const ServerLimits& limits,
                          std::shared_ptr<void> address_slot, std::shared_ptr<ConnectionTable::Place> place) {
  auto& s = *impl_;
  std::shared_ptr<Http2Connection> session;
  bool fd_taken = false;  // by the Asio socket, which closes it
  try {
    std::lock_guard lock(s.mutex);
    if (s.stopped) {
      ::close(socket_fd);
      return;
    }
    if (s.contexts.empty())
      s.StartThreads(limits.threads > 0 ? limits.threads
                                        : std::max(2, static_cast<int>(std::thread::hardware_concurrency())),
                     limits);
    auto& ctx = *s.contexts[s.next_context.fetch_add(1) % s.contexts.size()];
    sockaddr_storage address{};
    socklen_t len = sizeof address;
    ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &len);
    tcp::socket socket(ctx);
    boost::system::error_code ec;
    socket.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket_fd, ec);
    if (ec) {
      ::close(socket_fd);
      return;
    }
    fd_taken = true;
    socket.set_option(tcp::no_delay(true), ec);
    session = std::make_shared<Http2Connection>(impl_, ctx, std::move(socket), std::move(already_read),
                                                std::move(remote_address), std::move(app), limits,
                                                std::move(address_slot), std::move(place));
    s.open.insert(session);
    s.count.fetch_add(1);
  } catch (const std::exception&) {
    // No threads or reactor to be had (out of descriptors or memory): the
    // connection goes, the server stays.
    if (!fd_taken) ::close(socket_fd);
    return;
  }
  asio::post(session->Executor(), [session] { session->Start(); });
}

void Http2Protocol::UseMemoryBudget(std::shared_ptr<CallerLedger> budget) {
  impl_->shared->body_budget = std::move(budget);
}

void Http2Protocol::UseUploadBudget(std::shared_ptr<CallerLedger> budget,
                                    std::shared_ptr<UploadsInFlight> in_flight) {
  impl_->shared->upload_budget = std::move(budget);
  impl_->shared->uploads_in_flight = std::move(in_flight);
}

void Http2Protocol::UseDescriptorBudget(std::shared_ptr<CallerLedger> budget) {
  impl_->shared->descriptor_budget = std::move(budget);
}

void Http2Protocol::UseAnswerMeter(std::shared_ptr<AnswerMeter> meter) {
  impl_->shared->answer_meter = std::move(meter);
}

void Http2Protocol::UseServerCloses(std::shared_ptr<ServerCloses> closes) {
  impl_->shared->closes = std::move(closes);
}

void Http2Protocol::UseAddressSlots(const AddressSlots& slots) {
  impl_->shared->address_slots.emplace(slots);
}

std::size_t Http2Protocol::OpenConnections() const { return impl_->count.load(); }

void Http2Protocol::Stop() {
  auto& s = *impl_;
  std::vector<std::shared_ptr<Http2Connection>> open;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    open.assign(s.open.begin(), s.open.end());
  }
  for (auto& session : open) asio::post(session->Executor(), [session] { session->Close(); });
  open.clear();
  for (int i = 0; i < 200 && s.count.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.work.clear();
  for (auto& c : s.contexts) c->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  // What the cuts of the last second counted.
  for (const auto& line : {s.shared->cut_line, s.shared->stalled_line, s.shared->slow_answer_line})
    if (line) line->Stop();
  std::lock_guard lock(s.mutex);
  s.open.clear();
  // Handlers still queued hold their sessions: they go with their contexts.
  s.contexts.clear();
}

}  // namespace halvern::relay::web
