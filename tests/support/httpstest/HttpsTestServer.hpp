#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests, with TLS (a certificate of the
// test authority) or plain. Each request is answered by the handler on the
// server's one I/O thread; an answer may be delayed or held until the server
// stops. Every request is recorded (headers in arrival order, names as sent).
// Requests() may be read from any thread. Beast stays inside its .cpp.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::test {

struct TestHttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (any case); empty when absent.
  std::string Header(std::string_view name) const;
  std::size_t HeaderCount(std::string_view name) const;
};

struct TestHttpResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool hold = false;  // never answer; the connection closes when the server stops
};

class HttpsTestServer {
 public:
  using Handler = std::function<TestHttpResponse(const TestHttpRequest&)>;
  struct Options {
    bool tls = true;
    std::string cert_pem;
    std::string key_pem;
  };

  HttpsTestServer(Options options, Handler handler);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int Port() const noexcept;
  // "https://127.0.0.1:<port>" (or http).
  std::string BaseUrl() const;
  std::vector<TestHttpRequest> Requests() const;
  // Connections whose TLS handshake failed.
  int FailedHandshakes() const noexcept;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvern::test
