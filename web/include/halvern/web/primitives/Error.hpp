#pragma once
// The body of every JSON error answer: one field, "Code", holding the area
// and the case ("Players.NotFound"). Written as {"code":...} as an ordinary
// typed result and as {"Code":...} through the contracts' own information.
#include <string>

#include "halvern/web/json/WebJson.hpp"

namespace halvern::relay::web::primitives {

struct Error {
  std::string Code;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace halvern::relay::web::primitives

namespace halvern::relay::web {
template <>
struct WebJsonContract<primitives::Error> {
  static constexpr std::string_view Name = "Error";
  static void WriteEndpoint(std::string& out, const primitives::Error& value);
  static void WriteContract(std::string& out, const primitives::Error& value);
  static bool Read(std::string_view text, std::optional<primitives::Error>& out, std::string& error);
};
}  // namespace halvern::relay::web
