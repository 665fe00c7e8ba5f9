#include "halvern/web/data/GuidListWriter.hpp"

#include <cstdio>

namespace halvern::relay::web {

std::string GuidListWriter::Write(std::span<const std::string> guids) {
  std::string out = "[";
  bool first = true;
  for (const auto& text : guids) {
    if (!first) out += ',';
    first = false;
    out += '"';
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'' || c == '+' || c == '`') {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
            out += buffer;
          } else {
            out += ch;  // GUID texts are ASCII; other UTF-8 passes as it is
          }
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace halvern::relay::web
