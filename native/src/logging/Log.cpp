// Interim pipeline: renders each event to standard error. The full pipeline
// (outputs, per-category levels, rendering with format specs) replaces it.
#include "halvern/logging/Log.hpp"

#include <cstdio>
#include <mutex>

namespace halvern::logging {

struct Logger::State {
  std::string category;
};

Logger::Logger(std::string_view category) : state_(std::make_shared<State>(State{std::string(category)})) {}

const std::string& Logger::Category() const {
  static const std::string empty;
  return state_ ? state_->category : empty;
}

bool Logger::IsEnabled(LogLevel level) const { return state_ && level >= LogLevel::Information; }

namespace {
std::string Render(const LogValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}
}  // namespace

void Logger::Dispatch(LogLevel level, const std::exception* ex, std::string_view tmpl,
                      std::span<const LogValue> args) const {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{') {
      auto close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        out += next < args.size() ? Render(args[next]) : std::string(tmpl.substr(i, close - i + 1));
        ++next;
        i = close;
        continue;
      }
    }
    out += tmpl[i];
  }
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static const char* names[] = {"VRB", "DBG", "INF", "WRN", "ERR", "FTL"};
  std::fprintf(stderr, "[%s] %s%s%s\n", names[static_cast<int>(level)], out.c_str(), ex ? "\n" : "",
               ex ? ex->what() : "");
}

Logger GetLogger(std::string_view category) { return Logger(category); }

}  // namespace halvern::logging
