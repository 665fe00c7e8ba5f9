#pragma once
// A stand-in for the maker's master server: the HTTPS test server answering
// from a per-test script (answers in order; once the script is empty, 200
// with {"nextHeartbeatIn":60}). Icon uploads ("/api/serverlist/icon") have a
// script of their own (empty: 200). Thread-safe: the scripts are filled by the
// test thread and read on the server's thread.
#include <deque>
#include <mutex>
#include <string>

#include "httpstest/HttpsTestServer.hpp"
#include "httpstest/TestCertificates.hpp"

namespace halvern::test {

class StandInMaster {
 public:
  enum class Mode { TrustedTls, UntrustedTls, PlainHttp };

  explicit StandInMaster(const TestPki& pki, Mode mode = Mode::TrustedTls)
      : server_(MakeOptions(pki, mode), [this](const TestHttpRequest& r) { return Next(r); }) {}

  void Script(TestHttpResponse answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }
  void ScriptIcon(TestHttpResponse answer) {
    std::lock_guard lock(mutex_);
    icon_script_.push_back(std::move(answer));
  }
  static TestHttpResponse Json(int status, std::string body) {
    TestHttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = std::move(body);
    return r;
  }

  std::string BaseUrl() const { return server_.BaseUrl(); }
  std::vector<TestHttpRequest> Requests() const { return server_.Requests(); }
  HttpsTestServer& Server() { return server_; }

 private:
  static HttpsTestServer::Options MakeOptions(const TestPki& pki, Mode mode) {
    HttpsTestServer::Options o;
    o.tls = mode != Mode::PlainHttp;
    o.cert_pem = mode == Mode::UntrustedTls ? pki.UntrustedCertPem() : pki.ServerCertPem();
    o.key_pem = mode == Mode::UntrustedTls ? pki.UntrustedKeyPem() : pki.ServerKeyPem();
    return o;
  }
  TestHttpResponse Next(const TestHttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.target == "/api/serverlist/icon") {
      if (icon_script_.empty()) return TestHttpResponse{};
      TestHttpResponse r = std::move(icon_script_.front());
      icon_script_.pop_front();
      return r;
    }
    if (script_.empty()) return Json(200, R"({"nextHeartbeatIn":60})");
    TestHttpResponse r = std::move(script_.front());
    script_.pop_front();
    return r;
  }

  std::mutex mutex_;
  std::deque<TestHttpResponse> script_;
  std::deque<TestHttpResponse> icon_script_;
  HttpsTestServer server_;  // last: stops (and joins) before the script goes
};

}  // namespace halvern::test
