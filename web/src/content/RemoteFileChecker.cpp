/*
 * Checks the URLs of a content index on a background thread, one HEAD request at a time, and logs
 * a warning where a URL cannot be reached, answers outside 2xx or reports a length other than its
 * entry's. The log is the only result: the index stays unchanged and no outcome is returned. Start
 * ends a running pass before beginning the next, and the destructor ends it too, since the thread
 * uses this object's logger and timeout.
 */
#include "halvern/web/content/RemoteFileChecker.hpp"

#include <charconv>

#include "CurlTransfer.hpp"
#include "halvern/masterapi/TelemetryApi.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

namespace detail = server::masterapi::api::detail;

RemoteFileChecker::RemoteFileChecker(std::chrono::milliseconds timeout)
    : logger_(logging::GetLogger("Halvern.Relay.Web.Mods.RemoteFileChecker")), timeout_(timeout) {}

RemoteFileChecker::~RemoteFileChecker() { Stop(); }

void RemoteFileChecker::Start(ContentIndex index) {
  Stop();
  // The thread's function owns the index by move, so the caller need not keep its own alive while
  // the pass runs.
  worker_ = std::jthread([this, index = std::move(index)](std::stop_token stop) { Check(index, stop); });
}

void RemoteFileChecker::Stop() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  worker_.join();
}

// Waits for the pass to finish by itself; unlike Stop, it does not cut it short.
void RemoteFileChecker::Join() {
  if (worker_.joinable()) worker_.join();
}

void RemoteFileChecker::Check(const ContentIndex& index, std::stop_token stop) const {
  for (const auto& package : index.Packages)
    for (const auto& file : package.Files) {
      if (!file.Urls) continue;
      for (const auto& url : *file.Urls) {
        if (stop.stop_requested()) return;
        detail::HttpCall call;
        call.method = "HEAD";
        call.url = url;
        call.timeout = timeout_;
        call.max_answer_bytes = 0;
        try {
          const auto answer = detail::Transfer(call, stop);
          if (answer.status < 200 || answer.status > 299) {
            logger_.Warning("Remote file {Path} of {Id} answers {Status} at {Url}", file.Path, package.Id,
                            static_cast<std::int32_t>(answer.status), url);
            continue;
          }
          for (const auto& [name, value] : answer.headers) {
            if (!EqualsIgnoreCase(name, "Content-Length")) continue;
            std::int64_t length = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            // The length is compared only if the whole value parsed: "2048" is checked against
            // Size, while "2048x" leaves p short of the end and is passed over silently.
            if (ec == std::errc() && p == value.data() + value.size() && length != file.Size)
              logger_.Warning(
                  "Remote file {Path} of {Id} is {Length} bytes at {Url}, but its entry says {Size}",
                  file.Path, package.Id, length, url, file.Size);
            break;
          }
        } catch (const OperationCanceledException&) {
          return;
        } catch (const TimeoutException& e) {
          // A request that fails once a stop is asked for says nothing about the remote file, so
          // it ends the pass unlogged.
          if (stop.stop_requested()) return;
          logger_.Warning("Could not reach remote file {Path} of {Id} at {Url}: {Reason}", file.Path,
                          package.Id, url, std::string(e.what()));
        } catch (const server::masterapi::api::HttpRequestException& e) {
          if (stop.stop_requested()) return;
          logger_.Warning("Could not reach remote file {Path} of {Id} at {Url}: {Reason}", file.Path,
                          package.Id, url, std::string(e.what()));
        }
      }
    }
}

}  // namespace halvern::relay::web
