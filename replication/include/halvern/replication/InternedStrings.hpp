#pragma once
// The server's string interning table and the field codec of [Interned]
// fields: a repeated string costs its small id instead of its full form.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/native/NativeString.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

class ServerInternedStringIndex {
 public:
  ServerInternedStringIndex(std::int32_t capacity, logging::Logger logger);

  // The id of a known string; a new one gets the next id unless the table is full.
  bool TryGetIdForWrite(const native::NativeString256& value, std::int32_t& id);
  bool TryResolve(std::int32_t id, native::NativeString256& value) const;
  // Logs the first report of each unknown id once.
  void ReportUnresolved(std::int32_t id);
  // VarUInt from_id, VarUInt (count - from_id), then those entries inline.
  void Write(transport::NetDataWriter& writer, std::int32_t from_id) const;
  // The whole EcsInternedStrings message: its code, then Write.
  void WriteMessage(transport::NetDataWriter& writer, std::int32_t from_id) const;

  std::int32_t Count() const noexcept { return static_cast<std::int32_t>(strings_.size()); }
  std::int32_t Capacity() const noexcept { return capacity_; }
  std::int32_t SentCount() const noexcept { return sent_count_; }
  void SetSentCount(std::int32_t count) noexcept { sent_count_ = count; }

  // The calling thread's current index (none by default).
  static ServerInternedStringIndex* Current() noexcept;
  // Makes index current on this thread and returns the previous one.
  static ServerInternedStringIndex* SetCurrent(ServerInternedStringIndex* index) noexcept;

  // Makes an index current for a scope and puts the previous one back.
  class CurrentScope {
   public:
    explicit CurrentScope(ServerInternedStringIndex* index) : previous_(SetCurrent(index)) {}
    ~CurrentScope() { SetCurrent(previous_); }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    ServerInternedStringIndex* previous_;
  };

 private:
  std::unordered_map<native::NativeString256, std::int32_t> ids_;
  std::vector<native::NativeString256> strings_;
  logging::Logger logger_;
  // Unresolved ids come from clients: reports are limited, not remembered per id.
  logging::LogRateLimiter report_limiter_{std::chrono::seconds(1), 64};
  std::int32_t capacity_;
  std::int32_t sent_count_ = 0;
  bool full_warned_ = false;
};

struct InternedStringCodec {
  // VarUInt id + 1 when the current index gives an id; else 0 and the inline string.
  static void Write(transport::NetDataWriter& writer, const native::NativeString256& value);
  static void Read(transport::NetDataReader& reader, native::NativeString256& value);
};

}  // namespace halvern::api::multiplayer
