// Output line templates.
#include "halvern/logging/OutputTemplate.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "halvern/logging/MessageTemplate.hpp"

namespace halvern::logging {

// Parses an output template once into owned parts, so that rendering an event is a walk over
// parts_ without parsing. The constructor copies names and formats out of the tokens, whose views
// would otherwise tie the parts to the caller's text. Names match exactly, and an unknown one
// becomes a lookup among the event's properties.
OutputTemplate::OutputTemplate(std::string_view text) {
  ParseMessageTemplate(text, [&](const TemplateToken& t) {
    Part part;
    if (!t.is_property) {
      part.text = std::string(t.text);
      parts_.push_back(std::move(part));
      return;
    }
    part.format = std::string(t.format);
    part.alignment = t.alignment;
    part.text = std::string(t.name);
    if (t.name == "Timestamp")
      part.kind = Part::Timestamp;
    else if (t.name == "Level")
      part.kind = Part::Level;
    else if (t.name == "Message")
      part.kind = Part::Message;
    else if (t.name == "NewLine")
      part.kind = Part::NewLine;
    else if (t.name == "Exception")
      part.kind = Part::Exception;
    else
      part.kind = Part::Property;
    parts_.push_back(std::move(part));
  });
}

void OutputTemplate::Render(const LogEvent& event, std::string& out) const {
  for (const auto& part : parts_) {
    const auto start = out.size();
    switch (part.kind) {
      case Part::Text:
        out += part.text;
        // Leaves the switch and skips the alignment step, which is for placeholders.
        continue;
      case Part::Timestamp:
        AppendTimestamp(out, event.timestamp, event.utc_offset, part.format);
        break;
      case Part::Level:
        AppendLevel(out, event.level, part.format);
        break;
      case Part::Message:
        // An 'l' anywhere in the format, as in "{Message:lj}", writes string values without
        // quotes.
        RenderMessage(out, event.message_template, event.properties,
                      part.format.find('l') != std::string::npos);
        break;
      case Part::NewLine:
        out += '\n';
        break;
      case Part::Exception:
        // With no exception the line break is left out too, so ordinary events get no blank line.
        if (!event.exception.empty()) {
          out += event.exception;
          out += '\n';
        }
        break;
      case Part::Property:
        // For this kind part.text holds the property's name. A missing property adds nothing, but
        // alignment still pads it: "{X,5}" gives five spaces.
        if (const auto* value = event.FindProperty(part.text)) AppendValue(out, *value, part.format, false);
        break;
    }
    ApplyAlignment(out, start, part.alignment);
  }
}

std::string OutputTemplate::Render(const LogEvent& event) const {
  std::string out;
  Render(event, out);
  return out;
}

}  // namespace halvern::logging
