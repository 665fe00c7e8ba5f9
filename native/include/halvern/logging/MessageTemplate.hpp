#pragma once
// Message and output templates: "{Name}", "{Name,-10}", "{Name:F2}",
// "{Timestamp:HH:mm:ss}", "{Level:u3}", "{Message:lj}". "{{" and "}}" stand
// for literal braces; a malformed placeholder stays as written. Value,
// timestamp, level and output-line formats have their own headers, included
// here for the users of all of them.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/logging/LevelFormat.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/logging/OutputTemplate.hpp"
#include "halvern/logging/TimestampFormat.hpp"
#include "halvern/logging/ValueFormat.hpp"

namespace halvern::logging {

struct TemplateToken {
  bool is_property = false;
  std::string_view text;    // literal text, or the placeholder exactly as written
  std::string_view name;    // placeholder name (without a leading '@' or '$')
  std::string_view format;  // after ':'
  int alignment = 0;        // 0 none; > 0 right-aligned, < 0 left-aligned
};

// Splits a template into tokens, calling emit(const TemplateToken&) for each.
template <class F>
void ParseMessageTemplate(std::string_view t, F&& emit);

bool ParsePlaceholder(std::string_view raw, TemplateToken& token) noexcept;

// Binds arguments to the template's placeholders: by position of appearance
// for named ones, by index when every placeholder is a number. A name seen
// again keeps its first value; placeholders without argument stay unbound.
void BindProperties(std::string_view tmpl, std::span<const LogValue> args, std::vector<LogProperty>& out);

// Renders a template against properties; a placeholder without property is
// written as it stands.
void RenderMessage(std::string& out, std::string_view tmpl, std::span<const LogProperty> properties,
                   bool literal_strings);
// The event's message in the default form (text values quoted) or, with
// literal_strings, as console and file lines show it.
std::string RenderMessage(const LogEvent& event, bool literal_strings = false);

// Pads a rendered value (starting at out[start]) to the alignment's width.
void ApplyAlignment(std::string& out, std::size_t start, int alignment);

template <class F>
void ParseMessageTemplate(std::string_view t, F&& emit) {
  std::size_t i = 0;
  std::size_t text_start = 0;
  auto flush_text = [&](std::size_t end) {
    if (end > text_start) {
      TemplateToken tok;
      tok.text = t.substr(text_start, end - text_start);
      emit(static_cast<const TemplateToken&>(tok));
    }
  };
  while (i < t.size()) {
    const char c = t[i];
    if ((c == '{' || c == '}') && i + 1 < t.size() && t[i + 1] == c) {
      flush_text(i + 1);  // keeps one brace of the pair
      i += 2;
      text_start = i;
      continue;
    }
    if (c == '{') {
      const auto close = t.find('}', i + 1);
      if (close == std::string_view::npos) break;
      TemplateToken tok;
      if (ParsePlaceholder(t.substr(i, close - i + 1), tok)) {
        flush_text(i);
        emit(static_cast<const TemplateToken&>(tok));
        text_start = close + 1;
      }
      i = close + 1;
      continue;
    }
    ++i;
  }
  flush_text(t.size());
}

}  // namespace halvern::logging
