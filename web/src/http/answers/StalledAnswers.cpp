/*
 * Builds the two warning lines for answers cut because of a slow client. Each maker fixes its
 * logger, protocol and limits in a callback and hands that, with the caller's `later`, to a
 * CountedLine. When the callback runs it gets the counts, indexed by StalledCut, and one remote
 * address, and writes them as a single warning.
 */
#include "StalledAnswers.hpp"

#include <cstdint>
#include <utility>

namespace halvern::relay::web {

// The callback keeps `protocol` as a view and reads it long after this call returns, so its
// characters must outlive the line.
std::shared_ptr<CountedLine> MakeStalledAnswersLine(logging::Logger logger, std::string_view protocol,
                                                    std::chrono::milliseconds timeout,
                                                    CountedLine::Later later) {
  // The cast drops part seconds: 1500 ms is logged as 1 s, and 999 ms as 0 s.
  const auto seconds =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  return CountedLine::Make(
      [logger = std::move(logger), protocol, seconds](const CountedLine::Counts& counts,
                                                      std::string_view remote) {
        constexpr std::string_view kStalled =
            "Closed {Connections} {Protocol} connections whose client took no byte of an answer for "
            "Web:Limits:BodyTimeoutSeconds ({BodyTimeoutSeconds} s) and reset {Streams} answer streams a "
            "shut "
            "window held that long since the last line, the last from {Address}";
        if (!logger.IsEnabled(logging::LogLevel::Warning)) return;
        try {
          // Arguments fill the placeholders by position, so their order must follow the text:
          // connections, protocol, seconds, streams, address.
          logger.Warning(kStalled,
                         static_cast<std::int64_t>(counts[static_cast<std::size_t>(StalledCut::Connection)]),
                         protocol, seconds,
                         static_cast<std::int64_t>(counts[static_cast<std::size_t>(StalledCut::Stream)]),
                         remote.empty() ? std::string_view("unknown") : remote);
        } catch (...) {
          // A line that cannot be written (no memory) is not worth the connection.
        }
      },
      std::move(later));
}

std::shared_ptr<CountedLine> MakeSlowAnswersLine(logging::Logger logger, std::string_view protocol,
                                                 std::uint64_t rate, std::chrono::milliseconds grace,
                                                 CountedLine::Later later) {
  const auto seconds =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(grace).count());
  return CountedLine::Make(
      [logger = std::move(logger), protocol, rate, seconds](const CountedLine::Counts& counts,
                                                            std::string_view remote) {
        constexpr std::string_view kSlow =
            "Closed {Connections} {Protocol} connections and reset {Streams} answer streams whose client "
            "took the answer below Web:Limits:MinResponseBytesPerSecond ({Rate} bytes a second after "
            "{GraceSeconds} s) since the last line, the last from {Address}";
        // Asked at each turn, not once at creation; counts handed over while warnings are off are
        // not logged.
        if (!logger.IsEnabled(logging::LogLevel::Warning)) return;
        try {
          // Here the streams come before the two limits, unlike in the stalled line, so the
          // argument lists cannot be swapped.
          logger.Warning(
              kSlow, static_cast<std::int64_t>(counts[static_cast<std::size_t>(StalledCut::Connection)]),
              protocol, static_cast<std::int64_t>(counts[static_cast<std::size_t>(StalledCut::Stream)]),
              static_cast<std::int64_t>(rate), seconds,
              remote.empty() ? std::string_view("unknown") : remote);
        } catch (...) {
          // A line that cannot be written (no memory) is not worth the connection.
        }
      },
      std::move(later));
}

}  // namespace halvern::relay::web
