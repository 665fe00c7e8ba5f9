#pragma once
// A stand-in master that speaks the master API's models: each route reads
// the request body as its request record and writes the handler's answer
// record with the client's JSON options; a body that does not read is
// answered 400 with a problem-details body naming the failed field. Plain
// HTTP on loopback. Routes are added before the first request; the handlers
// run on the server's one I/O thread.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "halvern/masterapi/MasterApiJson.hpp"
#include "halvern/masterapi/MasterApiModels.hpp"
#include "httpstest/HttpsTestServer.hpp"

namespace halvern::test {

class ModelStandIn {
 public:
  ModelStandIn()
      : server_(HttpsTestServer::Options{false, {}, {}},
                [this](const TestHttpRequest& r) { return Answer(r); }) {}

  // POST <path> with a Request body, answered 200 with the handler's Response.
  template <class Request, class Response>
  void Route(std::string path, std::function<Response(const Request&)> handler) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = [handler = std::move(handler)](const std::string& body) {
      const auto& options = relay::server::masterapi::client::MasterApiJsonOptions();
      const Request request = json::Deserialize<Request>(body, options);
      return Json(200, json::Serialize(handler(request), options));
    };
  }

  std::string BaseUrl() const { return server_.BaseUrl(); }
  std::vector<TestHttpRequest> Requests() const { return server_.Requests(); }

  static TestHttpResponse Json(int status, std::string body) {
    TestHttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = std::move(body);
    return r;
  }

 private:
  using Model = relay::server::masterapi::model::ProblemDetails;
  using ModelError = relay::server::masterapi::model::ProblemDetailsError;

  TestHttpResponse Answer(const TestHttpRequest& request) {
    std::function<TestHttpResponse(const std::string&)> route;
    {
      std::lock_guard lock(mutex_);
      const auto it = routes_.find(request.target);
      if (request.method == "POST" && it != routes_.end()) route = it->second;
    }
    if (!route) return Problem(404, "Not Found", request.target, "route", "no such route");
    try {
      return route(request.body);
    } catch (const ArgumentException& e) {
      return Problem(400, "One or more validation errors occurred.", request.target, e.ParamName(),
                     e.BareMessage());
    } catch (const std::exception& e) {
      return Problem(400, "The request body could not be read.", request.target, "body", e.what());
    }
  }

  static TestHttpResponse Problem(int status, std::string title, std::string instance, std::string name,
                                  std::string reason) {
    Model problem({ModelError(std::move(name), std::move(reason))});
    problem.Title = std::move(title);
    problem.Status = status;
    problem.Instance = std::move(instance);
    problem.TraceId = "standin:1";
    TestHttpResponse r =
        Json(status, json::Serialize(problem, relay::server::masterapi::client::MasterApiJsonOptions()));
    r.headers = {{"Content-Type", "application/problem+json; charset=utf-8"}};
    return r;
  }

  std::mutex mutex_;
  std::map<std::string, std::function<TestHttpResponse(const std::string&)>> routes_;
  HttpsTestServer server_;  // last: stops (and joins) before the routes go
};

}  // namespace halvern::test
