#pragma once
// The one "come back later" of the shared pools (the memory's and the
// upload disk's budgets, the descriptors): 503 with `Retry-After` of
// CallerLedger::kRetryAfter seconds. The answers the connections make on a
// body's head or part-way and those the handlers make (a download short of
// room) are built here alike, so a client reads the same wherever the room
// ran out. Pure functions; any thread.
#include <string>
#include <utility>

#include "halvern/web/http/CallerLedger.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

inline constexpr int kRetryLaterStatus = 503;

// The field that says when to come back.
inline std::pair<std::string, std::string> RetryAfterField() {
  return {"Retry-After", std::to_string(CallerLedger::kRetryAfter.count())};
}

// Makes `response` that answer: its status and its field.
inline void AnswerRetryLater(HttpResponse& response) {
  const auto [name, value] = RetryAfterField();
  response.status = kRetryLaterStatus;
  response.headers.Set(name, value);
}

}  // namespace halvern::relay::web
