// Interim: the generated contract replaces this once the JSON layer is merged.
#include "halvern/web/primitives/Error.hpp"

namespace halvern::relay::web {

namespace {
void AppendCode(std::string& out, std::string_view name, const std::string& code) {
  out += "{\"";
  out += name;
  out += "\":\"";
  for (char c : code) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"}";
}
}  // namespace

void WebJsonContract<primitives::Error>::WriteEndpoint(std::string& out, const primitives::Error& value) {
  AppendCode(out, "code", value.Code);
}
void WebJsonContract<primitives::Error>::WriteContract(std::string& out, const primitives::Error& value) {
  AppendCode(out, "Code", value.Code);
}
bool WebJsonContract<primitives::Error>::Read(std::string_view, std::optional<primitives::Error>&,
                                              std::string& error) {
  error = "not available";
  return false;
}

}  // namespace halvern::relay::web
