// Message templates: placeholders, binding arguments to them, rendering.
#include "halvern/logging/MessageTemplate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "FormatDigits.hpp"

namespace halvern::logging {

using detail::IsAllDigits;

namespace {

// Works on templates in two stages that meet only through property names. BindProperties pairs the
// placeholders of a template with the call's arguments, and RenderMessage walks the template
// again, finds each name among those properties and appends the value. ParsePlaceholder decides
// what counts as a placeholder and fills a token with views into the raw text. Bound properties
// hold pointers into the argument span, so the arguments must outlive them.
bool IsNameChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as one column.
std::size_t CodePoints(std::string_view s) noexcept {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

bool ParsePlaceholder(std::string_view raw, TemplateToken& token) noexcept {
  if (raw.size() < 3 || raw.front() != '{' || raw.back() != '}') return false;
  auto content = raw.substr(1, raw.size() - 2);
  if (content.front() == '@' || content.front() == '$') content.remove_prefix(1);
  // The colon is looked for before the comma, so in "{N:#,##0}" the comma stays in the format and
  // sets no alignment.
  const auto colon = content.find(':');
  auto head = content.substr(0, colon);
  const auto format = colon == std::string_view::npos ? std::string_view() : content.substr(colon + 1);
  int alignment = 0;
  const auto comma = head.find(',');
  if (comma != std::string_view::npos) {
    auto align = head.substr(comma + 1);
    head = head.substr(0, comma);
    const bool left = !align.empty() && align.front() == '-';
    if (left) align.remove_prefix(1);
    // Six digits at most, so the number always fits an int.
    if (!IsAllDigits(align) || align.size() > 6) return false;
    std::from_chars(align.data(), align.data() + align.size(), alignment);
    if (left) alignment = -alignment;
  }
  if (head.empty() || !std::all_of(head.begin(), head.end(), IsNameChar)) return false;
  if (format.find('{') != std::string_view::npos) return false;
  // The token is written after the last check; a false return leaves it as it was.
  token.is_property = true;
  token.text = raw;
  token.name = head;
  token.format = format;
  token.alignment = alignment;
  return true;
}

void BindProperties(std::string_view tmpl, std::span<const LogValue> args, std::vector<LogProperty>& out) {
  bool positional = true;
  bool any = false;
  ParseMessageTemplate(tmpl, [&](const TemplateToken& t) {
    if (!t.is_property) return;
    any = true;
    if (!IsAllDigits(t.name)) positional = false;
  });
  if (!any) return;
  std::size_t next = 0;
  // A second pass, because one named placeholder turns the whole template to binding in order:
  // "{1} {0}" takes args[1] and args[0], but "{1} {Name}" takes args[0] and args[1].
  ParseMessageTemplate(tmpl, [&](const TemplateToken& t) {
    if (!t.is_property) return;
    std::size_t index = next++;
    if (positional) {
      index = 0;
      if (t.name.size() > 9) return;
      std::from_chars(t.name.data(), t.name.data() + t.name.size(), index);
    }
    if (index >= args.size()) return;
    // The first binding of a name wins, yet a repeated name still uses up an argument: in "{A} {A}
    // {B}", B gets the third.
    const bool seen =
        std::any_of(out.begin(), out.end(), [&](const LogProperty& p) { return p.name == t.name; });
    if (!seen) out.push_back(LogProperty{t.name, &args[index]});
  });
}

void ApplyAlignment(std::string& out, std::size_t start, int alignment) {
  if (alignment == 0) return;
  const auto width = static_cast<std::size_t>(std::abs(alignment));
  // Measured from start, so text before the value doesn't count. Longer values are not cut.
  const auto len = CodePoints(std::string_view(out).substr(start));
  if (len >= width) return;
  if (alignment > 0)
    out.insert(start, width - len, ' ');
  else
    out.append(width - len, ' ');
}

void RenderMessage(std::string& out, std::string_view tmpl, std::span<const LogProperty> properties,
                   bool literal_strings) {
  ParseMessageTemplate(tmpl, [&](const TemplateToken& t) {
    if (!t.is_property) {
      out += t.text;
      return;
    }
    const LogValue* value = nullptr;
    for (const auto& p : properties)
      if (p.name == t.name) {
        value = p.value;
        break;
      }
    if (!value) {
      // An unbound placeholder stays visible as it was written.
      out += t.text;
      return;
    }
    const auto start = out.size();
    AppendValue(out, *value, t.format, literal_strings);
    ApplyAlignment(out, start, t.alignment);
  });
}

std::string RenderMessage(const LogEvent& event, bool literal_strings) {
  std::string out;
  out.reserve(event.message_template.size() + 32);
  RenderMessage(out, event.message_template, event.properties, literal_strings);
  return out;
}

}  // namespace halvern::logging
