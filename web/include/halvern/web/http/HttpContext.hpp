#pragma once
// One HTTP exchange as handlers see it, free of the server library: the
// request (method, decoded path, query, headers, body), the response being
// built (status, headers, a buffered, file or streamed body), the caller's
// principal, route values, the request's services and its abort signal.
// Threads: one request is handled by one thread at a time; only the stream
// writer and the abort signal are shared with other threads.
#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/web/http/OpenedFile.hpp"
#include "halvern/web/http/UploadFile.hpp"

namespace halvern::relay::web {

class RequestServices;
struct Endpoint;
struct AnswerSeat;
class AnswerProgress;

// Header fields in arrival order; names compare without regard to case.
// Cleared fields keep their storage for the next request on the connection
// (a few small ones only, so what a connection keeps stays bounded).
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;
  HttpHeaders() = default;
  HttpHeaders(const HttpHeaders& other)
      : fields_(other.Fields().begin(), other.Fields().end()), size_(other.size_) {}
  HttpHeaders& operator=(const HttpHeaders& other) {
    if (this != &other) *this = HttpHeaders(other);
    return *this;
  }
  // A moved-from set is empty: its count goes with its fields.
  HttpHeaders(HttpHeaders&& other) noexcept
      : fields_(std::move(other.fields_)), size_(std::exchange(other.size_, 0)) {}
  HttpHeaders& operator=(HttpHeaders&& other) noexcept {
    if (this == &other) return *this;
    fields_ = std::move(other.fields_);
    size_ = std::exchange(other.size_, 0);
    other.fields_.clear();
    return *this;
  }
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Contains(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Append(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  void Clear() noexcept;
  std::span<const Field> Fields() const noexcept { return {fields_.data(), size_}; }

 private:
  std::vector<Field> fields_;  // the first size_ are live, the rest kept storage
  std::size_t size_ = 0;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// Query string pairs, percent-decoded, in order.
struct QueryString {
  std::vector<std::pair<std::string, std::string>> pairs;
  static QueryString Parse(std::string_view raw);
  // Every value of the key (case-insensitive), in order.
  std::vector<std::string_view> GetAll(std::string_view key) const;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the raw request target
  std::string path;    // the decoded path, "/" at least
  std::string raw_path;
  QueryString query;
  HttpHeaders headers;
  std::string body;
  // An upload's body instead (`body` empty): the file beside the one it
  // replaces, removed with the request unless the handler moved it there.
  std::shared_ptr<UploadFile> body_file;
  bool has_body = false;       // a positive content length or a chunked body
  std::string remote_address;  // "unknown" when there is none
  std::string protocol = "HTTP/1.1";
  // The connection's place in the server's ledger, for what its answers
  // hold (`FileHold`); none outside a server.
  std::shared_ptr<const AnswerSeat> seat;
  // This request's answer as its client takes it, for the pools that may
  // take room from it (`AnswerProgress`); none outside a server.
  std::shared_ptr<AnswerProgress> answer;
  // Empty again, keeping small storage for the next request.
  void Clear() noexcept;
};

// Pushes a streamed body (event streams). Safe from any thread; writes are
// queued in order and dropped once the client has gone.
class IStreamWriter {
 public:
  virtual ~IStreamWriter() = default;
  virtual bool Write(std::string chunk) = 0;
  // Ends the response; the connection may then carry the next request.
  virtual void Complete() = 0;
  virtual bool IsOpen() const = 0;
};

// Set once when the client goes away or the server stops; callbacks run on
// the thread that sees it (at once when already aborted).
class AbortSignal {
 public:
  bool IsAborted() const noexcept { return aborted_.load(std::memory_order_acquire); }
  // Neither aborted nor holding a callback: fit for another request.
  bool IsIdle();
  std::uint64_t OnAbort(std::function<void()> callback);
  void Remove(std::uint64_t token);
  void Abort();

 private:
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  // Exactly one body kind: buffered bytes, a file range, or a stream that the
  // handler starts once the headers are out.
  std::string body;
  struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string coding;  // "br" or "gzip": applied by the writer, chunk by chunk
    // When set, the body is read from this already checked descriptor, never
    // reopened by `path`.
    std::shared_ptr<const OpenedFile> opened;
    // With a coding: its place among the file encoders, held with the answer.
    std::shared_ptr<void> encoder_place;
  };
  std::optional<FileBody> file;
  std::function<void(std::shared_ptr<IStreamWriter>)> stream;
  // Set by a handler that must wait on a service outside the server (the
  // identity service) instead of answering: once the handler has returned,
  // the server ends its services' scope (they are made again for the next
  // run, so no database connection waits with it), calls this with `rerun`
  // and leaves the request be. The caller's own threads do the waiting and call `rerun`
  // once, from any thread; the request then runs through the application
  // again on its connection's thread, from an empty response, and finds
  // what the first run left in `HttpContext::Carried()`. No web thread waits
  // meanwhile; the connection reads no other request until it has answered.
  // It must not throw.
  std::function<void(std::function<void()> rerun)> run_again;
  bool started = false;  // headers sent (only streams start before the handler returns)

  void SetContentType(std::string_view value) { headers.Set("Content-Type", value); }
  bool HasBody() const noexcept { return !body.empty() || file.has_value() || static_cast<bool>(stream); }
  // As a new response, keeping small storage for the next request.
  void Clear() noexcept;
};

struct Claim {
  std::string type;
  std::string value;
};

struct ClaimsIdentity {
  std::string authentication_type;  // empty: not authenticated
  std::vector<Claim> claims;
  bool IsAuthenticated() const noexcept { return !authentication_type.empty(); }
};

// The caller: identities in order, each with its claims. The anonymous
// principal has one unauthenticated identity.
struct ClaimsPrincipal {
  std::vector<ClaimsIdentity> identities{ClaimsIdentity{}};
  const Claim* FindFirst(std::string_view type) const;
  bool IsAuthenticated() const;
};

class HttpContext {
 public:
  HttpContext(HttpRequest request, std::shared_ptr<RequestServices> services);
  ~HttpContext();
  HttpRequest& Request() noexcept { return request_; }
  const HttpRequest& Request() const noexcept { return request_; }
  HttpResponse& Response() noexcept { return response_; }
  const HttpResponse& Response() const noexcept { return response_; }
  ClaimsPrincipal& User() noexcept { return user_; }
  const ClaimsPrincipal& User() const noexcept { return user_; }
  RequestServices& Services() noexcept { return *services_; }
  const std::shared_ptr<RequestServices>& ServicesPtr() const noexcept { return services_; }
  // The answer is complete: the request's services (its database connection
  // among them) go back now, not once the client has read it. A context made
  // without services has none to end.
  void EndServicesScope() noexcept;
  // The request-aborted signal; shared with the connection.
  const std::shared_ptr<AbortSignal>& Aborted() const noexcept { return aborted_; }
  // Readies the context for the next request on the same connection, its
  // request and response empty but keeping their storage (so a steady
  // stream of small requests allocates nothing). False when its services or
  // abort signal are still held elsewhere: the caller makes a new one then.
  // Only the context's owner calls it, once nothing else holds the context.
  bool Recycle() noexcept;

  // Route values captured by the matched pattern (names as the pattern writes them).
  std::vector<std::pair<std::string, std::string>>& RouteValues() noexcept { return route_values_; }
  std::optional<std::string_view> RouteValue(std::string_view name) const;

  // What the pipeline settled on the request's head before its body was
  // read: the route it matched (its values in RouteValues) and whether the
  // caller's sign-in ran (its principal in User), and a bearer token the
  // head could validate without the network. Kept for the whole request, so
  // the pipeline does not do it again; cleared by Recycle.
  struct AdmittedHead {
    const Endpoint* endpoint = nullptr;  // null: nothing settled
    bool authenticated = false;
    ClaimsIdentity bearer;  // not authenticated: no token validated on the head
    // A bearer token the head could not judge without the network (the
    // identity service's keys not yet in).
    bool bearer_undecided = false;
  };
  AdmittedHead& Admitted() noexcept { return admitted_; }
  const AdmittedHead& Admitted() const noexcept { return admitted_; }

  // What a run that asked to be run again (`HttpResponse::run_again`) left
  // for the next run of the same request; empty on a first run. Cleared by
  // Recycle.
  std::any& Carried() noexcept { return carried_; }

 private:
  HttpRequest request_;
  HttpResponse response_;
  ClaimsPrincipal user_;
  std::shared_ptr<RequestServices> services_;
  std::shared_ptr<AbortSignal> aborted_;
  std::vector<std::pair<std::string, std::string>> route_values_;
  AdmittedHead admitted_;
  std::any carried_;
};

}  // namespace halvern::relay::web
