#include "httpstest/HttpsTestServer.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <thread>

namespace halvern::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

std::string TestHttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (SameName(n, name)) return v;
  return {};
}

std::size_t TestHttpRequest::HeaderCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& h : headers)
    if (SameName(h.first, name)) ++count;
  return count;
}

struct HttpsTestServer::Impl {
  Options options;
  Handler handler;
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<TestHttpRequest> requests;
  std::atomic<int> failed_handshakes{0};
  int port = 0;
  bool stopped = false;

  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);
      TestHttpRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      for (const auto& field : req) recorded.headers.emplace_back(field.name_string(), field.value());
      recorded.body = req.body();
      {
        std::lock_guard lock(mutex);
        requests.push_back(recorded);
      }
      TestHttpResponse answer = handler(recorded);
      if (answer.hold) answer.delay = std::chrono::hours(1);
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      if (!answer.reason.empty()) res.reason(answer.reason);
      for (const auto& [n, v] : answer.headers) res.insert(n, v);
      res.body() = answer.body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!req.keep_alive()) break;
    }
  }

  asio::awaitable<void> Session(tcp::socket socket) {
    try {
      if (options.tls) {
        beast::ssl_stream<tcp::socket> stream(std::move(socket), ssl);
        try {
          co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        } catch (const std::exception&) {
          ++failed_handshakes;
          co_return;
        }
        co_await Serve(stream);
      } else {
        co_await Serve(socket);
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, Session(std::move(socket)), asio::detached);
    }
  }
};

HttpsTestServer::HttpsTestServer(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  if (impl_->options.tls) {
    impl_->ssl.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                           asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    impl_->ssl.use_certificate_chain(asio::buffer(impl_->options.cert_pem));
    impl_->ssl.use_private_key(asio::buffer(impl_->options.key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsTestServer::~HttpsTestServer() { Stop(); }

void HttpsTestServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpsTestServer::Port() const noexcept { return impl_->port; }

std::string HttpsTestServer::BaseUrl() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<TestHttpRequest> HttpsTestServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int HttpsTestServer::FailedHandshakes() const noexcept { return impl_->failed_handshakes.load(); }

}  // namespace halvern::test
