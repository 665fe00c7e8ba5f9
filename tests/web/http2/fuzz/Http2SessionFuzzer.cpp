// Feeds the fuzzer's bytes, after the client's connection preface, to the
// server side of one HTTP/2 session in memory, as the connection does: reads
// (whole 16 KiB ones, then again in pieces that split frames), each followed
// by the writers' posted work and a full drain, the session's tick as time
// goes by. Then the input ends and time passes. After every step the
// session's caps must hold (streams, kept header bytes, buffered request
// bodies, queued event-stream bytes), the counts that guard them must match
// what is held, and every stream kept must be one nghttp2 still has. Once
// the peer goes quiet the session must end (GOAWAY or close) within a few
// time-outs: it never hangs.
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/web/http/BadHttpRequest.hpp"
#include "http/http2/Http2Session.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using Clock = Http2Session::Clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kReadSize = 16 * 1024;  // the connection's read buffer
constexpr std::size_t kTrickle = 97;          // a peer whose frames arrive in pieces
constexpr std::size_t kWriteBatch = 64 * 1024;

// Small caps, so that inputs of a few KiB reach them.
ServerLimits FuzzServerLimits() {
  ServerLimits l;
  l.header_timeout = 1000ms;
  l.keep_alive_timeout = 2000ms;
  l.body_timeout = 1500ms;
  // An answer its window holds is ended by the average rate alone: a short
  // grace and a rate at which a whole window is due within the time limits.
  l.min_rate_grace = 1000ms;
  l.min_response_rate = 8192;
  l.max_request_body = 4096;
  l.max_request_header = 1024;
  return l;
}

Http2Limits FuzzHttp2Limits() {
  Http2Limits l;
  l.max_concurrent_streams = 8;
  l.initial_window_size = 8192;
  l.max_queued_stream_bytes = 2048;
  l.reset_burst = 50;
  l.resets_per_second = 10;
  return l;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "HTTP/2 session invariant broken: %s\n", what);
  std::abort();
}

void Require(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Work the application does later, as another thread would (an event
// stream's next events).
using AppTasks = std::deque<std::function<void()>>;

// The file the file routes answer with, made once and removed at exit.
struct TempFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("halvern-h2fuzz-" + std::to_string(::getpid()) + ".txt");
  TempFile() {
    std::string text;
    for (int i = 0; text.size() < 20'000; ++i)
      text += "line " + std::to_string(i * 7919 % 1000) + " of the file\n";
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

const std::filesystem::path& ContentFile() {
  static const TempFile file;
  return file.path;
}

// A stand-in for the pipeline, one behaviour per path: buffered, file and
// streamed bodies, failures, and paths with a body limit of their own.
class FuzzApp final : public IHttpApplication {
 public:
  explicit FuzzApp(AppTasks& tasks) : tasks_(tasks) {}

  std::unique_ptr<HttpContext> CreateContext(HttpRequest request) override {
    if (request.path == "/context-fails") throw std::runtime_error("no context");
    return std::make_unique<HttpContext>(std::move(request), nullptr);
  }

  void ProcessRequest(HttpContext& c) override {
    auto& request = c.Request();
    auto& response = c.Response();
    const auto& path = request.path;
    if (auto status = request.query.GetAll("status"); !status.empty())
      response.status = std::clamp(std::atoi(std::string(status.front()).c_str()), 100, 599);
    if (path == "/echo" || path == "/small" || path == "/bulk") {
      response.body = request.body;
    } else if (path == "/big") {
      response.body.assign(100'000, 'b');  // more than the peer's window
    } else if (path == "/file" || path == "/range") {
      auto size = std::filesystem::file_size(ContentFile());
      auto coding = request.query.GetAll("coding");
      response.file =
          HttpResponse::FileBody{ContentFile(), path == "/range" ? 10u : 0u, path == "/range" ? 100u : size,
                                 coding.empty() ? "" : std::string(coding.front())};
    } else if (path == "/missing") {
      response.file = HttpResponse::FileBody{"/nonexistent/halvern-h2fuzz", 0, 10, ""};
    } else if (path == "/events" || path == "/flood" || path == "/hold") {
      response.SetContentType("text/event-stream");
      response.headers.Set("Connection", "keep-alive");
      const bool flood = path == "/flood", hold = path == "/hold";
      response.stream = [this, flood, hold](std::shared_ptr<IStreamWriter> w) {
        w->Write("retry: 5000\n\n");
        w->Write("data: " + std::string(flood ? 900 : 40, 'e') + "\n\n");
        if (hold) {
          held_.push_back(w);
          return;
        }
        tasks_.push_back([w, flood] {
          for (int i = 0; i < (flood ? 6 : 1); ++i)
            w->Write("data: " + std::string(flood ? 700 : 20, 'f') + "\n\n");
          w->Complete();
        });
      };
    } else if (path == "/throw") {
      throw std::runtime_error("handler failed");
    } else if (path == "/bad") {
      throw BadHttpRequestException("bad", 400);
    } else if (path == "/headers") {
      response.headers.Append("Transfer-Encoding", "chunked");
      response.headers.Append("Bad Name", "x");
      response.headers.Append("X-Split", "a\r\nb");
      response.headers.Append("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
      response.headers.Append("Content-Length", "99");
      response.body = "h";
    } else {
      response.body = "pong";
    }
  }

  std::uint64_t RequestBodyLimit(std::string_view target, std::uint64_t server_limit) const override {
    if (target.starts_with("/small")) return 16;
    if (target.starts_with("/bulk")) return server_limit * 4;
    return server_limit;
  }
  std::uint64_t LargestRequestBodyLimit(std::uint64_t server_limit) const override {
    return server_limit * 4;
  }

  // The application ends its long streams (the server is stopping, say).
  void EndHeld() {
    for (auto& w : held_) w->Complete();
    held_.clear();
  }

 private:
  AppTasks& tasks_;
  std::vector<std::shared_ptr<IStreamWriter>> held_;
};

class Harness {
 public:
  Harness()
      : shared_(std::make_shared<Http2Shared>()),
        server_limits_(FuzzServerLimits()),
        app_(std::make_shared<FuzzApp>(app_tasks_)),
        now_(Clock::time_point{} + 1h) {
    shared_->limits = FuzzHttp2Limits();
    Http2Session::Hooks hooks;
    hooks.post = [this](std::function<void()> task) { posted_.push_back(std::move(task)); };
    hooks.wake = [] {};  // every step drains anyway
    hooks.clock = [this] { return now_; };
    session_ = std::make_shared<Http2Session>(shared_, server_limits_, app_, "203.0.113.9", std::move(hooks));
    Require(session_->Start(), "the session did not start");
    last_tick_ = now_;
  }

  ~Harness() {
    if (session_ && !closed_) session_->Abort();
    app_->EndHeld();
    posted_.clear();
    app_tasks_.clear();
  }

  void Run(std::string_view input, std::size_t read_size) {
    std::string bytes(kPreface);
    bytes.append(input);
    for (std::size_t at = 0; at < bytes.size() && !closed_; at += read_size) {
      Advance(10ms);
      const bool going_on = session_->Receive(std::string_view(bytes).substr(at, read_size));
      Settle();
      Require(going_on || closed_, "a session that ended did not close once drained");
    }
    if (closed_) return;
    // The peer says nothing more: the application ends its streams and the
    // time limits end the rest.
    app_->EndHeld();
    Settle();
    const auto longest = std::max({server_limits_.header_timeout, server_limits_.keep_alive_timeout,
                                   server_limits_.body_timeout, server_limits_.min_rate_grace + 1000ms});
    for (int round = 0; round < 6 && !closed_; ++round) {
      now_ += longest + 1ms;
      Tick();
      Settle();
    }
    Require(closed_, "the session outlived every time limit");
  }

 private:
  void Advance(std::chrono::milliseconds step) {
    now_ += step;
    if (now_ - last_tick_ >= session_->TickInterval()) Tick();
  }

  void Tick() {
    last_tick_ = now_;
    if (closed_) return;
    if (!session_->Tick()) Close();
  }

  // Runs what the writers and the application have queued and drains what
  // the session has to send, as the connection's flushes do, checking its
  // state each time; closes it once it has nothing to send and is done.
  void Settle() {
    for (int round = 0; !closed_; ++round) {
      Require(round < 1000, "posted work never ends");
      while (!posted_.empty()) {
        auto task = std::move(posted_.front());
        posted_.pop_front();
        task();
      }
      if (!app_tasks_.empty()) {
        auto task = std::move(app_tasks_.front());
        app_tasks_.pop_front();
        task();
      }
      std::string out;
      for (int batch = 0;; ++batch) {
        Require(batch < 10'000, "the session never stops sending");
        auto before = out.size();
        session_->Drain(out, before + kWriteBatch);
        if (out.size() == before) break;
      }
      Check();
      if (trace_) Trace(out);
      if (!out.empty()) continue;
      if (session_->Finished()) return Close();
      if (posted_.empty() && app_tasks_.empty()) return;
    }
  }

  // H2FUZZ_TRACE=1: the frames the session sent (type, flags, stream, size).
  static void Trace(std::string_view out) {
    while (out.size() >= 9) {
      auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(out[i])); };
      const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
      const unsigned stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
      std::fprintf(stderr, "  sent type %u flags %#x stream %u length %zu", byte(3), byte(4), stream, length);
      if (byte(3) == 7 && length >= 8 && out.size() >= 17)
        std::fprintf(stderr, " last %u error %u %.*s",
                     byte(9) << 24 | byte(10) << 16 | byte(11) << 8 | byte(12),
                     byte(13) << 24 | byte(14) << 16 | byte(15) << 8 | byte(16),
                     static_cast<int>(std::min(out.size(), 9 + length) - 17), out.data() + 17);
      if (byte(3) == 3 && length >= 4 && out.size() >= 13)
        std::fprintf(stderr, " error %u", byte(9) << 24 | byte(10) << 16 | byte(11) << 8 | byte(12));
      std::fprintf(stderr, "\n");
      out.remove_prefix(std::min(out.size(), 9 + length));
    }
  }

  void Check() {
    const auto u = session_->Measure();
    const auto& h2 = shared_->limits;
    Require(u.streams <= h2.max_concurrent_streams, "more open streams than the cap");
    Require(u.streams_unknown_to_nghttp2 == 0, "a stream kept after nghttp2 closed it");
    Require(u.largest_header_bytes <= server_limits_.max_request_header, "kept header fields over the limit");
    Require(u.body_bytes == u.body_bytes_held, "the connection's body count drifted from the bodies held");
    Require(u.body_bytes_held <= app_->LargestRequestBodyLimit(server_limits_.max_request_body),
            "buffered bodies over the connection's limit");
    Require(u.largest_body <= app_->LargestRequestBodyLimit(server_limits_.max_request_body),
            "a buffered body over its limit");
    Require(u.queued_stream_bytes == u.queued_stream_bytes_held,
            "the queued event-stream count drifted from the chunks held");
    Require(u.queued_stream_bytes_held <= h2.max_queued_stream_bytes,
            "queued event-stream bytes over the cap");
  }

  void Close() {
    closed_ = true;
    session_->Abort();
  }

  std::shared_ptr<Http2Shared> shared_;
  ServerLimits server_limits_;
  AppTasks app_tasks_;
  std::shared_ptr<FuzzApp> app_;
  std::deque<std::function<void()>> posted_;
  Clock::time_point now_;
  Clock::time_point last_tick_;
  std::shared_ptr<Http2Session> session_;
  bool closed_ = false;
  bool trace_ = std::getenv("H2FUZZ_TRACE") != nullptr;
};

}  // namespace
}  // namespace halvern::relay::web

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvern::relay::web;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Whole reads, then the same bytes in pieces that split frames.
  for (std::size_t read_size : {kReadSize, kTrickle}) {
    Harness harness;
    harness.Run(input, read_size);
  }
  return 0;
}
