#pragma once
// Output line formats of the console and file sinks; parsed once, then
// rendered from any thread (const).
#include <string>
#include <string_view>
#include <vector>

#include "halvern/logging/Log.hpp"

namespace halvern::logging {

// An output line format: "[{Timestamp:HH:mm:ss} {Level:u3}] {Message:lj}{NewLine}{Exception}".
// Other names render the event's property of that name, or nothing.
class OutputTemplate {
 public:
  explicit OutputTemplate(std::string_view text);
  void Render(const LogEvent& event, std::string& out) const;
  std::string Render(const LogEvent& event) const;

 private:
  struct Part {
    enum Kind { Text, Timestamp, Level, Message, NewLine, Exception, Property } kind = Text;
    std::string text;  // literal text, or the property name
    std::string format;
    int alignment = 0;
  };
  std::vector<Part> parts_;
};

}  // namespace halvern::logging
