// The only source that speaks to libnghttp2: one server session, its
// streams and their bodies, fed and drained in memory.
#include "Http2Session.hpp"
#include "http/answers/AnswerBody.hpp"
#include "http/answers/AnswerSource.hpp"
#include "http/answers/MinimumRate.hpp"
#include "http/connection/DateHeader.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <vector>

#include "halvern/web/http/AnswerProgress.hpp"
#include "halvern/web/http/BadHttpRequest.hpp"
#include "halvern/web/http/ClientAddress.hpp"
#include "halvern/web/http/PercentDecode.hpp"

namespace halvern::relay::web {

namespace {

using Clock = Http2Session::Clock;

using detail::DateHeader;

// Fields HTTP/2 forbids (connection-specific) and those the session writes itself.
bool IsDroppedResponseField(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length" || lower == "te";
}

bool IsValidFieldName(std::string_view lower) {
  if (lower.empty()) return false;
  for (char ch : lower)
    if (ch <= ' ' || ch == ':' || ch >= 0x7f || (ch >= 'A' && ch <= 'Z')) return false;
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

class H2StreamWriter;

// One request/response exchange on one stream.
struct H2Stream {
  enum class Body { None, Buffer, File, Stream };
  std::int32_t id = 0;
  HttpRequest request;
  std::string cookies;
  std::string authority;
  std::size_t header_bytes = 0;
  bool headers_done = false;
  bool request_done = false;
  bool refused = false;  // answered early (431, 413): the rest of the request is dropped
  std::uint64_t declared_length = 0;
  std::uint64_t body_limit = 0;    // the request's own, known once its headers are in
  std::size_t counted_body = 0;    // of the body, the bytes in the connection's count
  detail::BodyHold hold;           // of the body's memory, or an upload's file, until it is freed
  std::uint64_t received = 0;      // DATA bytes of the request, dropped ones too
  Clock::time_point last_arrival;  // of the request's last DATA bytes (or its head)
  MinimumRate body_rate;           // of those bytes
  // A refused request's answer is out: what more of it comes is dropped
  // from then until the linger ends (none: not lingering).
  Clock::time_point answered_at = Clock::time_point::max();
  std::uint64_t received_at_answer = 0;
  // The context of a request whose head was admitted, its request filled
  // but the body (kept in `request` as it arrives).
  std::shared_ptr<HttpContext> admitted;
  bool queued = false;
  Clock::time_point opened;
  Clock::time_point last_progress;
  std::shared_ptr<HttpContext> context;
  Body body = Body::None;
  std::string refusal_body;  // of an answer made here, which `source` reads
  // A buffered body (the context's, held with it; or the refusal's) or a
  // file: read only when nghttp2 asks for a frame's worth, straight into the frame.
  std::unique_ptr<AnswerSource> source;
  std::deque<std::string> pending;  // event-stream chunks
  std::size_t pending_offset = 0;
  bool end_queued = false;
  bool deferred = false;
  bool answer_reset = false;   // reset once for a window that held its answer; the reset waits to go
  bool reruns = false;         // its handler waits to run again (`HttpResponse::run_again`)
  std::uint64_t answered = 0;  // answer bytes put into DATA frames: what the windows and the socket let go
  std::uint64_t answer_length = 0;  // of a body from memory or a file (encoded: the file's)
  MinimumRate answer_rate;          // of those, while bytes of the answer wait to go
  // The request's answer as its client takes it (`HttpRequest::answer`):
  // its bytes put into DATA frames stand for what the client took.
  std::shared_ptr<AnswerProgress> answer;
  std::shared_ptr<H2StreamWriter> writer;
  // Behind a trusted proxy: the request's client's place in the budgets,
  // and its slot of the per-address cap while the stream is open.
  std::shared_ptr<detail::ConnectionBodies> client;
  std::shared_ptr<void> client_slot;
};

class H2StreamWriter final : public IStreamWriter {
 public:
  H2StreamWriter(std::weak_ptr<Http2Session> session, std::int32_t id)
      : session_(std::move(session)), id_(id) {}
  bool Write(std::string chunk) override {
    if (chunk.empty()) return IsOpen();
    auto s = session_.lock();
    if (!s || !open_.load()) return false;
    s->Post([s, id = id_, chunk = std::move(chunk)]() mutable { s->QueueChunk(id, std::move(chunk)); });
    return true;
  }
  void Complete() override {
    if (!open_.exchange(false)) return;
    if (auto s = session_.lock()) s->Post([s, id = id_] { s->QueueEnd(id); });
  }
  bool IsOpen() const override { return open_.load() && !session_.expired(); }
  void Close() { open_.store(false); }

 private:
  std::weak_ptr<Http2Session> session_;
  std::int32_t id_;
  std::atomic<bool> open_{true};
};

// ---- nghttp2 callbacks (on the session's thread, inside mem_recv/mem_send) ----
struct Http2Session::Callbacks {
  static Http2Session& Self(void* user) { return *static_cast<Http2Session*>(user); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<H2Stream>();
    s->id = frame->hd.stream_id;
    s->opened = s->last_progress = self.Now();
    self.streams_[s->id] = std::move(s);
    self.ever_streamed_ = true;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_p,
                      std::size_t name_len, const std::uint8_t* value_p, std::size_t value_len, std::uint8_t,
                      void* user) {
    auto& self = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* s = self.Find(frame->hd.stream_id);
    if (!s || s->headers_done) return 0;  // trailers are not kept
    // Over the header list limit: nothing more is kept; answered 431 at the block's end.
    s->header_bytes += name_len + value_len + 32;
    if (s->header_bytes > self.limits_.max_request_header) return 0;
    std::string_view name(reinterpret_cast<const char*>(name_p), name_len);
    std::string_view value(reinterpret_cast<const char*>(value_p), value_len);
    if (!name.empty() && name.front() == ':') {
      if (name == ":method")
        s->request.method = value;
      else if (name == ":path")
        s->request.target = value;
      else if (name == ":authority")
        s->authority = value;
      return 0;
    }
    if (name == "cookie") {
      if (!s->cookies.empty()) s->cookies += "; ";
      s->cookies += value;
      return 0;
    }
    if (name == "content-length") {
      s->declared_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    }
    s->request.headers.Append(name, std::string(value));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = Self(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) ++self.resets_received_;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* s = self.Find(frame->hd.stream_id);
    if (!s) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
      if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        // Trailers: the request ends here; their fields are not used.
      } else {
        s->headers_done = true;
        s->last_arrival = self.Now();
        // A body to come must keep its rate, whether it is kept or dropped.
        if (!end)
          s->body_rate.Start(self.Now(), self.limits_.min_request_body_rate, self.limits_.min_rate_grace);
        if (s->header_bytes > self.limits_.max_request_header) {
          s->request_done = end;
          self.Respond(*s, 431);
          return 0;
        }
        if (!end) {
          // A body is to come: the head decides before any of it is taken.
          auto admission = self.Admit(*s);
          if (admission.status != 0) {
            self.Respond(*s, admission.status, admission.fields, std::move(admission.body));
            return 0;
          }
          s->body_limit = admission.body_limit;
        }
      }
    }
    if (end && !s->request_done) {
      s->request_done = true;
      if (!s->refused && !s->queued) {
        s->queued = true;
        self.ready_.push_back(s->id);
      }
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* user) {
    auto& self = Self(user);
    auto* s = self.Find(id);
    self.received_body_bytes_ += len;
    if (s) {
      s->received += len;
      s->last_arrival = self.Now();
    }
    if (s && s->answered_at != Clock::time_point::max() &&
        s->received - s->received_at_answer > detail::kLingerBytes)
      self.EndLinger(*s);
    if (!s || s->refused || s->queued) return 0;
    s->request.has_body = true;
    if (s->hold.file) {
      auto refused =
          detail::StoreUpload(s->hold, {reinterpret_cast<const char*>(data), len}, self.Client(*s).remote,
                              self.source_, self.shared_->logger, self.shared_->log_limiter);
      if (refused.status != 0) self.RefuseBody(*s, refused.status, std::move(refused.fields));
      return 0;
    }
    // One body over the limit, or all bodies of the connection together: 413.
    const auto connection_limit = std::max(self.limits_.max_request_body, s->body_limit);
    if (s->request.body.size() + len > s->body_limit || self.body_bytes_ + len > connection_limit) {
      self.RefuseBody(*s, 413);
      return 0;
    }
    if (!self.GrowBody(*s, len)) {
      self.RefuseBody(*s, 503, RetryBodyLater().fields);
      return 0;
    }
    s->request.body.append(reinterpret_cast<const char*>(data), len);
    s->counted_body += len;
    self.body_bytes_ += len;
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = Self(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    auto s = std::move(it->second);
    self.streams_.erase(it);
    // Whether or not its request ran: one completed and reset in the same
    // read never does.
    self.ReleaseBody(*s);
    for (const auto& chunk : s->pending) self.queued_bytes_ -= chunk.size();
    self.queued_bytes_ += s->pending_offset;
    if (self.streams_.empty()) self.idle_since_ = self.Now();
    // A stream that ends before its response did: the client went away.
    if (s->body == H2Stream::Body::Stream || !s->request_done) self.AbortStream(*s);
    if (s->writer) s->writer->Close();
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = Self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
      self.LogGoaway(frame->goaway.error_code);
    // A reset queued with the answer would go first and drop it: it follows
    // the answer's last frame out (its head, or the last DATA of its body).
    // A refused request still arriving (a 413, a 408 for its rate)
    // lingers from there.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      if (auto* s = self.Find(frame->hd.stream_id); s && s->refused && !s->request_done) {
        s->answered_at = self.Now();
        s->received_at_answer = s->received;
      }
    return 0;
  }

  // ---- response bodies ----
  // A buffered or file body tells only how much goes (NO_COPY); the bytes
  // are put into the frame by SendData. An event stream's chunks are copied.
  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& self = Self(user);
    auto& s = *static_cast<H2Stream*>(source->ptr);
    switch (s.body) {
      case H2Stream::Body::Buffer:
      case H2Stream::Body::File: {
        const auto ready = s.source->Ready(length);
        if (!ready) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the file or its encoder failed
        if (s.source->EndsAfter(*ready)) *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (*ready > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        return static_cast<ssize_t>(*ready);
      }
      case H2Stream::Body::Stream: {
        if (s.pending.empty()) {
          if (s.end_queued) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
          }
          s.deferred = true;
          return NGHTTP2_ERR_DEFERRED;
        }
        auto& front = s.pending.front();
        auto n = std::min(length, front.size() - s.pending_offset);
        std::memcpy(buf, front.data() + s.pending_offset, n);
        s.pending_offset += n;
        s.answered += n;
        self.queued_bytes_ -= n;
        if (s.pending_offset == front.size()) {
          s.pending.pop_front();
          s.pending_offset = 0;
        }
        s.last_progress = self.Now();
        if (s.pending.empty() && s.end_queued) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      }
      case H2Stream::Body::None:
        break;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }

  // A DATA frame of a buffered or file body, whole, into the batch being
  // drained: its header, then its bytes read from the source straight
  // there. The batch full, nghttp2 stops making frames until the next Drain.
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                      nghttp2_data_source* source, void* user) {
    auto& self = Self(user);
    auto& s = *static_cast<H2Stream*>(source->ptr);
    auto& out = *self.drain_out_;
    const auto at = out.size();
    const std::size_t padding = frame->data.padlen;  // none is asked for, but a frame carries what it says
    out.append(reinterpret_cast<const char*>(framehd), 9);
    if (padding > 0) out.push_back(static_cast<char>(padding - 1));
    const auto data_at = out.size();
    out.resize(data_at + length);
    if (!s.source->Take(out.data() + data_at, length)) {
      out.resize(at);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset; the file cannot give it
    }
    if (padding > 1) out.append(padding - 1, '\0');
    s.answered += length;
    s.last_progress = self.Now();
    return out.size() >= self.drain_batch_ ? NGHTTP2_ERR_PAUSE : 0;
  }
};

Http2Session::Http2Session(std::shared_ptr<Http2Shared> shared, const ServerLimits& limits,
                           std::shared_ptr<IHttpApplication> app, std::string remote, Hooks hooks)
    : shared_(std::move(shared)),
      limits_(limits),
      app_(std::move(app)),
      remote_(std::move(remote)),
      hooks_(std::move(hooks)),
      source_(std::hash<std::string>{}(remote_)),
      bodies_({shared_->body_budget, shared_->upload_budget, shared_->descriptor_budget,
               shared_->uploads_in_flight},
              remote_),
      clients_(limits.trusted_proxies, remote_) {
  auto tick = std::min({limits_.header_timeout, limits_.keep_alive_timeout, limits_.body_timeout,
                        limits_.min_rate_grace}) /
              4;
  tick_interval_ = std::clamp<std::chrono::milliseconds>(tick, std::chrono::milliseconds(5),
                                                         std::chrono::milliseconds(1000));
}

Http2Session::~Http2Session() {
  if (ng_) nghttp2_session_del(ng_);
}

bool Http2Session::Start() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(cb, &Callbacks::SendData);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // nghttp2's own flood guards, stated: settings and ack floods, rapid
  // resets, endless CONTINUATION, closed-stream memory.
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_stream_reset_rate_limit(opt, shared_->limits.reset_burst,
                                             shared_->limits.resets_per_second);
  nghttp2_option_set_max_continuations(opt, 8);
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  int rv = nghttp2_session_server_new2(&ng_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    ng_ = nullptr;
    closed_ = true;
    return false;
  }
  const auto header_limit = static_cast<std::uint32_t>(limits_.max_request_header);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, shared_->limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_limit},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, shared_->limits.initial_window_size},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The connection's window as wide as four streams': with the protocol's
  // 64 KiB a client's upload waited for a window update every 32 KiB, and
  // the bytes are taken as they come (into a body's budget or its file), so
  // a wider window holds nothing more here.
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(4 * shared_->limits.initial_window_size));
  idle_since_ = last_tick_ = Now();
  return true;
}

bool Http2Session::Receive(std::string_view bytes) {
  if (closed_ || !ng_) return false;
  if (bytes.empty()) return true;
  auto rv = nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    // Bad magic, a flood or a fatal error: a GOAWAY when one can go, then
    // closed. Out of memory or a callback that failed is the server's own
    // fault, told as such.
    const bool internal = rv == NGHTTP2_ERR_NOMEM || rv == NGHTTP2_ERR_CALLBACK_FAILURE;
    goaway_reason_ = nghttp2_strerror(static_cast<int>(rv));
    if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC)
      nghttp2_session_terminate_session(ng_, internal                    ? NGHTTP2_INTERNAL_ERROR
                                             : rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM
                                                                         : NGHTTP2_PROTOCOL_ERROR);
    closing_ = true;
  }
  RunReady();
  return !closing_;
}

void Http2Session::RunReady() {
  while (!ready_.empty()) {
    auto id = ready_.front();
    ready_.pop_front();
    auto* s = Find(id);
    if (!s || closed_) continue;
    Handle(*s);
  }
}

void Http2Session::Drain(std::string& out, std::size_t batch) {
  if (closed_ || !ng_) return;
  drain_out_ = &out;
  drain_batch_ = batch;
  while (out.size() < batch) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) {
      // Nothing more can go, not even a GOAWAY: the connection closes.
      constexpr std::string_view kSendFailed =
          "The HTTP/2 session with {Address} failed to make its frames ({Error}); the connection is closed";
      logging::WriteLimited(shared_->log_limiter, source_, shared_->logger, logging::LogLevel::Error, nullptr,
                            kSendFailed, remote_, std::string_view(nghttp2_strerror(static_cast<int>(n))));
      closing_ = true;
      break;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  drain_out_ = nullptr;
}

bool Http2Session::Finished() const {
  return closed_ || !ng_ || closing_ || (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_));
}

std::size_t Http2Session::OutboundFrames() const {
  return ng_ ? nghttp2_session_get_outbound_queue_size(ng_) : 0;
}

// ---- requests ----
H2Stream* Http2Session::Find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::Handle(H2Stream& s) {
  // An upload whose room went to another while it was whole and waited its turn.
  if (!s.hold.KeepRoom()) return RefuseBody(s, 503, RetryBodyLater().fields);
  // The body goes to the handler, or with the answer below: out of the count either way.
  ReleaseBody(s);
  if (s.admitted) {
    // Its head was admitted in this context: only the body is new.
    s.context = std::move(s.admitted);
    auto& request = s.context->Request();
    request.has_body = request.has_body || s.request.has_body;
    request.body = std::move(s.request.body);
    request.body_file = s.hold.TakeFile();
  } else {
    if (const int status = Prepare(s, s.request))
      return Respond(s, status, detail::HeadRefusalFields(*app_, s.request, status));
    try {
      s.context = std::shared_ptr<HttpContext>(app_->CreateContext(std::move(s.request)).release());
    } catch (const std::exception& e) {
      LogLimited(e, "Failed to create the request's context");
      return Respond(s, 500);
    }
  }
  Run(s);
}

void Http2Session::Run(H2Stream& s) {
  s.reruns = false;
  auto& response = s.context->Response();
  try {
    app_->ProcessRequest(*s.context);
  } catch (const BadHttpRequestException& e) {
    response = HttpResponse{};
    response.status = e.StatusCode();
  } catch (const std::exception& e) {
    LogLimited(e, "An unhandled exception was thrown by the application ({LeftOut} similar left out)");
    response = HttpResponse{};
    response.status = 500;
  }
  if (response.run_again) return AwaitRerun(s);  // its body kept, in the budget, for the next run
  // The handler has returned: the body is freed (an upload's file removed
  // unless the handler moved it over its save) and what it held goes back
  // to the budgets.
  std::string().swap(s.context->Request().body);
  s.context->Request().body_file.reset();
  s.hold.Release();
  if (!response.stream) s.context->EndServicesScope();  // a stream still runs on them
  Submit(s);
}

// As on HTTP/1.1 (`HttpResponse::run_again`): the stream waits without a
// body, which no time-out of an answer counts, and runs again on the
// session's thread; a stream reset meanwhile is gone by then.
void Http2Session::AwaitRerun(H2Stream& s) {
  auto start = std::exchange(s.context->Response().run_again, nullptr);
  s.context->EndServicesScope();
  s.reruns = true;
  std::weak_ptr<Http2Session> weak = weak_from_this();
  start([weak, id = s.id] {
    if (auto session = weak.lock())
      session->Post([session, id] {
        auto* stream = session->Find(id);
        if (!stream || session->closed_ || !stream->context) return;
        stream->context->Response().Clear();
        session->Run(*stream);
        if (session->hooks_.wake) session->hooks_.wake();
      });
  });
}

// The request as the application sees it, from what the stream's head
// carried, and its client.
int Http2Session::Prepare(H2Stream& s, HttpRequest& request) {
  if (!s.cookies.empty()) request.headers.Append("Cookie", s.cookies);
  std::string().swap(s.cookies);
  if (!request.headers.Contains("Host") && !s.authority.empty()) request.headers.Append("Host", s.authority);
  auto q = request.target.find('?');
  request.raw_path = request.target.substr(0, q);
  if (request.raw_path.empty() || request.raw_path.front() != '/') return 400;
  std::string decoded;
  request.path = PercentDecode(request.raw_path, decoded) ? decoded : request.raw_path;
  if (q != std::string::npos)
    request.query = QueryString::Parse(std::string_view(request.target).substr(q + 1));
  if (auto cl = request.headers.Get("Content-Length"); cl && *cl != "0") request.has_body = true;
  request.remote_address = remote_.empty() ? "unknown" : remote_;
  if (clients_.FromProxy()) {
    s.client = clients_.Client(request, bodies_.budgets);
    s.client_slot.reset();
    if (shared_->address_slots)
      s.client_slot = detail::TakeRequestSlot(*shared_->address_slots, *s.client, remote_, shared_->logger,
                                              shared_->log_limiter);
  }
  auto& client = Client(s);
  request.seat = client.seat;
  request.protocol = "HTTP/2";
  // Its close, from any thread, resets this stream alone on the session's thread.
  if (!s.answer) {
    s.answer = std::make_shared<AnswerProgress>(
        [weak = weak_from_this(), id = s.id] {
          if (auto session = weak.lock()) session->Post([session, id] { session->CloseAnswerForRoom(id); });
        },
        Now());
    if (client.seat) s.answer->SetCaller({client.seat, &client.seat->address_key});
  }
  request.answer = s.answer;
  return s.client && shared_->address_slots && !s.client_slot ? kRetryLaterStatus : 0;
}

detail::ConnectionBodies& Http2Session::Client(H2Stream& s) { return s.client ? *s.client : bodies_; }

void Http2Session::CloseAnswerForRoom(std::int32_t id) {
  auto* s = Find(id);
  if (!s || closed_ || s->answer_reset) return;
  s->answer_reset = true;
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  Count(ServerCloses::Kind::AnswerForRoom);
  if (hooks_.wake) hooks_.wake();
}

void Http2Session::Count(ServerCloses::Kind kind) const {
  if (shared_->closes) shared_->closes->Add(kind);
}

std::uint64_t Http2Session::LeftOf(const H2Stream& s) {
  if (s.body == H2Stream::Body::Stream) {
    std::uint64_t queued = 0;
    for (const auto& chunk : s.pending) queued += chunk.size();
    return queued - s.pending_offset;
  }
  if (!s.context || !s.source) return 0;
  return s.answer_length > s.answered ? s.answer_length - s.answered : 0;
}

std::uint64_t Http2Session::AnswerBytesLeft() const {
  std::uint64_t left = 0;
  for (const auto& [id, s] : streams_) left += LeftOf(*s);
  return left;
}

bool Http2Session::HandlerWaits() const noexcept {
  for (const auto& [id, s] : streams_)
    if (s->reruns) return true;
  return false;
}

void Http2Session::ReleaseBody(H2Stream& s) {
  body_bytes_ -= s.counted_body;
  s.counted_body = 0;
}

void Http2Session::LogLimited(const std::exception& e, const char* text) {
  std::uint64_t left_out = 0;
  if (shared_->log_limiter.TryPass(source_, 1, left_out))
    shared_->logger.Error(e, text, static_cast<std::int64_t>(left_out));
}

// The head goes into the context that will carry the request (the body
// arrives in the stream's `request` meanwhile).
BodyAdmission Http2Session::Admit(H2Stream& s) {
  HttpRequest head = std::move(s.request);
  s.request = HttpRequest{};
  if (const int status = Prepare(s, head)) return {0, status, detail::HeadRefusalFields(*app_, head, status)};
  std::shared_ptr<HttpContext> context;
  try {
    context = std::shared_ptr<HttpContext>(app_->CreateContext(std::move(head)).release());
  } catch (const std::exception& e) {
    LogLimited(e, "Failed to create the request's context ({LeftOut} similar left out)");
    return {0, 500, {}};
  }
  auto admission =
      detail::AdmitHead(*app_, *context, limits_.max_request_body, Client(s), s.declared_length, s.hold,
                        shared_->logger, shared_->log_limiter, [weak = weak_from_this(), id = s.id] {
                          if (auto session = weak.lock())
                            session->Post([session, id] { session->RefuseUploadTakenForRoom(id); });
                        });
  if (admission.status != 0) return admission;
  s.admitted = std::move(context);
  return admission;
}

void Http2Session::RefuseBody(H2Stream& s, int status,
                              std::vector<std::pair<std::string, std::string>> fields) {
  if (s.admitted) app_->AddAnswerFields(s.admitted->Request(), fields);
  ReleaseBody(s);
  Respond(s, status, fields);
}

bool Http2Session::GrowBody(H2Stream& s, std::size_t len) {
  auto& body = s.request.body;
  const auto& budget = shared_->body_budget;
  return !budget || budget->Grow(s.hold.memory, body, len, s.declared_length, s.body_limit, Client(s).remote);
}

void Http2Session::RefuseUploadTakenForRoom(std::int32_t id) {
  auto* s = Find(id);
  if (!s || s->refused || s->queued || !s->hold.upload || !s->hold.upload->TakenForRoom()) return;
  RefuseBody(*s, 503, RetryBodyLater().fields);
  if (hooks_.wake) hooks_.wake();
}

// An answer made here, without the application (limits, malformed requests,
// refused heads); whatever the request's body held is freed. One that comes
// while the request still arrives refuses the rest of it (`EndLinger`).
void Http2Session::Respond(H2Stream& s, int status,
                           const std::vector<std::pair<std::string, std::string>>& fields, std::string body) {
  s.source.reset();  // before the context it may read from
  s.context.reset();
  s.admitted.reset();
  s.refused = !s.request_done;
  s.body = H2Stream::Body::None;
  std::string().swap(s.request.body);
  s.hold.Release();
  std::string code = std::to_string(status);
  std::string date = DateHeader();
  std::string length = std::to_string(body.size());
  std::vector<nghttp2_nv> nv{Nv(":status", code), Nv("content-length", length), Nv("date", date),
                             Nv("server", "Halvern")};
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    names.push_back(Lower(name));
    nv.push_back(Nv(names.back(), value));
  }
  nghttp2_data_provider provider{};
  if (!body.empty()) {
    s.refusal_body = std::move(body);
    s.source = std::make_unique<AnswerSource>(s.refusal_body, shared_->answer_meter.get());
    s.body = H2Stream::Body::Buffer;
    provider.source.ptr = &s;
    provider.read_callback = &Callbacks::ReadBody;
  }
  nghttp2_submit_response(ng_, s.id, nv.data(), nv.size(), s.source ? &provider : nullptr);
}

void Http2Session::Submit(H2Stream& s) {
  auto& context = *s.context;
  auto& response = context.Response();
  const auto body = detail::BodyOf(context);
  std::optional<std::uint64_t> length;
  s.body = H2Stream::Body::None;
  if (body == detail::AnswerBody::Whole) {
    if (response.stream) {
      s.body = H2Stream::Body::Stream;
    } else if (response.file) {
      s.source = AnswerSource::FromFile(*response.file, shared_->answer_meter.get());
      if (!s.source) return Respond(s, 404);
      length = s.source->Length();
      s.answer_length = length.value_or(response.file->length);
      s.body = H2Stream::Body::File;
    } else {
      length = response.body.size();
      s.answer_length = response.body.size();
      if (!response.body.empty()) {
        s.source = std::make_unique<AnswerSource>(response.body, shared_->answer_meter.get());
        s.body = H2Stream::Body::Buffer;
      }
    }
  } else if (body == detail::AnswerBody::LengthOnly) {
    length = detail::LengthWithoutBody(response);
  }
  // Names go out in lower case; connection-specific fields never go out.
  std::vector<std::string> store;
  store.reserve(2 * response.headers.Fields().size() + 4);
  std::vector<nghttp2_nv> nv;
  store.push_back(std::to_string(response.status));
  nv.push_back(Nv(":status", store.back()));
  bool has_date = false;
  for (const auto& [name, value] : response.headers.Fields()) {
    auto lower = Lower(name);
    if (IsDroppedResponseField(lower) || !IsValidFieldName(lower)) continue;
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) continue;
    if (lower == "date") has_date = true;
    store.push_back(std::move(lower));
    nv.push_back(Nv(store.back(), value));
  }
  if (!has_date) {
    store.push_back(DateHeader());
    nv.push_back(Nv("date", store.back()));
  }
  nv.push_back(Nv("server", "Halvern"));
  if (length) {
    store.push_back(std::to_string(*length));
    nv.push_back(Nv("content-length", store.back()));
  }
  s.last_progress = Now();
  // The answer's first byte is to go: its pace and its rate are judged from here.
  if (s.answer) s.answer->Begin(s.last_progress);
  if (s.body != H2Stream::Body::None)
    s.answer_rate.Start(s.last_progress, limits_.min_response_rate, limits_.min_rate_grace, 0,
                        MinimumRate::Rule::Average);
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &Callbacks::ReadBody;
  bool with_body = s.body != H2Stream::Body::None;
  if (nghttp2_submit_response(ng_, s.id, nv.data(), nv.size(), with_body ? &provider : nullptr) != 0) return;
  if (s.body == H2Stream::Body::Stream) {
    response.started = true;
    s.writer = std::make_shared<H2StreamWriter>(weak_from_this(), s.id);
    auto writer = s.writer;
    auto start = response.stream;
    start(writer);
  }
}

void Http2Session::QueueChunk(std::int32_t id, std::string chunk) {
  auto* s = Find(id);
  if (!s || closed_ || s->body != H2Stream::Body::Stream || s->end_queued) return;
  // The connection's queue is bounded: the oldest chunks go first, this
  // stream's own, then those of the stream that holds the most.
  const auto budget = shared_->limits.max_queued_stream_bytes;
  while (queued_bytes_ + chunk.size() > budget) {
    if (DropOldest(*s)) continue;
    H2Stream* largest = nullptr;
    for (auto& [other, st] : streams_)
      if (st->pending.size() > (st->pending_offset > 0 ? 1u : 0u) &&
          (!largest || st->pending.size() > largest->pending.size()))
        largest = st.get();
    if (!largest || !DropOldest(*largest)) break;
  }
  if (queued_bytes_ + chunk.size() > budget) return;  // larger than the whole budget
  queued_bytes_ += chunk.size();
  s->pending.push_back(std::move(chunk));
  Resume(*s);
}

// Drops the oldest chunk not yet begun (a begun one must finish: it is
// inside a DATA frame already).
bool Http2Session::DropOldest(H2Stream& s) {
  std::size_t index = s.pending_offset > 0 ? 1 : 0;
  if (index >= s.pending.size()) return false;
  queued_bytes_ -= s.pending[index].size();
  s.pending.erase(s.pending.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

void Http2Session::QueueEnd(std::int32_t id) {
  auto* s = Find(id);
  if (!s || closed_ || s->body != H2Stream::Body::Stream) return;
  s->end_queued = true;
  Resume(*s);
}

void Http2Session::Resume(H2Stream& s) {
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(ng_, s.id);
  }
  if (hooks_.wake) hooks_.wake();
}

// ---- limits over time ----
bool Http2Session::Tick() {
  if (closed_ || !ng_) return false;
  const auto now = Now();
  const auto since_last_tick = now - std::exchange(last_tick_, now);
  // Idle: before any request the header time-out, after it the keep-alive one.
  if (streams_.empty() && !closing_) {
    auto limit = ever_streamed_ ? limits_.keep_alive_timeout : limits_.header_timeout;
    if (now - idle_since_ > limit) {
      // A GOAWAY first; the connection closes once it is written.
      nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
      closing_ = true;
      return true;
    }
  }
  std::vector<std::int32_t> reset;
  std::vector<std::int32_t> slow;  // answers below the minimum rate
  std::vector<std::pair<std::int32_t, BodyCut>> cut;
  std::vector<std::int32_t> lingered;
  for (auto& [id, s] : streams_) {
    // A header block left unfinished holds the whole connection.
    if (!s->headers_done && now - s->opened > limits_.header_timeout) return false;
    // A body that arrives below its rate, or brings no byte for the body
    // time-out (refused ones too: the rest of them is read and dropped,
    // but not for ever). One lingering after its refusal is reset at the
    // linger's end, whatever it sends or not meanwhile.
    if (s->headers_done && !s->request_done) {
      if (s->answered_at != Clock::time_point::max()) {
        if (now - s->answered_at >= detail::kLingerTime) lingered.push_back(id);
        continue;
      }
      if (!s->body_rate.Keeps(s->received, now))
        cut.emplace_back(id, BodyCut::BelowRate);
      else if (now - s->last_arrival > limits_.body_timeout)
        cut.emplace_back(id, BodyCut::Stalled);
      continue;
    }
    // An answer with bytes to send. One its own window (or the
    // connection's) holds back is judged by its own progress, whatever the
    // connection's other streams do; one with room in the windows waits
    // only on the socket, which the connection judges. With no minimum
    // answer rate (`StallCutsAnswers`), one held back that sends nothing for
    // the send time-out is reset.
    const bool waiting = s->body == H2Stream::Body::Stream ? !s->pending.empty()
                                                           : s->source && s->context && !s->source->Ended();
    if (s->answer && s->context) s->answer->Tell(s->answered, LeftOf(*s), now);
    if (s->answer_reset) continue;
    // What its windows let go of it keeps the minimum answer rate on
    // average since its answer began (`Submit`); a time with nothing of it
    // waiting (an event stream between its chunks), or with its windows
    // open (it waits on the socket, judged by the connection), is not its
    // own.
    if (!waiting || WindowOpen(id)) s->answer_rate.Excuse(since_last_tick, now);
    if (!waiting) continue;
    if (!s->answer_rate.Keeps(s->answered, now)) {
      s->answer_reset = true;
      slow.push_back(id);
      continue;
    }
    if (WindowOpen(id)) {
      s->last_progress = now;
    } else if (StallCutsAnswers(limits_.min_response_rate) && now - s->last_progress > limits_.body_timeout) {
      s->answer_reset = true;
      reset.push_back(id);
    }
  }
  for (auto id : reset) {
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    Count(ServerCloses::Kind::StreamStalled);
    if (auto* s = Find(id); s && shared_->stalled_line)
      shared_->stalled_line->Add(static_cast<std::size_t>(StalledCut::Stream), Client(*s).remote);
  }
  for (auto id : slow) {
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    Count(ServerCloses::Kind::StreamBelowRate);
    if (auto* s = Find(id); s && shared_->slow_answer_line)
      shared_->slow_answer_line->Add(static_cast<std::size_t>(StalledCut::Stream), Client(*s).remote);
  }
  for (auto [id, why] : cut)
    if (auto* s = Find(id)) CutBody(*s, why);
  for (auto id : lingered)
    if (auto* s = Find(id)) EndLinger(*s);
  return true;
}

// A refused request that still arrives after its answer, for a moment and
// a bounded number of bytes, as after an HTTP/1.1 error answer: a client
// that reads the answer stops sending and ends the stream itself; one that
// does not is told with a reset (NO_ERROR, RFC 9113 8.1), so it needs
// neither the rest of its body nor a window to end. A reset at once would
// lose the answer to clients that drop a stream's frames on its reset.
void Http2Session::EndLinger(H2Stream& s) {
  s.answered_at = Clock::time_point::max();
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
}

bool Http2Session::WindowOpen(std::int32_t id) const {
  return nghttp2_session_get_stream_remote_window_size(ng_, id) > 0 &&
         nghttp2_session_get_remote_window_size(ng_) > 0;
}

void Http2Session::Terminate(bool below_rate) {
  if (closed_ || !ng_ || closing_) return;
  nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
  closing_ = true;
  if (const auto& line = below_rate ? shared_->slow_answer_line : shared_->stalled_line)
    line->Add(static_cast<std::size_t>(StalledCut::Connection), remote_);
}

// The stream, not the connection: its other streams may be a browser's
// honest requests multiplexed beside it, and a connection whose streams
// all trickle is closed for room by the connection table like a slow
// HTTP/1.1 body.
void Http2Session::CutBody(H2Stream& s, BodyCut why) {
  s.body_rate.Stop();
  ReleaseBody(s);
  // Already answered, the reset is what is left. Otherwise the 408 goes
  // as every refusal of a body still arriving: its linger (`EndLinger`)
  // counts from the answer, and what the slow client sends meanwhile buys
  // it no time.
  if (s.refused) {
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
    return;
  }
  RefuseBody(s, 408);
  if (shared_->cut_line) shared_->cut_line->Add(static_cast<std::size_t>(why), Client(s).remote);
}

void Http2Session::WriteCutLine(const logging::Logger& logger, const ServerLimits& limits,
                                const CountedLine::Counts& counts, std::string_view remote) {
  constexpr std::string_view kSlow =
      "Answered 408 to {Streams} HTTP/2 request bodies that arrived below "
      "Web:Limits:MinRequestBodyBytesPerSecond ({Rate} bytes a second after {GraceSeconds} s) and "
      "{Stalled} that brought no byte for Web:Limits:BodyTimeoutSeconds ({BodyTimeoutSeconds} s), and "
      "reset their streams since the last line, the last from {Address}";
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  logger.Warning(
      kSlow, static_cast<std::int64_t>(counts[static_cast<std::size_t>(Http2Session::BodyCut::BelowRate)]),
      static_cast<std::int64_t>(limits.min_request_body_rate),
      static_cast<std::int64_t>(duration_cast<seconds>(limits.min_rate_grace).count()),
      static_cast<std::int64_t>(counts[static_cast<std::size_t>(Http2Session::BodyCut::Stalled)]),
      static_cast<std::int64_t>(duration_cast<seconds>(limits.body_timeout).count()), remote);
}

void Http2Session::LogGoaway(std::uint32_t error_code) {
  const char* reason = goaway_reason_;
  auto level = logging::LogLevel::Warning;
  std::string resets;
  if (!reason && error_code == NGHTTP2_INTERNAL_ERROR && resets_received_ > 0) {
    // nghttp2's own guard against rapid reset ends the connection so.
    resets = "the peer reset " + std::to_string(resets_received_) +
             " streams, past the reset limit (a burst of " + std::to_string(shared_->limits.reset_burst) +
             ", then " + std::to_string(shared_->limits.resets_per_second) + " a second)";
    reason = resets.c_str();
  } else {
    if (!reason)
      reason = error_code == NGHTTP2_INTERNAL_ERROR ? "an internal error of the HTTP/2 session"
                                                    : "the peer's frames broke the protocol";
    if (error_code == NGHTTP2_INTERNAL_ERROR) level = logging::LogLevel::Error;
  }
  constexpr std::string_view kGoaway =
      "Ended the HTTP/2 connection from {Address} with GOAWAY {Error}: {Reason}";
  logging::WriteLimited(shared_->log_limiter, source_, shared_->logger, level, nullptr, kGoaway, remote_,
                        std::string_view(nghttp2_http2_strerror(error_code)), std::string_view(reason));
}

bool Http2Session::OnlyReceiving() const noexcept {
  if (streams_.empty()) return false;
  for (const auto& [id, s] : streams_)
    if (s->request_done) return false;
  return true;
}

bool Http2Session::ReceivesUpload() const noexcept {
  for (const auto& [id, s] : streams_)
    if (s->hold.file && !s->request_done) return true;
  return false;
}

void Http2Session::Abort() {
  if (closed_) return;
  closed_ = true;
  // Streams still open are aborted (their handlers see the client leave).
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) AbortStream(*s);
}

void Http2Session::AbortStream(H2Stream& s) {
  if (s.writer) s.writer->Close();
  if (s.context) s.context->Aborted()->Abort();
}

Http2Session::Usage Http2Session::Measure() const {
  Usage u;
  u.streams = streams_.size();
  u.body_bytes = body_bytes_;
  u.queued_stream_bytes = queued_bytes_;
  u.outbound_frames = OutboundFrames();
  for (const auto& [id, s] : streams_) {
    if (ng_ && !nghttp2_session_find_stream(ng_, id)) ++u.streams_unknown_to_nghttp2;
    if (!s->context) {
      // An admitted head's fields wait in its context.
      const auto& request = s->admitted ? s->admitted->Request() : s->request;
      std::size_t kept =
          request.method.size() + request.target.size() + s->authority.size() + s->cookies.size();
      for (const auto& [name, value] : request.headers.Fields()) kept += name.size() + value.size();
      u.largest_header_bytes = std::max(u.largest_header_bytes, kept);
    }
    // A handled request's body went to its context: only unhandled ones hold bytes here.
    u.body_bytes_held += s->request.body.size();
    u.largest_body = std::max(u.largest_body, s->request.body.size());
    for (const auto& chunk : s->pending) u.queued_stream_bytes_held += chunk.size();
    u.queued_stream_bytes_held -= s->pending_offset;
  }
  return u;
}

}  // namespace halvern::relay::web
