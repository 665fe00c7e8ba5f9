#pragma once
// The reader a receive event hands out: a NetDataReader over a pooled packet,
// positioned after the transport's header. The packet goes back to the pool
// when the handler returns; Recycle() lets a handler give it back earlier.
#include <functional>

#include "halvern/transport/NetDataReader.hpp"

namespace halvern::transport {

class NetPacketReader : public NetDataReader {
 public:
  using NetDataReader::NetDataReader;
  // Ends the reader's use; reads afterwards see no data.
  void Recycle() noexcept { Clear(); }
};

}  // namespace halvern::transport
