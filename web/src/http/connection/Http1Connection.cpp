// One HTTP/1.1 connection over Beast and Asio: protocol detection, its
// heads and bodies within their limits and rates, the handler's run; its
// answers are written by Http1AnswerWriter.
#include "Http1Connection.hpp"
#include "DateHeader.hpp"
#include "Http1AnswerWriter.hpp"
#include "RequestHead.hpp"
#include "SocketEnding.hpp"
#include "http/answers/MinimumRate.hpp"
#include "http/answers/StalledAnswers.hpp"
#include "http/bodies/BodyPlace.hpp"
#include "http/proxy/RequestClients.hpp"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "halvern/web/http/AnswerProgress.hpp"
#include "halvern/web/http/BadHttpRequest.hpp"
#include "halvern/web/http/PercentDecode.hpp"

namespace halvern::relay::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A chunk's size line with its extensions; the parser itself buffers it, and
// the trailers after the last chunk, without any limit of its own.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kChunkedRead = 16 * 1024;
// An upload's body is read in pieces this large, as its file takes them.
constexpr std::size_t kUploadRead = UploadFile::kGatherBytes;
constexpr std::size_t kHeadRead = 4096;
// What a connection's read buffer keeps between requests; one that a large
// head or body grew past it is given back before the next request.
constexpr std::size_t kKeptBufferBytes = 32 * 1024;

// What waits unparsed in the buffer of a chunked body the parser asked more
// for: the next chunk's size line (after the last chunk's CRLF), or the last
// chunk's line and its trailers. 0 while within bounds, else the status to
// answer: 400 for a size line past kMaxChunkLine, 431 for trailers past the
// header limit.
int ChunkedTailOverLimit(std::string_view unparsed, std::size_t trailer_limit) {
  if (unparsed.substr(0, 2) == "\r\n") unparsed.remove_prefix(2);
  const auto eol = unparsed.find("\r\n");
  if (eol == std::string_view::npos) return unparsed.size() > kMaxChunkLine ? 400 : 0;
  if (eol > kMaxChunkLine) return 400;
  return unparsed.size() - eol - 2 > trailer_limit ? 431 : 0;
}

// A connection's storage for the parser's header fields: bump-allocated
// from a fixed block that is empty again once every field of the request is
// freed; what does not fit goes to the heap. One thread (the connection's).
class HeaderArena {
 public:
  void* Allocate(std::size_t n, std::size_t align) {
    const std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at + n <= sizeof block_) {
      used_ = at + n;
      ++live_;
      return block_ + at;
    }
    return ::operator new(n);
  }
  void Deallocate(void* p) noexcept {
    if (p >= static_cast<void*>(block_) && p < static_cast<void*>(block_ + sizeof block_)) {
      if (--live_ == 0) used_ = 0;
      return;
    }
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) char block_[4096];
  std::size_t used_ = 0;
  std::size_t live_ = 0;
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  HeaderArena* arena;
  explicit ArenaAllocator(HeaderArena& a) noexcept : arena(&a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}
  T* allocate(std::size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t) noexcept { arena->Deallocate(p); }
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator& b) noexcept {
    return a.arena == b.arena;
  }
};

// A request body whose storage grows only as the body budget allows: each
// step is reserved before the string grows. (The library's string body
// would take a declared length whole at the first byte, and double a
// chunked one before anything could refuse it.) An upload's bytes go to
// its file instead, as they come.
struct BudgetedBody {
  // What the connection gives its bodies to grow by: room for `more` bytes
  // after `body`, or false to refuse them; and an upload's bytes written
  // to its file, or false when that failed.
  class Room {
   public:
    virtual bool Make(std::string& body, std::size_t more) = 0;
    virtual bool Store(std::string_view bytes) = 0;

   protected:
    ~Room() = default;
  };
  struct value_type {
    std::string data;
    Room* room = nullptr;      // the connection's (it outlives its parser); none: grows freely
    bool to_file = false;      // an upload: its bytes go to the connection's file, not `data`
    std::uint64_t stored = 0;  // of an upload, the bytes its file took
    std::uint64_t size() const noexcept { return to_file ? stored : data.size(); }
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      const auto extra = beast::buffer_bytes(buffers);
      if (body_.to_file) {
        for (auto b : beast::buffers_range_ref(buffers))
          if (!body_.room->Store({static_cast<const char*>(b.data()), b.size()})) {
            ec = asio::error::no_buffer_space;
            return 0;
          }
        body_.stored += extra;
        ec = {};
        return extra;
      }
      auto& data = body_.data;
      if (body_.room && !body_.room->Make(data, extra)) {
        ec = asio::error::no_buffer_space;
        return 0;
      }
      const auto size = data.size();
      data.resize(size + extra);  // within the room just made
      char* at = data.data() + size;
      for (auto b : beast::buffers_range_ref(buffers)) {
        std::memcpy(at, b.data(), b.size());
        at += b.size();
      }
      ec = {};
      return extra;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<BudgetedBody, ArenaAllocator<char>>;

// Why a part of a request was cut and answered 408: it fell below its
// minimum rate, or (a body) brought no byte for the body time-out.
enum class Cut : std::uint8_t { None, BelowRate, Stalled };

// One accepted connection: protocol detection, then HTTP/1.1 exchanges.
struct Connection final : std::enable_shared_from_this<Connection>,
                          Http1Connection,
                          ConnectionTable::IClosable,
                          BudgetedBody::Room,
                          Http1AnswerWriter::Connection {
  using Clock = Timer::clock_type;

  Connection(Http1Shared& server, Socket socket, std::string remote, std::shared_ptr<void> slot,
             std::shared_ptr<ConnectionTable::Place> place)
      : server_(server),
        stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)),
        source_(std::hash<std::string>{}(remote_)),
        bodies_(
            {server.body_budget, server.upload_budget, server.descriptor_budget, server.uploads_in_flight},
            remote_),
        clients_(server.limits.trusted_proxies, remote_),
        address_slot_(std::move(slot)),
        place_(std::move(place)),
        writer_(*this, stream_, server.answer_meter.get()) {
    writer_.Client(bodies_.address_key);
  }

  // On the accept thread, before Start: the connection joins the table's
  // order of waiting connections in the order it was accepted.
  void Enter() {
    place_->Attach(std::weak_ptr<ConnectionTable::IClosable>(shared_from_this()));
    place_->Socket(stream_.native_handle());
    place_->Waiting();
  }

  void Start() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->DetectProtocol(); });
  }

  void Close() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
  }

  // The table needs this place for a new connection: an answer under way
  // is cut with a reset, so its client learns of it at once.
  void CloseForRoom() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      self->server_.closes->Add(ServerCloses::Kind::ForRoom);
      self->Shutdown(self->writer_.Writing() ? Ending::Reset : Ending::Graceful);
    });
  }

  // ---- protocol detection ----
  void DetectProtocol() {
    ArmTimer(server_.limits.header_timeout, server_.limits.pressure_header_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Shutdown();
                              self->buffer_.commit(n);
                              auto data = self->BufferView();
                              auto common = std::min(data.size(), kHttp2Preface.size());
                              if (data.substr(0, common) != kHttp2Preface.substr(0, common))
                                return self->ReadHeader();
                              if (data.size() < kHttp2Preface.size()) return self->DetectProtocol();
                              // HTTP/2 by its preface: handed to its session, or closed while there is none.
                              if (!self->server_.http2) return self->Shutdown();
                              self->HandOver();
                            });
  }

  void HandOver() {
    ClearDeadline();
    timer_.cancel();
    std::string already(BufferView());
    beast::error_code ec;
    if (place_) {
      place_->Socket(-1);  // the session's from here
      place_->Busy();      // the session marks it again
    }
    int fd = stream_.release(ec);
    closed_ = true;
    server_.Remove(shared_from_this());
    if (ec) return;
    server_.http2->Serve(fd, std::move(already), remote_, server_.app, server_.limits,
                         std::move(address_slot_), std::move(place_));
  }

  std::string_view BufferView() const {
    auto d = buffer_.data();
    return std::string_view(static_cast<const char*>(d.data()), d.size());
  }

  // ---- HTTP/1.1 ----
  void WaitForNextRequest() {
    const auto now = Clock::now();
    if (place_) place_->Waiting(now);
    // A proxied request's client is its own until its answer is out: the
    // next head is the proxy's until it names its client.
    client_.reset();
    request_slot_.reset();
    GiveBackRequestStorage();
    if (buffer_.size() > 0) return ReadHeader(now);
    ArmTimerAt(now, server_.limits.keep_alive_timeout, server_.limits.pressure_keep_alive_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Shutdown();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader(Clock::time_point now = Clock::now()) {
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(ArenaAllocator<char>(header_arena_)));
    parser_->get().body().room = this;
    // No limit until the head is judged (AdmitBody): a length past every
    // route's is refused there, with the fields of every answer.
    parser_->body_limit(boost::none);
    head_bytes_ = 0;
    empty_lines_ = 0;
    request_line_begun_ = false;
    ArmTimerAt(now, server_.limits.header_timeout, server_.limits.pressure_header_timeout);
    StartArriving(Arriving::Head, now);
    ReadHeadPart();
  }

  // The head is parsed read by read, every byte of it counted against the
  // header limit: the parser keeps the fields it has parsed and bounds only
  // what one read leaves unparsed, so a head sent in small writes would
  // never meet its bound. Before each parse the parser's own limit is what
  // is left of the head's; a head past it is answered 431 and closed.
  void ReadHeadPart() {
    const std::size_t limit = server_.limits.max_request_header;
    if (buffer_.size() > 0 && SkipEmptyLines()) {
      parser_->header_limit(static_cast<std::uint32_t>(limit - std::min(head_bytes_, limit)));
      beast::error_code ec;
      const auto used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      head_bytes_ += used;
      if (!ec && parser_->is_header_done()) return AcceptHead();
      if (ec && ec != http::error::need_more) return FailRead(ec);
    }
    if (head_bytes_ + buffer_.size() >= limit) return RespondAndClose(431);
    stream_.async_read_some(buffer_.prepare(kHeadRead),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec || self->cut_ != Cut::None) return self->FailRead(ec);
                              self->buffer_.commit(n);
                              self->ReadHeadPart();
                            });
  }

  // Empty lines before the request line (a stray CRLF an older client sends
  // after a body; RFC 9112 2.2) are dropped, up to kMaxEmptyLines, the next
  // one left to the parser (400); their bytes count toward the head's size,
  // rate and time like the rest of it. False while what came may still be
  // one (nothing, or a lone CR): more is read first.
  bool SkipEmptyLines() {
    while (!request_line_begun_) {
      const auto data = BufferView();
      if (data.empty() || data == "\r") return false;
      const std::size_t n = data.starts_with("\r\n") ? 2 : data.front() == '\n' ? 1 : 0;
      if (n == 0 || empty_lines_ == kMaxEmptyLines) {
        request_line_begun_ = true;
        break;
      }
      buffer_.consume(n);
      head_bytes_ += n;
      ++empty_lines_;
    }
    return true;
  }

  // A whole head within its bound: from here the connection is busy with a
  // request, never closed to make room while its body arrives. Its framing
  // and target are settled before anything reads the body or routes it.
  void AcceptHead() {
    StopArriving();
    if (place_) place_->Busy();
    if (int status = FramingRefusal()) return RespondAndClose(status);
    if (!TakeOriginForm()) return RespondAndClose(400);
    OnHeader();
  }

  int FramingRefusal() const {
    const auto& req = parser_->get();
    std::array<std::string_view, 8> values;
    std::size_t n = 0;
    auto [first, last] = req.equal_range(http::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
      if (n == values.size()) return 400;  // a framing no client sends
      values[n++] = std::string_view(it->value().data(), it->value().size());
    }
    return detail::TransferFramingRefusal(std::span(values.data(), n), req.version() < 11,
                                          req.count(http::field::content_length) > 0);
  }

  // A target in absolute form ("http://host:port/path?query") is served as
  // its path and query, its authority in place of the Host field. An HTTP/1.1
  // request without Host, or with more than one, is refused after (as ever).
  bool TakeOriginForm() {
    auto& req = parser_->get();
    std::string origin, authority;
    const auto form = detail::ParseAbsoluteForm(std::string_view(req.target().data(), req.target().size()),
                                                origin, authority);
    if (form == detail::TargetForm::Invalid) return false;
    if (form == detail::TargetForm::Origin) return true;
    req.target(origin);
    const auto hosts = req.count(http::field::host);
    if (hosts == 1 || (hosts == 0 && req.version() < 11)) req.set(http::field::host, authority);
    return true;
  }

  // What one request grew is given back before the next: the read buffer
  // past its usual size (the parser's fields went with the parser, the
  // context trims its own storage when it is kept).
  void GiveBackRequestStorage() {
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    if (watch_.capacity() > kKeptBufferBytes) watch_.shrink_to_fit();
  }

  void OnHeader() {
    auto& req = parser_->get();
    // One Host field, and an HTTP/1.1 request must have it (answered before its body is read).
    const auto hosts = req.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return RespondAndClose(400);
    if (!AdmitBody()) return;
    auto expect = req[http::field::expect];
    // HTTP/1.0 knows no interim answers: its expectation is ignored.
    if (!parser_->is_done() && req.version() >= 11 && beast::iequals(expect, "100-continue")) {
      auto self = shared_from_this();
      auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(stream_, asio::buffer(*text), [self, text](beast::error_code ec, std::size_t) {
        if (ec) return self->Shutdown();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  // The head of a request with a body decides before any of it is read:
  // the application's limit and checks, then the budget's shares; the body
  // then holds what it has grown to (`Make`). A refusal is answered and
  // the connection closed, the body unread. The context made here carries
  // the request on, with what the head settled.
  bool AdmitBody() {
    const auto declared = parser_->content_length();
    if (!parser_->chunked() && (!declared || *declared == 0)) return true;
    auto context = TakeContext();
    if (!context) return false;
    if (const int status = FillRequest(context->Request())) {
      RefuseRequest(context->Request(), status);
      return false;
    }
    const auto admission = detail::AdmitHead(
        *server_.app, *context, server_.limits.max_request_body, Client(), declared.value_or(0), body_hold_,
        server_.logger, server_.log_limiter, [weak = weak_from_this()] {
          if (auto self = weak.lock())
            asio::post(self->stream_.get_executor(), [self] { self->RefuseUploadTakenForRoom(); });
        });
    if (admission.status != 0) {
      RespondAndClose(admission.status, admission.fields, admission.body);
      return false;
    }
    const auto limit = admission.body_limit;
    body_declared_ = declared.value_or(0);
    body_limit_ = limit;
    body_refused_ = false;
    upload_refused_ = {};
    parser_->get().body().to_file = static_cast<bool>(body_hold_.file);
    admitted_ = std::move(context);
    parser_->body_limit(limit);
    return true;
  }

  // Room for more of the body, reserved before its storage grows; none
  // once the body is cut (a read that completed as it was cut ends in 408).
  bool Make(std::string& body, std::size_t more) override {
    if (cut_ != Cut::None) return false;
    BodyProgressed();
    if (server_.body_budget->Grow(body_hold_.memory, body, more, body_declared_, body_limit_,
                                  Client().remote))
      return true;
    body_refused_ = true;
    return false;
  }

  // An upload's bytes, to its file as they come (within the room its head
  // reserved); none once the body is cut. A connection closed meanwhile
  // has removed its file already.
  bool Store(std::string_view bytes) override {
    if (cut_ != Cut::None || closed_) return false;
    BodyProgressed();
    upload_refused_ =
        detail::StoreUpload(body_hold_, bytes, Client().remote, source_, server_.logger, server_.log_limiter);
    return upload_refused_.status == 0;
  }

  // The upload's room went to another's head: its read ends, and answers 503.
  void RefuseUploadTakenForRoom() {
    if (closed_ || arriving_ != Arriving::Body || !body_hold_.upload || !body_hold_.upload->TakenForRoom())
      return;
    upload_refused_ = RetryBodyLater();
    beast::error_code ignored;
    stream_.cancel(ignored);
  }

  // The context for the next request: the last one's when it could be
  // kept (its storage reused, so a steady stream of small requests
  // allocates nothing), else a new one; none when that fails (answered 500).
  std::shared_ptr<HttpContext> TakeContext() {
    if (spare_) return std::move(spare_);
    try {
      return std::shared_ptr<HttpContext>(server_.app->CreateContext(HttpRequest{}).release());
    } catch (const std::exception& e) {
      server_.logger.Error(e, "Failed to create the request's context");
      RespondAndClose(500);
      return nullptr;
    }
  }

  // The request from the parsed head (its body is moved in after): 0, or
  // the status that refuses it (400 for a target that is no path, 503 for
  // a client behind the proxy that holds all its slots).
  int FillRequest(HttpRequest& request) {
    auto& req = parser_->get();
    request.method.assign(req.method_string());
    request.target.assign(req.target());
    const auto q = request.target.find('?');
    request.raw_path.assign(request.target, 0, q);
    if (request.raw_path.empty() || request.raw_path.front() != '/') return 400;
    if (!PercentDecode(request.raw_path, request.path)) request.path = request.raw_path;
    if (q != std::string::npos)
      request.query = QueryString::Parse(std::string_view(request.target).substr(q + 1));
    for (const auto& f : req) request.headers.Append(f.name_string(), f.value());
    request.has_body = (parser_->content_length() && *parser_->content_length() > 0) || parser_->chunked();
    request.remote_address = remote_.empty() ? std::string_view("unknown") : std::string_view(remote_);
    if (clients_.FromProxy()) {
      client_ = clients_.Client(request, bodies_.budgets);
      request_slot_.reset();
      request_slot_ = detail::TakeRequestSlot(*server_.address_slots, *client_, remote_, server_.logger,
                                              server_.log_limiter);
      // What its answer queues in the kernel past the bound is the client's.
      writer_.Client(client_->address_key);
    }
    request.seat = Client().seat;
    request.answer = NextAnswer();
    request.protocol = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    return clients_.FromProxy() && !request_slot_ ? kRetryLaterStatus : 0;
  }

  // The client of the request being read or answered: the peer, or the
  // one a trusted proxy named.
  detail::ConnectionBodies& Client() { return client_ ? *client_ : bodies_; }

  // A request refused on its head, with the fields every answer to it carries.
  void RefuseRequest(HttpRequest& request, int status) {
    RespondAndClose(status, detail::HeadRefusalFields(*server_.app, request, status));
  }

  // The progress of the next request's answer: the last one's again when
  // nothing else holds it (so a keep-alive connection allocates none a
  // request), else a new one. Its Close, from any thread, ends the
  // connection on its thread if that answer is still its own then.
  std::shared_ptr<AnswerProgress> NextAnswer() {
    const auto now = Clock::now();
    if (answer_ && answer_.use_count() == 1 && !answer_->Closed()) {
      answer_->Begin(now);
      return answer_;
    }
    answer_ = std::make_shared<AnswerProgress>(
        [weak = weak_from_this(), executor = stream_.get_executor()] {
          if (weak.expired()) return;
          asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->CloseAnswerForRoom();
          });
        },
        now);
    if (bodies_.seat) answer_->SetCaller({bodies_.seat, &bodies_.seat->address_key});
    if (client_) answer_->SetCaller({client_->seat, &client_->seat->address_key});
    return answer_;
  }

  // A pool took its room from this connection's answer (`AnswerProgress::Close`).
  void CloseAnswerForRoom() {
    if (closed_ || !answer_ || !answer_->Closed()) return;  // another answer's by now
    server_.closes->Add(ServerCloses::Kind::AnswerForRoom);
    Shutdown(Ending::Reset);
  }

  // The answer's first byte is to go: its pace, and the minimum rate, are
  // judged from here.
  // What the client had not been seen to take of earlier answers is looked
  // at (SIOCOUTQ) only when it could buy this one more than its grace by the
  // minimum rate, which starts from what the client had taken: of a small
  // answer, or a client that took all, it cannot matter.
  void BeginAnswer(Clock::time_point now) {
    const auto unseen = writer_.Total() - writer_.Taken();
    const auto graced = server_.limits.min_response_rate *
                        static_cast<std::uint64_t>(server_.limits.min_rate_grace.count()) / 1000;
    if (server_.limits.min_response_rate != 0 && unseen > graced) writer_.PeerTook(now);
    answer_base_ = writer_.Total();  // what the client takes of earlier answers is not this one's
    answering_ = false;
    if (answer_) answer_->Begin(now);
  }

  // At a look of the timer: what the client took of the answer so far, and
  // what is left. From the first look its place is closable for room by its
  // pace: the table closes no answer in its first second, and the looks are
  // at most a second apart, so an answer out before its first look (most
  // are) never takes the table's lock for it.
  void TellAnswer(Timer::clock_type::time_point now) {
    if (!answer_) return;
    const auto taken = writer_.Taken();
    answer_->Tell(taken > answer_base_ ? taken - answer_base_ : 0, writer_.Left(), now);
    if (!answering_ && place_) place_->Answering(answer_);
    answering_ = true;
  }

  // A body ends (handled, refused or cut off): its memory is freed, an
  // upload's file removed unless the handler moved it over its save, and
  // what it held goes back to the budgets.
  void FreeBody(HttpRequest& request) {
    std::string().swap(request.body);
    request.body_file.reset();
    body_hold_.Release();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    const auto now = Clock::now();
    ArmTimerAt(now, server_.limits.body_timeout);
    // Closable for room from here while the body falls below its rate.
    if (place_) place_->Receiving(now);
    StartArriving(Arriving::Body, now);
    if (body_hold_.file) buffer_.reserve(kUploadRead);  // the parser reads as much as the buffer has room for
    if (parser_->chunked()) {
      parser_->on_chunk_header(chunk_header_check_);
      return ReadChunked();
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->FailRead(ec);
                       self->OnRequest();
                     });
  }

  // A chunked body is parsed read by read, so that what the parser leaves
  // in the buffer between reads (a size line without its end, trailers) is
  // checked against its bound before more is read.
  void ReadChunked() {
    for (;;) {
      beast::error_code ec;
      const auto used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return FailRead(ec);
      if (parser_->is_done()) return OnRequest();
      if (used == 0) break;
    }
    if (int status = ChunkedTailOverLimit(BufferView(), server_.limits.max_request_header))
      return RespondAndClose(status);
    stream_.async_read_some(buffer_.prepare(body_hold_.file ? kUploadRead : kChunkedRead),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec || self->cut_ != Cut::None) return self->FailRead(ec);
                              self->buffer_.commit(n);
                              self->BodyProgressed();
                              self->ReadChunked();
                            });
  }

  // Extensions of a chunk whose size line came whole within one read.
  static void CheckChunkHeader(std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
    if (extensions.size() > kMaxChunkLine) ec = http::error::bad_chunk_extension;
  }

  // One line a second for the whole server, with the counts since the last:
  // a trickle from many addresses is one line, not one per address.
  void LogCut() {
    server_.cut_line->Add(arriving_ == Arriving::Head ? 0 : cut_ == Cut::BelowRate ? 1 : 2, Client().remote);
  }

  void FailRead(beast::error_code ec) {
    if (cut_ != Cut::None) {
      LogCut();
      return RefuseBody(408);  // with its request's fields once its head was admitted
    }
    if (body_refused_) return RefuseBody(503, RetryBodyLater().fields);
    if (upload_refused_.status != 0) return RefuseBody(upload_refused_.status, upload_refused_.fields);
    if (ec == http::error::body_limit) return RefuseBody(413);
    if (ec == http::error::header_limit) return RespondAndClose(431);
    if (ec == asio::error::operation_aborted || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == http::error::partial_message)
      return Shutdown();
    RespondAndClose(400);
  }

  // The answer to an admitted body refused part-way, with the fields every
  // answer to its request carries.
  void RefuseBody(int status, std::vector<std::pair<std::string, std::string>> fields = {}) {
    if (admitted_) server_.app->AddAnswerFields(admitted_->Request(), fields);
    RespondAndClose(status, fields);
  }

  void OnRequest() {
    ClearDeadline();
    // An upload whose room went to another just before its last byte.
    if (!body_hold_.KeepRoom()) {
      const auto refused = RetryBodyLater();
      return RefuseBody(refused.status, refused.fields);
    }
    auto& req = parser_->get();
    // A request admitted on its head has its context already; any other
    // takes the last request's when it could be kept.
    const bool filled = static_cast<bool>(admitted_);
    std::shared_ptr<HttpContext> context = filled ? std::move(admitted_) : std::move(spare_);
    HttpRequest fresh;
    HttpRequest& request = context ? context->Request() : fresh;
    if (const int status = filled ? 0 : FillRequest(request)) return RefuseRequest(request, status);
    request.body = std::move(req.body().data);
    request.body_file = body_hold_.TakeFile();
    keep_alive_ = req.keep_alive();
    parser_.reset();

    // The handler runs here, on the connection's strand: every I/O thread
    // serves requests, and one that blocks only takes itself out of the pool.
    if (!context) {
      try {
        context = std::shared_ptr<HttpContext>(server_.app->CreateContext(std::move(fresh)).release());
      } catch (const std::exception& e) {
        server_.logger.Error(e, "Failed to create the request's context");
        return RespondAndClose(500);
      }
    }
    RunHandler(context);
  }

  // After a buffered answer went out: the context is kept for the next
  // request when nothing else holds it and the application can reuse it.
  void KeepForReuse(std::shared_ptr<HttpContext> context) {
    if (closed_ || !keep_alive_ || context.use_count() != 1) return;
    if (server_.app->ReuseContext(*context)) spare_ = std::move(context);
  }

  void RunHandler(const std::shared_ptr<HttpContext>& context) {
    {
      std::lock_guard lock(abort_mutex_);
      current_abort_ = context->Aborted();
    }
    auto& response = context->Response();
    try {
      server_.app->ProcessRequest(*context);
    } catch (const BadHttpRequestException& e) {
      response = HttpResponse{};
      response.status = e.StatusCode();
    } catch (const std::exception& e) {
      std::uint64_t left_out = 0;
      if (server_.log_limiter.TryPass(source_, 1, left_out))
        server_.logger.Error(
            e, "An unhandled exception was thrown by the application ({LeftOut} similar left out)",
            static_cast<std::int64_t>(left_out));
      response = HttpResponse{};
      response.status = 500;
    }
    if (response.run_again) return AwaitRerun(context);
    if (!response.stream) context->EndServicesScope();  // a stream still runs on them
    FreeBody(context->Request());                       // before the answer goes out
    const auto now = Clock::now();
    BeginAnswer(now);
    writer_.Write(context, keep_alive_, now);  // on the connection's own thread already
  }

  // The handler waits on a service outside the server on threads of its
  // own: this thread goes back to its other connections, and the request
  // runs again here once that is done. Meanwhile nothing is read or timed,
  // and the connection holds the context (with the body), so a context
  // whose connection closed ends on the connection's thread, never on the
  // waiting code's.
  void AwaitRerun(const std::shared_ptr<HttpContext>& context) {
    auto start = std::exchange(context->Response().run_again, nullptr);
    context->EndServicesScope();
    rerun_ = context;
    std::weak_ptr<Connection> weak = shared_from_this();
    start([weak] {
      if (auto c = weak.lock())
        asio::post(c->stream_.get_executor(), [c] {
          auto context = std::move(c->rerun_);
          if (!context || c->closed_) return;
          context->Response().Clear();
          c->RunHandler(context);
        });
    });
  }

  // ---- answers (Http1AnswerWriter) ----
  std::shared_ptr<void> Keep() override { return shared_from_this(); }
  // From an answer's first write until it is out, what its client takes
  // must keep the minimum answer rate on average since it began
  // (`MinimumRate::Rule::Average`); an event stream's time with no chunk
  // waiting is not counted (`Pause`), and what was taken meanwhile is.
  // That is its only judge, looked at every tick: no time-out cuts it
  // (`StallCutsAnswers`; with no minimum rate, the send time-out does).
  void ArmSendTimeout(Clock::time_point now) override {
    if (!answer_rate_.Judged())
      answer_rate_.Start(now, server_.limits.min_response_rate, server_.limits.min_rate_grace,
                         writer_.Taken(), MinimumRate::Rule::Average);
    answer_rate_.Resume(now);
    if (StallCutsAnswers(server_.limits.min_response_rate))
      return ArmTimerAt(now, server_.limits.body_timeout);
    deadline_ = pressure_deadline_ = Clock::time_point::max();
    if (!timer_armed_) WakeAt(now + kTimerTick);
  }
  // An event stream has no chunk waiting: not judged until the next, and
  // its pace tells that it waits on the server.
  void StreamWaits() override {
    ClearDeadline();
    const auto now = Clock::now();
    answer_rate_.Pause(now);
    TellAnswer(now);
  }
  // The answer (or the stream's chunk) is out: no longer judged.
  void AnswerOut() { answer_rate_.Stop(); }
  void Lost() override { Shutdown(); }

  void Answered(const beast::error_code& ec, std::shared_ptr<HttpContext> context, bool reusable) override {
    keep_alive_ = keep_alive_ && reusable;
    Finished(ec, std::move(context));
  }

  void Finished(beast::error_code ec, std::shared_ptr<HttpContext> context = nullptr) {
    AnswerOut();
    {
      std::lock_guard lock(abort_mutex_);
      current_abort_.reset();
    }
    if (ec || !keep_alive_) return Shutdown();
    if (context) KeepForReuse(std::move(context));
    WaitForNextRequest();
  }

  // ---- errors, time-outs, shutdown ----
  // An answer the server makes itself, with the Date and Server of every answer.
  void RespondAndClose(int status, const std::vector<std::pair<std::string, std::string>>& fields = {},
                       std::string_view body = {}) {
    StopArriving();
    keep_alive_ = false;
    if (parser_) std::string().swap(parser_->get().body().data);
    body_hold_.Release();
    admitted_.reset();
    std::string extra;
    for (const auto& [name, value] : fields) extra += name + ": " + value + "\r\n";
    auto text = std::make_shared<std::string>(
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n" + extra +
        "Date: " + detail::DateHeader() + "\r\nServer: Halvern\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    *text += body;
    ArmTimer(kAnswerTime);
    asio::async_write(stream_, asio::buffer(*text),
                      [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
                        if (ec) return self->Shutdown();
                        self->Linger();
                      });
  }

  // After an error answer the write side is shut and what the client still
  // sends is read and dropped, for a moment and a bounded number of bytes:
  // closed at once with bytes unread, the socket would reset and the client
  // could lose the answer before reading it.
  void Linger() {
    beast::error_code ec;
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    ArmTimer(kLingerTime);
    Drain(kLingerBytes);
  }

  void Drain(std::size_t budget) {
    stream_.async_read_some(watch_.prepare(4096),
                            [self = shared_from_this(), budget](beast::error_code ec, std::size_t n) {
                              if (ec || n >= budget) return self->Shutdown();
                              self->watch_.consume(n);
                              self->Drain(budget - n);
                            });
  }

  // One deadline per connection, watched by a timer that wakes at most a
  // tick apart and re-checks it: moving the deadline later (every phase of
  // every request does) touches no timer; only a deadline earlier than the
  // armed wake re-arms. So the time-outs hold to the clock without a timer
  // operation per phase.
  static constexpr std::chrono::seconds kTimerTick{1};

  // `pressure_after`, when set, is the shorter time-out that holds while the
  // connection table is nearly full (checked at each wake).
  void ArmTimer(std::chrono::milliseconds after,
                std::chrono::milliseconds pressure_after = std::chrono::milliseconds::max()) {
    ArmTimerAt(Clock::now(), after, pressure_after);
  }
  // The same, as of `now` (the clock read of its phase).
  void ArmTimerAt(Clock::time_point now, std::chrono::milliseconds after,
                  std::chrono::milliseconds pressure_after = std::chrono::milliseconds::max()) {
    deadline_ = now + after;
    pressure_deadline_ = pressure_after < after ? now + pressure_after : deadline_;
    if (timer_armed_ && armed_for_ <= deadline_) return;
    WakeAt(std::min(deadline_, now + kTimerTick));
  }

  void ClearDeadline() {
    deadline_ = pressure_deadline_ = Clock::time_point::max();
    StopArriving();
  }

  // ---- minimum rates of what arrives, and the body's time without progress ----
  // The part of a request that arrives now, and must keep its rate.
  enum class Arriving : std::uint8_t { Nothing, Head, Body };

  // Bytes of the body came: its time-out, a time without progress, starts
  // again; not once it is cut, whose answer has its own deadline.
  void BodyProgressed() {
    if (arriving_ == Arriving::Body && cut_ == Cut::None) ArmTimer(server_.limits.body_timeout);
  }

  std::uint64_t MinRate() const {
    return arriving_ == Arriving::Head ? server_.limits.min_request_head_rate
                                       : server_.limits.min_request_body_rate;
  }

  void StartArriving(Arriving part, Clock::time_point now) {
    arriving_ = part;
    cut_ = Cut::None;
    arrival_rate_.Start(now, MinRate(), server_.limits.min_rate_grace);
  }

  // The part is whole, refused or cut: its rate no longer counts, and a
  // body's connection is no longer closable for room.
  void StopArriving() {
    if (arriving_ == Arriving::Body && place_) place_->Busy();
    arriving_ = Arriving::Nothing;
    cut_ = Cut::None;
    arrival_rate_.Stop();
  }

  // The bytes of the arriving part so far, those waiting unparsed included.
  std::uint64_t ArrivedBytes() const {
    if (!parser_) return 0;
    const std::uint64_t parsed = arriving_ == Arriving::Head ? head_bytes_ : parser_->get().body().size();
    return parsed + buffer_.size();
  }

  // At each wake of the timer (`MinimumRate`). False once the part is behind.
  bool KeepsItsRate(Clock::time_point now) {
    if (!arrival_rate_.Judged()) return true;
    const auto arrived = ArrivedBytes();
    if (arriving_ == Arriving::Body && place_) place_->Progress(arrived);
    return arrival_rate_.Keeps(arrived, now);
  }

  void WakeAt(Clock::time_point at) {
    timer_armed_ = true;
    armed_for_ = at;
    timer_.expires_at(at);  // a wait still pending ends as aborted
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->OnTimer();
    });
  }

  void OnTimer() {
    timer_armed_ = false;
    if (closed_ || (deadline_ == Clock::time_point::max() && !writer_.Writing())) return;
    const auto now = Clock::now();
    const bool keeps_rate = KeepsItsRate(now);
    if (cut_ == Cut::None && arriving_ != Arriving::Nothing) {
      // Behind its rate, or a body without a byte for its time-out: the
      // read that waits for it ends aborted, and answers 408.
      const bool stalled = arriving_ == Arriving::Body && now >= deadline_;
      if (stalled || !keeps_rate) {
        cut_ = stalled ? Cut::Stalled : Cut::BelowRate;
        deadline_ = pressure_deadline_ = now + kAnswerTime;
        beast::error_code ignored;
        stream_.cancel(ignored);
      }
    }
    // An answer is judged by what its client took, though its write may
    // wait for the socket's room. Below the rate it is cut with a reset: the
    // client learns of it at once, and the kernel drops what it queued.
    // With no minimum rate, bytes taken since the last look start its send
    // time-out again.
    if (writer_.Writing()) {
      if (writer_.PeerTook(now) && StallCutsAnswers(server_.limits.min_response_rate))
        deadline_ = pressure_deadline_ = now + server_.limits.body_timeout;
      TellAnswer(now);
      if (!answer_rate_.Keeps(writer_.Taken(), now)) {
        server_.slow_answer_line->Add(static_cast<std::size_t>(StalledCut::Connection), Client().remote);
        server_.closes->Add(ServerCloses::Kind::BelowRate);
        return Shutdown(Ending::Reset);
      }
    } else if (writer_.HoldsUnsent()) {
      writer_.PeerTook(now);  // what its socket queued past its bound is held until taken
    }
    const auto due =
        pressure_deadline_ < deadline_ && server_.table->NearlyFull() ? pressure_deadline_ : deadline_;
    if (now >= due) {
      if (!writer_.Writing()) return Shutdown();
      server_.stalled_line->Add(static_cast<std::size_t>(StalledCut::Connection), Client().remote);
      server_.closes->Add(ServerCloses::Kind::Stalled);
      return Shutdown(Ending::Reset);
    }
    WakeAt(std::min(due, now + kTimerTick));
  }

  // How a connection ends (`EndSocket`): its client may still read what was
  // sent; or reset, what is queued dropped (an answer the server cuts).
  void Shutdown(Ending how = Ending::Graceful) {
    if (closed_) return;
    closed_ = true;
    writer_.Abort();  // a stream's writer is closed before its request hears of the abort
    timer_.cancel();
    if (place_) place_->Socket(-1);  // before its number can be another's
    EndSocket(stream_, how);
    std::shared_ptr<AbortSignal> abort;
    {
      std::lock_guard lock(abort_mutex_);
      abort = std::move(current_abort_);
    }
    if (abort) abort->Abort();
    rerun_.reset();
    spare_.reset();
    admitted_.reset();
    body_hold_.Release();
    address_slot_.reset();
    request_slot_.reset();
    place_.reset();
    server_.Remove(shared_from_this());
  }

  static constexpr auto kLingerTime = detail::kLingerTime;
  static constexpr std::chrono::seconds kAnswerTime{5};  // for an error answer to go out
  static constexpr std::size_t kLingerBytes = detail::kLingerBytes;
  static constexpr std::size_t kMaxEmptyLines = 8;

  Http1Shared& server_;
  Socket stream_;
  Timer timer_;
  beast::flat_buffer buffer_;
  beast::flat_buffer watch_;
  HeaderArena header_arena_;  // before the parser, which frees into it
  std::optional<RequestParser> parser_;
  std::size_t head_bytes_ = 0;   // of the head being read, parsed so far
  std::size_t empty_lines_ = 0;  // dropped before its request line
  bool request_line_begun_ = false;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunk_header_check_ =
      &Connection::CheckChunkHeader;
  std::string remote_;
  std::uint64_t source_ = 0;
  detail::ConnectionBodies bodies_;  // its place in the budgets of bodies and uploads
  detail::RequestClients clients_;
  // Behind a trusted proxy: the request's client's place in the budgets,
  // and its slot of the per-address cap while the request is in flight.
  std::shared_ptr<detail::ConnectionBodies> client_;
  std::shared_ptr<void> request_slot_;
  std::shared_ptr<void> address_slot_;
  std::shared_ptr<ConnectionTable::Place> place_;
  detail::BodyHold body_hold_;       // of the body being read, until it is freed
  std::uint64_t body_declared_ = 0;  // its declared length (0: chunked)
  std::uint64_t body_limit_ = 0;
  bool body_refused_ = false;              // the budget refused the body room to grow
  BodyAdmission upload_refused_;           // the answer that refused an upload's bytes (status 0: none)
  std::shared_ptr<HttpContext> admitted_;  // the context of a request whose head was admitted
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point pressure_deadline_ = Clock::time_point::max();
  Clock::time_point armed_for_{};
  Arriving arriving_ = Arriving::Nothing;
  MinimumRate arrival_rate_;                // of the arriving part
  MinimumRate answer_rate_;                 // of what the client takes of the answer being written
  std::shared_ptr<AnswerProgress> answer_;  // of the request's answer (`HttpRequest::answer`)
  std::uint64_t answer_base_ = 0;           // the bytes written before it began
  bool answering_ = false;                  // its place is among the table's answers
  Cut cut_ = Cut::None;                     // why its read is cancelled, to answer 408
  bool timer_armed_ = false;
  bool keep_alive_ = true;
  bool closed_ = false;
  std::shared_ptr<HttpContext> rerun_;  // a request waiting to run again (HttpResponse::run_again)
  std::mutex abort_mutex_;
  std::shared_ptr<AbortSignal> current_abort_;
  std::shared_ptr<HttpContext> spare_;  // the last request's context, kept for the next
  Http1AnswerWriter writer_;            // after the socket it writes on
};

}  // namespace

std::shared_ptr<Http1Connection> Http1Connection::Open(Http1Shared& server, Socket socket, std::string remote,
                                                       std::shared_ptr<void> slot,
                                                       std::shared_ptr<ConnectionTable::Place> place) {
  auto c = std::make_shared<Connection>(server, std::move(socket), std::move(remote), std::move(slot),
                                        std::move(place));
  c->Enter();
  return c;
}

}  // namespace halvern::relay::web
