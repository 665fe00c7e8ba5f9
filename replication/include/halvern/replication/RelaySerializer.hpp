#pragma once
// Self-describing codec for values that are not components: each value is a
// 16-bit length (0: null), a one-byte type code and the type's payload. Type
// codes are handed out downward from 255 in registration order.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "halvern/replication/RelayValue.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

// Writes the payload of one value.
using SerializeMethod = std::function<void(transport::NetDataWriter&, const RelayValue&)>;
// Reads the payload of one value back.
using DeserializeMethod = std::function<RelayValue(transport::NetDataReader&)>;

class IRelaySerializer {
 public:
  virtual ~IRelaySerializer() = default;
  virtual void SerializeObject(transport::NetDataWriter& writer, const RelayValue& value) const = 0;
  virtual RelayValue DeserializeObject(transport::NetDataReader& reader) const = 0;
};

class RelaySerializer;

class IRelaySerializerRegistration {
 public:
  virtual ~IRelaySerializerRegistration() = default;
  virtual void Register(RelaySerializer& serializer) = 0;
};

class RelaySerializer final : public IRelaySerializer {
 public:
  // Runs every registration in the given order.
  explicit RelaySerializer(std::span<IRelaySerializerRegistration* const> registrations = {});
  RelaySerializer(const RelaySerializer&) = delete;
  RelaySerializer& operator=(const RelaySerializer&) = delete;

  // Takes the next code. Fails with "Type {0} is already registered" for a
  // type registered before, and when every code has been given out.
  std::uint8_t RegisterType(std::type_index type, std::string type_name, SerializeMethod serialize,
                            DeserializeMethod deserialize);
  template <class T>
  std::uint8_t RegisterType(SerializeMethod serialize, DeserializeMethod deserialize) {
    return RegisterType(typeid(T), RelayTypeName<T>(), std::move(serialize), std::move(deserialize));
  }

  void SerializeObject(transport::NetDataWriter& writer, const RelayValue& value) const override;
  RelayValue DeserializeObject(transport::NetDataReader& reader) const override;

  // The code of a registered type, or -1.
  int CodeOf(std::type_index type) const;

 private:
  struct Entry {
    std::type_index type;
    std::string type_name;
    SerializeMethod serialize;
    DeserializeMethod deserialize;
    std::uint8_t code;
  };

  int registered_ = 0;
  std::uint8_t next_code_ = 255;
  std::unordered_map<std::type_index, std::shared_ptr<const Entry>> by_type_;
  std::unordered_map<std::uint8_t, std::shared_ptr<const Entry>> by_code_;
};

}  // namespace halvern::api::multiplayer
