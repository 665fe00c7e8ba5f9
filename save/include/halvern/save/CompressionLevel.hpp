#pragma once
// The compression level of save archive entries (option Save:Compression):
// Optimal is deflate at zlib's default level, Fastest level 1, SmallestSize
// level 9, NoCompression stores the entries (ZIP method 0).
#include <cstdint>
#include <string>

namespace halvern::relay::server::save {

enum class CompressionLevel : std::int32_t { Optimal = 0, Fastest = 1, NoCompression = 2, SmallestSize = 3 };

// The member name; a value with no member as its number.
std::string ToString(CompressionLevel level);

}  // namespace halvern::relay::server::save
