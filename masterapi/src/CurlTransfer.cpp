/*
 * Runs one HTTP request to its end on the calling thread, using a libcurl multi handle that holds
 * a single easy handle. Transfer sets the options, then alternates between driving the transfer
 * and waiting; while it drives, curl calls OnHeader and OnBody, which fill the shared Receiving. A
 * stop request may come from another thread, so it only sets a flag and wakes the wait. Once curl
 * reports the end, the result becomes an answer or an exception.
 */
#include "CurlTransfer.hpp"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "halvern/masterapi/TelemetryApi.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::masterapi::api::detail {

namespace {

void GlobalInit() {
  // curl's global set-up has to come before the first handle and must run once, even when several
  // threads start a transfer together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Receiving {
  HttpAnswer answer;
  std::size_t cap = 0;
  bool over_cap = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Receiving*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body never grows past the cap; a body of exactly cap bytes
  // still fits. The flag lets Transfer tell this abort from other write errors.
  if (r->answer.body.size() + n > r->cap) {
    r->over_cap = true;
    return 0;  // aborts the transfer
  }
  r->answer.body.append(data, n);
  return n;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Receiving*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim answer) starts the header list over.
    r->answer.headers.clear();
    r->answer.reason.clear();
    // In "HTTP/1.1 404 Not Found" the second space follows the code, which leaves "Not Found";
    // without that space the reason stays empty.
    const auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      const auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) r->answer.reason = Trim(line.substr(sp2 + 1));
    }
    return n;
  }
  // The blank line that closes the headers has no colon and is skipped. Splitting at the first
  // colon keeps later ones in the value.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    r->answer.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpAnswer Transfer(const HttpCall& call, std::stop_token stop) {
  GlobalInit();
  if (stop.stop_requested()) throw OperationCanceledException("The operation was canceled.");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw HttpRequestException("The HTTP client could not be created.");

  Receiving receiving;
  receiving.cap = call.max_answer_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : call.headers)
    raw_list = curl_slist_append(raw_list, (name + ": " + value).c_str());
  // A name without a value removes the Expect header that curl may add to larger posts, which
  // would make it wait for an interim answer.
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> header_list(raw_list);

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!call.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, call.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // A HEAD answer has no body: curl must not wait for one.
  if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so call.body must stay unchanged until the transfer
    // ends. The explicit size lets zero bytes through.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiving);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &receiving);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_multi_add_handle(multi.get(), h);

  std::atomic<bool> stopped{false};
  CURLM* multi_handle = multi.get();
  // Runs at once if the stop was already requested. Declared after the multi handle, so it is
  // destroyed first and no wake-up can reach a freed handle.
  std::stop_callback on_stop(stop, [&] {
    stopped.store(true);
    curl_multi_wakeup(multi_handle);
  });

  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_handle, &running);
    if (mc != CURLM_OK) throw HttpRequestException(curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_handle, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    // Completion is looked at before the stop flag: an answer that is already whole is returned
    // even when a stop arrives late.
    if (done) break;
    if (stopped.load()) {
      curl_multi_remove_handle(multi_handle, h);
      throw OperationCanceledException("The operation was canceled.");
    }
    // Waits a second at most; a wake-up sent before the wait began still ends it at once.
    curl_multi_poll(multi_handle, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi_handle, h);

  if (result != CURLE_OK) {
    // The order matters: a stop wins over the other causes, and the cap is tested before the
    // general error because curl itself reports just a failed write.
    if (stopped.load() || result == CURLE_ABORTED_BY_CALLBACK)
      throw OperationCanceledException("The operation was canceled.");
    if (result == CURLE_OPERATION_TIMEDOUT)
      throw TimeoutException("The request was canceled: no complete answer within " +
                             std::to_string(call.timeout.count()) + " ms.");
    if (receiving.over_cap)
      throw HttpRequestException("The answer body exceeds the limit of " +
                                 std::to_string(call.max_answer_bytes) + " bytes.");
    std::string text = curl_easy_strerror(result);
    if (error_text[0] != '\0') text += std::string(": ") + error_text;
    throw HttpRequestException("An error occurred while sending the request: " + text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  receiving.answer.status = static_cast<int>(status);
  return std::move(receiving.answer);
}

}  // namespace halvern::relay::server::masterapi::api::detail
