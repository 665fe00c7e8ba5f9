/*
 * Teaches a RelaySerializer how to write and read each value type it can carry, as one writer and
 * one reader lambda per type. Each pair must agree on field order and width. Scalars and most
 * arrays share two templates; the other types spell out their own layout. Dictionaries call back
 * into the serializer for their keys and values, so they can hold whatever else is registered
 * there.
 */
#include "halvern/replication/DefaultRelaySerializerRegistration.hpp"

#include <string>
#include <vector>

#include "halvern/api/PlayerId.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/replication/Vectors.hpp"

namespace halvern::api::multiplayer {
namespace {

using transport::NetDataReader;
using transport::NetDataWriter;

template <class T>
void RegisterScalar(RelaySerializer& s) {
  // The reader names T explicitly, so both sides use the same width whatever the value is later
  // converted to.
  s.RegisterType<T>([](NetDataWriter& w, const RelayValue& v) { w.Put(v.As<T>()); },
                    [](NetDataReader& r) { return RelayValue::From(r.GetRaw<T>()); });
}

template <class T>
void RegisterArray(RelaySerializer& s) {
  // A RelayValue holds the whole std::vector<T>; the span only lends its elements to PutArray for
  // the length of the call.
  s.RegisterType<std::vector<T>>(
      [](NetDataWriter& w, const RelayValue& v) { w.PutArray(std::span<const T>(v.As<std::vector<T>>())); },
      [](NetDataReader& r) { return RelayValue::From(r.GetArray<T>()); });
}

}  // namespace

void DefaultRelaySerializerRegistration::Register(RelaySerializer& serializer) {
  // The dictionary lambdas keep this pointer, so the serializer must stay at the same address for
  // as long as they can run.
  RelaySerializer* self = &serializer;
  serializer.RegisterType<RelayDictionary>(
      [self](NetDataWriter& w, const RelayValue& v) {
        const auto& dictionary = v.As<RelayDictionary>();
        // The layout is a 16-bit count, then key and value in turn. Two entries give 2, key,
        // value, key, value; an empty dictionary gives just the count 0.
        w.Put(static_cast<std::uint16_t>(dictionary.Count()));
        for (const auto& [key, value] : dictionary) {
          self->SerializeObject(w, key);
          self->SerializeObject(w, value);
        }
      },
      [self](NetDataReader& r) {
        RelayDictionary dictionary;
        const std::uint16_t count = r.GetUShort();
        for (std::uint16_t i = 0; i < count; ++i) {
          // Key and value are read in separate statements because the order in which function
          // arguments are evaluated is not fixed, and the key comes first in the data.
          RelayValue key = self->DeserializeObject(r);
          RelayValue value = self->DeserializeObject(r);
          dictionary.Add(std::move(key), std::move(value));
        }
        return RelayValue::From(std::move(dictionary));
      });
  // A player id travels as a variable-length unsigned short, so both sides must use the VarInt
  // helpers rather than a raw 16-bit value.
  serializer.RegisterType<PlayerId>(
      [](NetDataWriter& w, const RelayValue& v) { PutVarUShort(w, v.As<PlayerId>().Value()); },
      [](NetDataReader& r) { return RelayValue::From(PlayerId(GetVarUShort(r))); });
  RegisterScalar<std::uint8_t>(serializer);
  RegisterScalar<std::int16_t>(serializer);
  RegisterScalar<std::uint16_t>(serializer);
  RegisterScalar<std::int32_t>(serializer);
  RegisterScalar<std::int64_t>(serializer);
  RegisterScalar<float>(serializer);
  RegisterScalar<double>(serializer);
  serializer.RegisterType<std::string>(
      [](NetDataWriter& w, const RelayValue& v) { w.Put(v.As<std::string>()); },
      [](NetDataReader& r) { return RelayValue::From(r.GetString()); });
  serializer.RegisterType<bool>([](NetDataWriter& w, const RelayValue& v) { w.Put(v.As<bool>()); },
                                // Only the byte 1 is true.
                                [](NetDataReader& r) { return RelayValue::From(r.GetByte() == 1); });
  RegisterArray<std::uint8_t>(serializer);
  RegisterArray<std::int32_t>(serializer);
  serializer.RegisterType<numerics::Vector3>(
      [](NetDataWriter& w, const RelayValue& v) {
        const auto& x = v.As<numerics::Vector3>();
        // The comma operator runs left to right, which fixes the order as X, Y, Z; the reader
        // below relies on the same order.
        w.Put(x.X), w.Put(x.Y), w.Put(x.Z);
      },
      [](NetDataReader& r) {
        numerics::Vector3 x;
        x.X = r.GetFloat(), x.Y = r.GetFloat(), x.Z = r.GetFloat();
        return RelayValue::From(x);
      });
  serializer.RegisterType<numerics::Vector2>(
      [](NetDataWriter& w, const RelayValue& v) {
        const auto& x = v.As<numerics::Vector2>();
        w.Put(x.X), w.Put(x.Y);
      },
      [](NetDataReader& r) {
        numerics::Vector2 x;
        x.X = r.GetFloat(), x.Y = r.GetFloat();
        return RelayValue::From(x);
      });
  serializer.RegisterType<numerics::Vector4>(
      [](NetDataWriter& w, const RelayValue& v) {
        const auto& x = v.As<numerics::Vector4>();
        w.Put(x.X), w.Put(x.Y), w.Put(x.Z), w.Put(x.W);
      },
      [](NetDataReader& r) {
        numerics::Vector4 x;
        x.X = r.GetFloat(), x.Y = r.GetFloat(), x.Z = r.GetFloat(), x.W = r.GetFloat();
        return RelayValue::From(x);
      });
  // vector<bool> packs bits, so the one-byte elements are written one by one.
  serializer.RegisterType<std::vector<bool>>(
      [](NetDataWriter& w, const RelayValue& v) {
        const auto& values = v.As<std::vector<bool>>();
        // The count is written by hand as 16 bits because the reader takes the whole thing back as
        // a byte array. The values true, false, true become the count 3 and one byte for each.
        w.Put(static_cast<std::uint16_t>(values.size()));
        for (bool b : values) w.Put(b);
      },
      [](NetDataReader& r) {
        const auto bytes = r.GetArray<std::uint8_t>();
        std::vector<bool> values(bytes.size());
        // Unlike the single bool above, any byte other than 0 counts as true here.
        for (std::size_t i = 0; i < bytes.size(); ++i) values[i] = bytes[i] != 0;
        return RelayValue::From(std::move(values));
      });
  RegisterArray<std::int16_t>(serializer);
  RegisterArray<std::uint16_t>(serializer);
  RegisterArray<std::uint32_t>(serializer);
  RegisterArray<std::int64_t>(serializer);
  RegisterArray<std::uint64_t>(serializer);
  RegisterArray<float>(serializer);
  RegisterArray<double>(serializer);
  // Not done through RegisterArray, because strings are read back with GetStringArray instead of
  // GetArray<T>.
  serializer.RegisterType<std::vector<std::string>>(
      [](NetDataWriter& w, const RelayValue& v) {
        w.PutArray(std::span<const std::string>(v.As<std::vector<std::string>>()));
      },
      [](NetDataReader& r) { return RelayValue::From(r.GetStringArray()); });
}

}  // namespace halvern::api::multiplayer
