/*
 * Replaces repeated strings with small ids on the wire. A ServerInternedStringIndex gives out ids
 * in order of first use and can send its table, or the tail of it, as a message.
 * InternedStringCodec writes and reads single fields against the index installed for the current
 * thread, and falls back to inline text when there is none or it is full.
 */
#include "halvern/replication/InternedStrings.hpp"

#include "halvern/api/NetSerializationExtensions.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/ClientInputLog.hpp"
#include "halvern/replication/InternedStringsMessageHeader.hpp"

namespace halvern::api::multiplayer {
namespace {
// Per thread, so an index installed with SetCurrent is seen only by codec calls on that same
// thread.
thread_local ServerInternedStringIndex* tls_index = nullptr;
}

ServerInternedStringIndex::ServerInternedStringIndex(std::int32_t capacity, logging::Logger logger)
    : logger_(std::move(logger)), capacity_(capacity) {
  if (capacity < 0) throw ArgumentOutOfRangeException("capacity", "Capacity cannot be negative");
}

bool ServerInternedStringIndex::TryGetIdForWrite(const native::NativeString256& value, std::int32_t& id) {
  if (auto it = ids_.find(value); it != ids_.end()) {
    id = it->second;
    return true;
  }
  // Known strings are found above, so a full index still answers for them; only new ones are
  // refused. A capacity of 0 keeps every string inline.
  if (Count() >= capacity_) {
    if (!full_warned_) {
      full_warned_ = true;
      logger_.Error(
          "The interned string index is full at {Capacity}; \"{Value}\" and every later new string stay "
          "inline. A "
          "field marked [Interned] does not hold a closed set",
          capacity_, value.ToManaged());
    }
    id = 0;
    return false;
  }
  // The id is the position the string is about to take in strings_, so it must be read before the
  // push_back. TryResolve depends on this match.
  id = Count();
  strings_.push_back(value);
  ids_.emplace(value, id);
  return true;
}

bool ServerInternedStringIndex::TryResolve(std::int32_t id, native::NativeString256& value) const {
  if (id >= 0 && id < Count()) {
    value = strings_[static_cast<std::size_t>(id)];
    return true;
  }
  value = native::NativeString256{};
  return false;
}

void ServerInternedStringIndex::ReportUnresolved(std::int32_t id) {
  // Limited even without a sender: the ids are the client's, unbounded.
  const auto sender = DeltaApplyContext::AuthoritativeSender();
  // Reports without a sender share the key 0.
  logging::LimitedLog(logger_, report_limiter_, sender ? sender->Value() : 0u)
      .Warning(
          "Interned string {Id} came from a client but was never given out; read as empty ({Count} known)",
          id, Count());
}

void ServerInternedStringIndex::Write(transport::NetDataWriter& writer, std::int32_t from_id) const {
  // from_id may equal Count(), which writes a header and no strings. With 5 known strings, from_id
  // 3 writes the header values 3 and 2, then strings 3 and 4.
  if (from_id < 0 || from_id > Count()) throw ArgumentOutOfRangeException("fromId");
  InternedStringsMessageHeader{static_cast<std::uint32_t>(from_id),
                               static_cast<std::uint32_t>(Count() - from_id)}
      .WriteFields(writer);
  for (std::size_t i = static_cast<std::size_t>(from_id); i < strings_.size(); ++i)
    Serialize(strings_[i], writer);
}

void ServerInternedStringIndex::WriteMessage(transport::NetDataWriter& writer, std::int32_t from_id) const {
  PutVarUShort(writer, CodeValue(InternedStringsMessageHeader::kCode));
  Write(writer, from_id);
}

ServerInternedStringIndex* ServerInternedStringIndex::Current() noexcept { return tls_index; }

// Returns the index it replaces, so a caller can put that one back when done.
ServerInternedStringIndex* ServerInternedStringIndex::SetCurrent(ServerInternedStringIndex* index) noexcept {
  ServerInternedStringIndex* previous = tls_index;
  tls_index = index;
  return previous;
}

void InternedStringCodec::Write(transport::NetDataWriter& writer, const native::NativeString256& value) {
  std::int32_t id = 0;
  if (auto* index = tls_index; index && index->TryGetIdForWrite(value, id)) {
    // Ids are shifted up by one because 0 marks an inline string: id 0 goes out as 1, id 6 as 7.
    PutVarUInt(writer, static_cast<std::uint32_t>(id) + 1u);
    return;
  }
  // A single 0 byte is also what GetVarUInt reads as 0, which tells Read that the text follows.
  writer.Put(static_cast<std::uint8_t>(0));
  Serialize(value, writer);
}

void InternedStringCodec::Read(transport::NetDataReader& reader, native::NativeString256& value) {
  const std::uint32_t n = GetVarUInt(reader);
  if (n == 0) {
    value = DeserializeNativeString256(reader);
    return;
  }
  // Emptied first, so a reference read with no index installed leaves an empty string and not the
  // old value.
  value = native::NativeString256{};
  auto* index = tls_index;
  if (!index) return;
  const auto id = static_cast<std::int32_t>(n - 1u);
  // The range is tested on the unsigned number, since an id above the int32 maximum has no valid
  // position. TryResolve leaves the value empty when it fails.
  if (n - 1u > 0x7FFFFFFFu || !index->TryResolve(id, value))
    index->ReportUnresolved(static_cast<std::int32_t>(n - 1u));
}

}  // namespace halvern::api::multiplayer
