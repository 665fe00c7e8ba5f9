#pragma once
// (private) Helpers shared by the admin handlers: GUID texts, database
// date-times as JSON values, error answers and the relay's shared services
// as the web container holds them. Request threads.
#include <string>
#include <string_view>

#include "halvern/json/JsonDateTime.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/web/WebRecords.hpp"
#include "halvern/web/data/DbValue.hpp"
#include "halvern/web/http/HttpContext.hpp"
#include "halvern/web/http/Results.hpp"
#include "halvern/web/http/WebServices.hpp"
#include "halvern/web/primitives/Error.hpp"

namespace halvern::relay::web::admin {

// The 36-character lowercase hyphenated form the tables store.
inline std::string GuidText(const native::Guid& guid) {
  std::string text = guid.ToString('D');
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A stored UTC date-time as a JSON date-time without zone suffix.
inline json::DateTime ToJsonDateTime(UtcDateTime value) {
  return json::DateTime{value.time_since_epoch().count() + json::kUnixEpochTicks,
                        json::DateTimeKind::Unspecified};
}

inline ResultPtr ErrorAnswer(std::string_view code, int status = 400) {
  return Results::Json(primitives::Error{std::string(code)}, status);
}

// A relay service the web container must hold; its absence is a
// composition fault (500), not a client error.
template <class T>
std::shared_ptr<T> RelayService(HttpContext& context, std::string_view name) {
  auto service = context.Services().template Get<T>();
  if (!service) throw InvalidOperationException("The web container holds no " + std::string(name));
  return service;
}

}  // namespace halvern::relay::web::admin
