#pragma once
// The lines of answers cut for their client's slowness: one took them below
// the minimum answer rate, or (with no minimum rate) took no byte of them
// for the send time-out (Web:Limits:BodyTimeoutSeconds; connections closed,
// and HTTP/2 streams a shut window held that long, reset). One `CountedLine` a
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

// Whether an answer is cut once its client takes no byte of it for the send
// time-out (Web:Limits:BodyTimeoutSeconds): only with no minimum answer
// rate. With one, the client's average alone judges it: a reader's kernel
// opens its window a step of its buffer at a time, so a program reading a
// few hundred bytes a second acknowledges nothing for tens of seconds to
// minutes while it keeps the rate.
inline bool StallCutsAnswers(std::uint64_t min_response_rate) noexcept { return min_response_rate == 0; }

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
