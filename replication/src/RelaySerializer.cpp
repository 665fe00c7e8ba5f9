/*
 * Writes values of registered types as a 16-bit length, a one-byte type code and the payload, and
 * reads them back by looking up the code. Registrations passed to the constructor fill two maps
 * that share their entries, one by type for writing and one by code for reading. Codes are handed
 * out in registration order, so two serializers understand each other only if they register the
 * same types in the same order. RelayDictionary is a small key-value list that compares without
 * regard to order.
 */
#include "halvern/replication/RelaySerializer.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <limits>

namespace halvern::api::multiplayer {

std::string DemangledTypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the raw name when demangling fails. The text is copied before the free, as
  // __cxa_demangle returns malloc memory; free accepts null.
  std::string result = status == 0 && name ? std::string(name) : std::string(type.name());
  std::free(name);
  return result;
}

void RelayDictionary::Add(RelayValue key, RelayValue value) {
  if (Find(key) != nullptr) {
    throw ArgumentException("An item with the same key has already been added. Key: " + key.TypeName());
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Linear search by value equality. The returned pointer goes into entries_, so a later Add can
// invalidate it.
const RelayValue* RelayDictionary::Find(const RelayValue& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Insertion order does not matter. With equal counts and the unique keys that Add enforces,
// looking up a's entries in b is enough.
bool operator==(const RelayDictionary& a, const RelayDictionary& b) {
  if (a.Count() != b.Count()) return false;
  for (const auto& [k, v] : a) {
    const RelayValue* other = b.Find(k);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

RelaySerializer::RelaySerializer(std::span<IRelaySerializerRegistration* const> registrations) {
  for (IRelaySerializerRegistration* registration : registrations) {
    if (registration) registration->Register(*this);
  }
}

std::uint8_t RelaySerializer::RegisterType(std::type_index type, std::string type_name,
                                           SerializeMethod serialize, DeserializeMethod deserialize) {
  if (by_type_.contains(type)) throw ArgumentException("Type " + type_name + " is already registered");
  // One byte numbers 256 types; a wrapped code would shadow the first one.
  if (registered_ == 256) throw InvalidOperationException("Cannot register more than 256 types");
  const std::uint8_t code = next_code_;
  auto entry = std::make_shared<const Entry>(
      Entry{type, std::move(type_name), std::move(serialize), std::move(deserialize), code});
  by_type_.emplace(type, entry);
  by_code_.emplace(code, std::move(entry));
  // Codes count downwards. The counter is a single byte, so the limit of 256 is tracked separately
  // in registered_.
  --next_code_;
  ++registered_;
  return code;
}

int RelaySerializer::CodeOf(std::type_index type) const {
  auto it = by_type_.find(type);
  return it == by_type_.end() ? -1 : it->second->code;
}

void RelaySerializer::SerializeObject(transport::NetDataWriter& writer, const RelayValue& value) const {
  if (value.IsNull()) {
    // Null is a bare zero length with no code after it. Other values cannot look like it, because
    // their length includes the code byte and is at least 1.
    writer.Put(static_cast<std::uint16_t>(0));
    return;
  }
  const RelayValue plain = value.WithoutEnum();
  auto it = by_type_.find(plain.Type());
  if (it == by_type_.end()) throw ArgumentException("Type " + plain.TypeName() + " is not registered");
  const Entry& entry = *it->second;

  const int start = writer.Length();
  try {
    // Placeholder for the length, filled in once the payload size is known. A 4-byte payload gives
    // length 5 and takes 7 bytes in total.
    writer.Put(static_cast<std::uint16_t>(0));
    writer.Put(entry.code);
    entry.serialize(writer, plain);
  } catch (...) {
    // Cuts the partial value off, so a failed call leaves the writer's length as it was before.
    writer.SetLength(start);
    throw;
  }
  const int length = writer.Length() - start - 2;
  // A longer value would wrap the 16-bit length and corrupt everything after it.
  if (length > std::numeric_limits<std::uint16_t>::max()) {
    writer.SetLength(start);
    throw ArgumentException("A value of type " + entry.type_name + " takes " + std::to_string(length) +
                                " bytes; a serialized value holds at most 65535.",
                            "value");
  }
  writer.PutAt(start, static_cast<std::uint16_t>(length));
}

RelayValue RelaySerializer::DeserializeObject(transport::NetDataReader& reader) const {
  const std::uint16_t length = reader.GetUShort();
  if (length == 0) return {};
  const std::uint8_t code = reader.GetByte();
  auto it = by_code_.find(code);
  if (it == by_code_.end())
    throw ArgumentException("Type code " + std::to_string(code) + " is not registered");
  return it->second->deserialize(reader);
}

}  // namespace halvern::api::multiplayer
