#pragma once
// The lines of answers cut for their client's slowness: one took no byte of
// them for the send time-out (Web:Limits:BodyTimeoutSeconds; connections
// closed, and HTTP/2 streams a shut window held that long, reset), or took
// them below the minimum answer rate. One `CountedLine` a
// protocol, so many stalled readers are one line a second, and the counts
// since the last line are written by the timer when no later cut comes.
// Threads: any (the line's).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "halvern/logging/Log.hpp"
#include "halvern/web/http/CountedLine.hpp"

namespace halvern::relay::web {

// The kinds the lines count.
enum class StalledCut : std::size_t { Connection, Stream };

// The line for the connections of `protocol` ("HTTP/1.1", "HTTP/2"; a
// literal), its counts written by `later`'s turns.
std::shared_ptr<CountedLine> MakeStalledAnswersLine(logging::Logger logger, std::string_view protocol,
                                                    std::chrono::milliseconds timeout,
                                                    CountedLine::Later later);

// The line of answers whose client took them below the minimum answer rate
// (Web:Limits:MinResponseBytesPerSecond after MinRateGraceSeconds):
// connections closed and HTTP/2 streams reset, with the same kinds.
std::shared_ptr<CountedLine> MakeSlowAnswersLine(logging::Logger logger, std::string_view protocol,
                                                 std::uint64_t rate, std::chrono::milliseconds grace,
                                                 CountedLine::Later later);

}  // namespace halvern::relay::web
