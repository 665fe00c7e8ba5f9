/*
 * Carries a component field between its stored value, its message bytes and its save JSON. The
 * codecs hold no state and share static member names, so a template can take one as an argument,
 * as the list and dictionary codecs do with their element codecs. For a received value the members
 * fit together as Read, Acceptable, Changed against the stored field, then Store; the float and
 * vector Reads do not test for finite values themselves, so Acceptable has to come before Store.
 * Tracked writes ask IsStale before StampField, which overwrites without comparing. Scratch
 * containers belong to one thread and keep their contents until the next read that uses the same
 * one.
 */
#pragma once
// What every generated component stands on: the field codecs (one per field
// kind: wire form, change test, save form), the change-stamp helpers and the
// per-thread scratch containers of container reads, and the member form of
// packed components.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/api/NetSerializationExtensions.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/NativeDictionary.hpp"
#include "halvern/native/NativeList.hpp"
#include "halvern/native/NativeString.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/ComponentWriteContext.hpp"
#include "halvern/replication/FieldDescriptor.hpp"
#include "halvern/replication/InternedStrings.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/NetworkedComponentMask.hpp"
#include "halvern/replication/Quantization.hpp"
#include "halvern/replication/Saves.hpp"
#include "halvern/replication/Vectors.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

// The two delivery methods a networked component may be registered with.
enum class ComponentDelivery : std::uint8_t { ReliableOrdered = 2, Unreliable = 4 };

// How a packed member keeps a value: its object bytes, unless the type's
// layout has padding that the layout tables do not count, as NetworkId's.
template <class T>
struct PackedLayout {
  // Copying an object through its bytes is defined only for trivially copyable types; another type
  // needs a specialization of its own.
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::size_t kSize = sizeof(T);
  static void Store(unsigned char* out, const T& value) noexcept {
    std::memcpy(out, static_cast<const void*>(&value), sizeof(T));
  }
  static T Load(const unsigned char* in) noexcept {
    // T must be default constructible; the copy then overwrites the whole object, so its initial
    // content does not matter.
    T value;
    std::memcpy(static_cast<void*>(&value), in, sizeof(T));
    return value;
  }
};

// 6 bytes: the sequence, then the player.
template <>
struct PackedLayout<NetworkId> {
  // Four bytes of sequence at offset 0 and two of player at offset 4, with no tail padding. The
  // bytes are in the machine's own order, as memcpy leaves them, so this is a memory layout and
  // not the wire form, which NetworkId::Serialize writes.
  static constexpr std::size_t kSize = 6;
  static void Store(unsigned char* out, const NetworkId& value) noexcept {
    // The local gives memcpy an address with exactly two bytes behind it.
    const std::uint16_t player = value.Player.Value();
    std::memcpy(out, &value.Sequence, 4);
    std::memcpy(out + 4, &player, 2);
  }
  static NetworkId Load(const unsigned char* in) noexcept {
    std::uint32_t sequence;
    std::uint16_t player;
    std::memcpy(&sequence, in, 4);
    std::memcpy(&player, in + 4, 2);
    return NetworkId(sequence, PlayerId(player));
  }
};

// A member of a packed component or record: the value's bytes at any offset,
// read and written by copy, so that no reference or pointer to a misaligned
// value ever exists. Alignment 1; zero bytes by default. It converts to and
// from the value, so reads and whole assignments look like the plain member;
// an in-place change goes through Modify.
template <class T>
struct PackedField {
  PackedField() = default;
  // Implicit on purpose of use: a plain T can initialise the member directly, as it would a T
  // member.
  PackedField(const T& value) noexcept { Store(value); }
  PackedField& operator=(const T& value) noexcept {
    Store(value);
    return *this;
  }
  // Yields a temporary copy. Changing that copy leaves the member as it was, which is why in-place
  // changes need Modify.
  operator T() const noexcept { return Load(); }

  T Load() const noexcept { return PackedLayout<T>::Load(bytes_); }
  void Store(const T& value) noexcept { PackedLayout<T>::Store(bytes_, value); }
  // Runs f on a copy of the value and stores the copy back.
  template <class F>
  void Modify(F&& f) {
    // f has to take its argument by reference for its change to count. If f throws, Store is not
    // reached and the member keeps its old value; a write that f makes to this same member by
    // another way is overwritten by the final Store.
    T value = Load();
    f(value);
    Store(value);
  }
  PackedField& operator|=(const T& bits) noexcept {
    // For integers narrower than int the | promotes to int, so the result is cast back to T: in an
    // 8-bit mask, 1 | 4 gives the int 5, stored again as one byte.
    Store(static_cast<T>(Load() | bits));
    return *this;
  }
  PackedField& operator&=(const T& bits) noexcept {
    Store(static_cast<T>(Load() & bits));
    return *this;
  }

 private:
  // An array of unsigned char has alignment 1, so the member can sit at an odd offset and adds no
  // padding to the struct around it.
  unsigned char bytes_[PackedLayout<T>::kSize]{};
};

namespace detail {

// The bit a field index names in a mask of type Mask. The index wraps at the
// width of the shift (32 for masks of up to 32 bits, 64 for 64-bit masks), so
// an index past the last field never shifts out of range.
template <class Mask>
constexpr Mask MaskBit(int bit) noexcept {
  // The 1 must be 64 bits wide before the shift: index 40 gives 2 to the power 40, where a 32-bit
  // 1 shifted by 40 would be undefined behaviour.
  if constexpr (sizeof(Mask) == 8) {
    return static_cast<Mask>(std::uint64_t{1} << (static_cast<unsigned>(bit) & 63u));
  } else {
    // Index 35 becomes 35 & 31 = 3 and so names bit 3, value 8. For masks narrower than 32 bits
    // the cast drops what does not fit: index 9 gives 512, which is 0 in an 8-bit mask.
    return static_cast<Mask>(std::uint32_t{1} << (static_cast<unsigned>(bit) & 31u));
  }
}

// A tracked write is stale when the writer had observed less than the stamp.
template <class Record, std::uint32_t Record::*Stamp>
inline bool IsStale(std::int32_t id) {
  // Without a change-tracking store in the current context no write counts as stale, so the same
  // component code runs where changes are not tracked.
  const auto& ctx = ComponentWriteContext::CurrentRef();
  if (!ctx.ChangeTracking) return false;
  // Stamp selects one field's stamp inside the record, so two fields of an entity are judged
  // separately. The test is strict: with a stamp of 7 a writer that observed 5 is stale, one that
  // observed 7 is not.
  return ctx.LastObserved < ctx.ChangeTracking->GetChangeComponent<Record>(id).*Stamp;
}

// Puts the writer's LastObserved into the field's stamp, the number IsStale later compares with.
// It does not compare first: over a stamp of 7 a writer at 5 would set it back to 5, so a stale
// write has to be turned away by IsStale before this is called.
template <class Record, std::uint32_t Record::*Stamp>
inline void StampField(std::int32_t id) {
  const auto& ctx = ComponentWriteContext::CurrentRef();
  if (ctx.ChangeTracking) ctx.ChangeTracking->GetChangeComponent<Record>(id).*Stamp = ctx.LastObserved;
}

// Per thread, per component, per read path: created on first use, reused,
// freed when the thread ends.
template <class C>
struct ScratchHolder {
  // Starts out without storage of its own; the Read that receives it calls TryCreate. The
  // destructor therefore asks IsCreated, as a thread may have touched the holder without filling
  // it.
  C value{};
  ~ScratchHolder() {
    if (value.IsCreated()) value.Dispose();
  }
};
// Owner, N and C together pick the container. Two fields of one component with the same container
// type need different N, or decoding the second would clear the first. The reference must stay on
// its thread, and its contents last until the next read with the same arguments.
template <class Owner, int N, class C>
inline C& Scratch() {
  thread_local ScratchHolder<C> holder;
  return holder.value;
}

}  // namespace detail

namespace codecs {

using saves::ISaveLoadContext;
using saves::ISaveReader;
using saves::ISaveWriteContext;
using saves::ISaveWriter;
using transport::NetDataReader;
using transport::NetDataWriter;

// Plain change test and store, shared by the exact kinds.
template <class T>
struct ExactCodec {
  using Storage = T;
  using Value = T;
  // Goes through == alone, so a field type needs no other comparison.
  static bool Changed(const T& stored, const T& value) { return !(stored == value); }
  static void Store(T& stored, const T& value) { stored = value; }
  static T Get(const T& stored) { return stored; }
  // The exact kinds take any value. Codecs whose values can be non-finite hide this with a test of
  // their own.
  static bool Acceptable(const T&) { return true; }
};

// Integers and enumerations: little-endian in their width, JSON numbers.
template <class T>
struct PodCodec : ExactCodec<T> {
  // The fewest wire bytes one value can take. ReadCount divides the bytes left in the message by
  // it, so a number too large would refuse valid containers, while one too small only weakens the
  // bound.
  static constexpr int kMinWireSize = sizeof(T);
  using Raw =
      typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
  // The cast to the underlying integer fixes the width written, so an enumeration takes the same
  // bytes as its underlying type.
  static void Write(NetDataWriter& w, const T& v) { w.PutRaw(static_cast<Raw>(v)); }
  static void Read(NetDataReader& r, T& v) { v = static_cast<T>(r.GetRaw<Raw>()); }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, const T& v) {
    // Signedness decides the path so that -1 is saved as -1; through the unsigned call it would
    // become 18446744073709551615.
    if constexpr (std::is_signed_v<Raw>)
      w.WriteInt64(static_cast<std::int64_t>(v));
    else
      w.WriteUInt64(static_cast<std::uint64_t>(v));
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, T& v) {
    // One reader call for each width, matched by exact type. What is left for the last branch are
    // the narrow signed integers.
    if constexpr (std::is_same_v<Raw, std::uint8_t>)
      v = static_cast<T>(r.ReadByte());
    else if constexpr (std::is_same_v<Raw, std::uint16_t>)
      v = static_cast<T>(r.ReadUInt16());
    else if constexpr (std::is_same_v<Raw, std::uint32_t>)
      v = static_cast<T>(r.ReadUInt32());
    else if constexpr (std::is_same_v<Raw, std::uint64_t>)
      v = static_cast<T>(r.ReadUInt64());
    else if constexpr (std::is_same_v<Raw, std::int64_t>)
      v = static_cast<T>(r.ReadInt64());
    else if constexpr (std::is_same_v<Raw, std::int32_t>)
      v = static_cast<T>(r.ReadInt32());
    else {
      // Read as 32 bits and then checked, because a bare cast would wrap: 200 for an 8-bit signed
      // field throws here instead of turning into -56.
      const std::int32_t x = r.ReadInt32();
      if (x < std::numeric_limits<Raw>::min() || x > std::numeric_limits<Raw>::max())
        throw FormatException("The save value is out of range for its type.");
      v = static_cast<T>(x);
    }
  }
};

// A bool kept in a byte: any non-zero byte is true and is stored as 1.
struct BoolByteCodec {
  using Storage = std::uint8_t;
  using Value = bool;
  static constexpr int kMinWireSize = 1;
  // Both sides are brought to a truth value first, so a stored 5 against true is no change.
  static bool Changed(std::uint8_t stored, bool value) { return (stored != 0) != value; }
  static void Store(std::uint8_t& stored, bool value) { stored = value ? 1 : 0; }
  static bool Get(std::uint8_t stored) { return stored != 0; }
  static bool Acceptable(bool) { return true; }
  // Sends the stored byte as it is, so a 5 loaded from a save goes out as 5 and Read on the other
  // side takes it as true. WriteSave, by contrast, reduces it to 1.
  static void Write(NetDataWriter& w, std::uint8_t v) { w.Put(v); }
  static void Read(NetDataReader& r, bool& v) { v = r.GetByte() != 0; }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, std::uint8_t v) { w.WriteUInt64(v != 0 ? 1 : 0); }
  // The number is stored as read; any non-zero byte counts as true.
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, std::uint8_t& v) { v = r.ReadByte(); }
};

// A bool of the core scope components: read as true only for the byte 1.
struct StrictBoolCodec : ExactCodec<bool> {
  static constexpr int kMinWireSize = 1;
  static void Write(NetDataWriter& w, bool v) { w.Put(static_cast<std::uint8_t>(v ? 1 : 0)); }
  // A byte of 2 gives false here but true in BoolByteCodec, so swapping the two codecs changes
  // what such a byte means.
  static void Read(NetDataReader& r, bool& v) { v = r.GetByte() == 1; }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, bool v) { w.WriteUInt64(v ? 1 : 0); }
  // Looser than the wire form: a saved 2 loads as true.
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, bool& v) { v = r.ReadByte() != 0; }
};

// Shared by the float kinds: a non-finite value from the wire is refused, so
// that it can never reach a save (the JSON writer refuses it).
struct FiniteFloat {
  // Only answers the question. Read does not call it and hands over what it decoded, so the test
  // belongs between Read and Store.
  static bool Acceptable(float v) { return std::isfinite(v); }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, float v) { w.WriteSingle(v); }
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, float& v) { v = r.ReadSingle(); }
  static void Store(float& stored, float value) { stored = value; }
  static float Get(float stored) { return stored; }
};

// Plain float: a change when exactly one side is zero or they differ by more than 0.1.
struct FloatCodec : FiniteFloat {
  using Storage = float;
  using Value = float;
  static constexpr int kMinWireSize = 4;
  // The zero test lets a small value reach exact rest: 0.05 to 0 is a change although the gap is
  // under 0.1. Otherwise 1.0 to 1.06 is none and 1.0 to 1.12 is one. As the comparison is with the
  // stored value, small moves add up for as long as the caller leaves that value alone on false.
  static bool Changed(float a, float b) { return (a == 0.0f) != (b == 0.0f) || std::fabs(a - b) > 0.1f; }
  static void Write(NetDataWriter& w, float v) { w.Put(v); }
  static void Read(NetDataReader& r, float& v) { v = r.GetFloat(); }
};

// Has no tolerance, unlike FloatCodec: a difference in the last digit already counts as a change.
// It repeats the finite test because FiniteFloat works on float and would narrow the value.
struct DoubleCodec {
  using Storage = double;
  using Value = double;
  static constexpr int kMinWireSize = 8;
  // Numerically equal (0.0 == -0.0), a NaN equal to a NaN.
  static bool Changed(double a, double b) { return !(a == b || (std::isnan(a) && std::isnan(b))); }
  static void Store(double& s, double v) { s = v; }
  static double Get(double s) { return s; }
  static bool Acceptable(double v) { return std::isfinite(v); }
  static void Write(NetDataWriter& w, double v) { w.Put(v); }
  static void Read(NetDataReader& r, double& v) { v = r.GetDouble(); }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, double v) { w.WriteDouble(v); }
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, double& v) { v = r.ReadDouble(); }
};

namespace detail {
// The static type given to Put decides how many bytes go out: 1 for up to 8 bits, 2 for 9 to 16, 4
// above that. Without the casts a small step count would still take four bytes.
template <int Bits>
inline void PutSteps(NetDataWriter& w, std::uint32_t steps) {
  if constexpr (Bits <= 8)
    w.Put(static_cast<std::uint8_t>(steps));
  else if constexpr (Bits <= 16)
    w.Put(static_cast<std::uint16_t>(steps));
  else
    w.Put(steps);
}
// Must choose widths exactly as PutSteps does; one byte more or less here would shift everything
// read after it.
template <int Bits>
inline std::uint32_t GetSteps(NetDataReader& r) {
  if constexpr (Bits <= 8)
    return r.GetByte();
  else if constexpr (Bits <= 16)
    return r.GetUShort();
  else
    return r.GetUInt();
}
}  // namespace detail

// A float bound of a quantized codec, as a template argument: its bit
// pattern, since not every compiler the suite uses takes float arguments.
using FloatBound = std::uint32_t;
// Lets a codec be named as QuantizedFloatCodec<BoundOf(-1.0f), BoundOf(1.0f), 16>; the codec turns
// the bits back without loss. Since the bits are compared, BoundOf(0.0f) and BoundOf(-0.0f) name
// two different codec types.
constexpr FloatBound BoundOf(float value) noexcept { return std::bit_cast<FloatBound>(value); }

// Linear steps over [Min, Max]: no change within 0.1, else when the steps differ.
template <FloatBound MinBits, FloatBound MaxBits, int Bits>
struct QuantizedFloatCodec : FiniteFloat {
  static constexpr float Min = std::bit_cast<float>(MinBits);
  static constexpr float Max = std::bit_cast<float>(MaxBits);
  using Storage = float;
  using Value = float;
  // Rounds down, so it stays a lower bound for widths that are no multiple of 8: 12 bits give 1.
  // Under 8 bits it is 0, which ReadCount treats as 1.
  static constexpr int kMinWireSize = Bits / 8;
  static std::uint32_t Steps(float v) { return Quantization::Quantize(v, Bits, Min, Max); }
  static bool Changed(float a, float b) {
    // Both tests are needed. The first keeps jitter around a step boundary from counting as a
    // change; the second drops changes that the wire could not show: with steps one unit wide, 3.0
    // to 3.3 exceeds 0.1 but falls on the same step.
    if (std::fabs(a - b) <= 0.1f) return false;
    return Steps(a) != Steps(b);
  }
  static void Write(NetDataWriter& w, float v) { Quantization::PutBits(w, Steps(v), Bits); }
  static void Read(NetDataReader& r, float& v) {
    // The result lies on a step, not on the sender's exact float, so the two ends can differ by a
    // fraction of a step.
    v = Quantization::Dequantize(Quantization::GetBits(r, Bits), Bits, Min, Max);
  }
};

template <int Bits>
struct AngleCodec : FiniteFloat {
  using Storage = float;
  using Value = float;
  // Rounds up, since PutSteps writes whole integers: 10 bits need 2 bytes. For 17 to 24 bits it
  // gives 3 where 4 are written, which is still a valid lower bound.
  static constexpr int kMinWireSize = (Bits + 7) / 8;
  static bool Changed(float a, float b) {
    // Measured with AngleDistance, not with the plain difference the linear kinds use; the steps
    // are compared only beyond 0.1.
    if (Quantization::AngleDistance(a, b) <= 0.1f) return false;
    return Quantization::QuantizeAngle(Bits, a) != Quantization::QuantizeAngle(Bits, b);
  }
  static void Write(NetDataWriter& w, float v) {
    detail::PutSteps<Bits>(w, Quantization::QuantizeAngle(Bits, v));
  }
  static void Read(NetDataReader& r, float& v) {
    v = Quantization::DequantizeAngle(detail::GetSteps<Bits>(r), Bits);
  }
};

struct HalfCodec : FiniteFloat {
  using Storage = float;
  using Value = float;
  static constexpr int kMinWireSize = 2;
  // The bit comparison matters for large values, where half floats lie far apart: between 2048 and
  // 4096 they are 2 apart, so 3000.0 to 3000.5 passes the 0.1 test but has the same bits and is no
  // change.
  static bool Changed(float a, float b) {
    if (std::fabs(a - b) <= 0.1f) return false;
    return Quantization::ToHalfBits(a) != Quantization::ToHalfBits(b);
  }
  static void Write(NetDataWriter& w, float v) { w.Put(Quantization::ToHalfBits(v)); }
  static void Read(NetDataReader& r, float& v) { v = Quantization::FromHalfBits(r.GetUShort()); }
};

// Vectors: saved as {"x","y","z"}, all required.
struct VectorSave {
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, const numerics::Vector2& v) {
    w.BeginObject();
    // The comma runs left to right, so the name is written before its value while the pair stays
    // one statement.
    w.Name("x"), w.WriteSingle(v.X);
    w.Name("y"), w.WriteSingle(v.Y);
    w.EndObject();
  }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, const numerics::Vector3& v) {
    w.BeginObject();
    w.Name("x"), w.WriteSingle(v.X);
    w.Name("y"), w.WriteSingle(v.Y);
    w.Name("z"), w.WriteSingle(v.Z);
    w.EndObject();
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, numerics::Vector2& v) {
    r.BeginObject();
    // Asks for the names in the order WriteSave puts them out; the two have to be changed
    // together.
    r.Name("x"), v.X = r.ReadSingle();
    r.Name("y"), v.Y = r.ReadSingle();
    r.EndObject();
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, numerics::Vector3& v) {
    r.BeginObject();
    r.Name("x"), v.X = r.ReadSingle();
    r.Name("y"), v.Y = r.ReadSingle();
    r.Name("z"), v.Z = r.ReadSingle();
    r.EndObject();
  }
  static bool Acceptable(const numerics::Vector2& v) { return std::isfinite(v.X) && std::isfinite(v.Y); }
  static bool Acceptable(const numerics::Vector3& v) {
    return std::isfinite(v.X) && std::isfinite(v.Y) && std::isfinite(v.Z);
  }
};

// Both bases have an Acceptable, and the using-declaration settles on the finite test; without it
// the name would be ambiguous. Store and Get still come from ExactCodec, while the Changed here
// hides the exact one. The other vector codecs below with VectorSave are built the same way.
struct HalfVector2Codec : ExactCodec<numerics::Vector2>, VectorSave {
  using VectorSave::Acceptable;
  static constexpr int kMinWireSize = 4;
  static bool Changed(const numerics::Vector2& a, const numerics::Vector2& b) {
    // 0.01 is 0.1 squared, which saves the square root. A move of (0.06, 0.06) gives 0.0072 and is
    // no change; (0.08, 0.08) gives 0.0128 and goes on to the bit comparison.
    if (a.DistanceSquared(b) <= 0.01f) return false;
    return Quantization::ToHalfBits(a.X) != Quantization::ToHalfBits(b.X) ||
           Quantization::ToHalfBits(a.Y) != Quantization::ToHalfBits(b.Y);
  }
  static void Write(NetDataWriter& w, const numerics::Vector2& v) { Quantization::PutHalfVector2(w, v); }
  static void Read(NetDataReader& r, numerics::Vector2& v) { v = Quantization::ReadHalfVector2(r); }
};

struct HalfVector3Codec : ExactCodec<numerics::Vector3>, VectorSave {
  using VectorSave::Acceptable;
  static constexpr int kMinWireSize = 6;
  static bool Changed(const numerics::Vector3& a, const numerics::Vector3& b) {
    // The distance covers the three axes together, so small moves can add up to a change: 0.06 on
    // each axis gives 0.0108 and passes, while 0.06 on a single axis does not.
    if (a.DistanceSquared(b) <= 0.01f) return false;
    return Quantization::ToHalfBits(a.X) != Quantization::ToHalfBits(b.X) ||
           Quantization::ToHalfBits(a.Y) != Quantization::ToHalfBits(b.Y) ||
           Quantization::ToHalfBits(a.Z) != Quantization::ToHalfBits(b.Z);
  }
  static void Write(NetDataWriter& w, const numerics::Vector3& v) { Quantization::PutHalfVector3(w, v); }
  static void Read(NetDataReader& r, numerics::Vector3& v) { v = Quantization::ReadHalfVector3(r); }
};

template <FloatBound MinBits, FloatBound MaxBits, int Bits>
struct QuantizedVector3Codec : ExactCodec<numerics::Vector3>, VectorSave {
  static constexpr float Min = std::bit_cast<float>(MinBits);
  static constexpr float Max = std::bit_cast<float>(MaxBits);
  using VectorSave::Acceptable;
  // Multiplies before dividing, which gives the tighter bound: for 12 bits 36 / 8 = 4, where 3 *
  // (12 / 8) would be 3.
  static constexpr int kMinWireSize = 3 * Bits / 8;
  // One pair of bounds serves the three axes, so the range has to suit the widest of them.
  static std::uint32_t S(float v) { return Quantization::Quantize(v, Bits, Min, Max); }
  static bool Changed(const numerics::Vector3& a, const numerics::Vector3& b) {
    if (a.DistanceSquared(b) <= 0.01f) return false;
    return S(a.X) != S(b.X) || S(a.Y) != S(b.Y) || S(a.Z) != S(b.Z);
  }
  static void Write(NetDataWriter& w, const numerics::Vector3& v) {
    Quantization::PutVector3(w, v, Bits, Min, Max);
  }
  static void Read(NetDataReader& r, numerics::Vector3& v) {
    v = Quantization::ReadVector3(r, Bits, Min, Max);
  }
};

// Keeps ExactCodec's Changed, so there is no 0.1 tolerance and the smallest numeric move counts.
// It also sends 12 bytes, twice the half-float form.
struct Vector3Codec : ExactCodec<numerics::Vector3>, VectorSave {
  using VectorSave::Acceptable;
  static constexpr int kMinWireSize = 12;
  static void Write(NetDataWriter& w, const numerics::Vector3& v) {
    VectorSerializationExtensions::Serialize(w, v);
  }
  static void Read(NetDataReader& r, numerics::Vector3& v) {
    v = VectorSerializationExtensions::DeserializeVector3(r);
  }
};

// Carries its own save form and finite test, since VectorSave covers two and three parts only.
struct Vector4Codec : ExactCodec<numerics::Vector4> {
  static constexpr int kMinWireSize = 16;
  static bool Acceptable(const numerics::Vector4& v) {
    return std::isfinite(v.X) && std::isfinite(v.Y) && std::isfinite(v.Z) && std::isfinite(v.W);
  }
  static void Write(NetDataWriter& w, const numerics::Vector4& v) {
    VectorSerializationExtensions::Serialize(w, v);
  }
  static void Read(NetDataReader& r, numerics::Vector4& v) {
    v = VectorSerializationExtensions::DeserializeVector4(r);
  }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, const numerics::Vector4& v) {
    w.BeginObject();
    w.Name("x"), w.WriteSingle(v.X);
    w.Name("y"), w.WriteSingle(v.Y);
    w.Name("z"), w.WriteSingle(v.Z);
    w.Name("w"), w.WriteSingle(v.W);
    w.EndObject();
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, numerics::Vector4& v) {
    r.BeginObject();
    r.Name("x"), v.X = r.ReadSingle();
    r.Name("y"), v.Y = r.ReadSingle();
    r.Name("z"), v.Z = r.ReadSingle();
    r.Name("w"), v.W = r.ReadSingle();
    r.EndObject();
  }
};

struct PlayerIdCodec : ExactCodec<PlayerId> {
  // The wire form has variable length, so the minimum is its shortest case; saves hold the plain
  // number.
  static constexpr int kMinWireSize = 1;
  static void Write(NetDataWriter& w, PlayerId v) { PutVarUShort(w, v.Value()); }
  static void Read(NetDataReader& r, PlayerId& v) { v = PlayerId(GetVarUShort(r)); }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, PlayerId v) { w.WriteUInt64(v.Value()); }
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, PlayerId& v) { v = PlayerId(r.ReadUInt16()); }
};

struct NetworkIdCodec : ExactCodec<NetworkId> {
  // The same two bytes below which the entry list of ApplyDeltaJob ends.
  static constexpr int kMinWireSize = 2;
  static void Write(NetDataWriter& w, const NetworkId& v) { v.Serialize(w); }
  static void Read(NetDataReader& r, NetworkId& v) { v = NetworkId::Deserialize(r); }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, const NetworkId& v) {
    // Saved as two named numbers, independent of the variable wire form and of the packed memory
    // layout.
    w.BeginObject();
    w.Name("Sequence"), w.WriteUInt64(v.Sequence);
    w.Name("Player"), w.WriteUInt64(v.Player.Value());
    w.EndObject();
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, NetworkId& v) {
    r.BeginObject();
    r.Name("Sequence"), v.Sequence = r.ReadUInt32();
    r.Name("Player"), v.Player = PlayerId(r.ReadUInt16());
    r.EndObject();
  }
};

// Native strings: the native wire form; saved as {"wide", "value"}.
template <class S>
struct NativeStringCodec : ExactCodec<S> {
  static constexpr int kMinWireSize = 2;
  static void Write(NetDataWriter& w, const S& v) { api::Serialize(v, w); }
  static void Read(NetDataReader& r, S& v) { v = DeserializeNativeString<S>(r); }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, const S& v) {
    w.BeginObject();
    // The flag is kept beside the text because the text alone does not tell which kind of string
    // it came from; ReadSave needs both before it can build the value.
    w.Name("wide"), w.WriteBoolean(v.IsWide());
    w.Name("value"), w.WriteString(v.ToManaged());
    w.EndObject();
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, S& v) {
    r.BeginObject();
    r.Name("wide");
    const bool wide = r.ReadBoolean();
    r.Name("value");
    const std::string text = r.ReadString();
    r.EndObject();
    v = S(text, wide);
  }
};

// Replaces the wire form only. Save form and change test are inherited, so a save holds the whole
// text and does not depend on the interning used on the wire. The minimum drops to 1 with it.
struct InternedStringFieldCodec : NativeStringCodec<native::NativeString256> {
  static constexpr int kMinWireSize = 1;
  static void Write(NetDataWriter& w, const native::NativeString256& v) { InternedStringCodec::Write(w, v); }
  static void Read(NetDataReader& r, native::NativeString256& v) { InternedStringCodec::Read(r, v); }
};

// Id has to offer Name, Serialize, Deserialize and construction from a NativeString256. The save
// form goes through the string codec, so an id is saved exactly like a string field.
template <class Id>
struct NameIdCodec : ExactCodec<Id> {
  static constexpr int kMinWireSize = 2;
  static void Write(NetDataWriter& w, const Id& v) { v.Serialize(w); }
  static void Read(NetDataReader& r, Id& v) { v = Id::Deserialize(r); }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext& c, const Id& v) {
    NativeStringCodec<native::NativeString256>::WriteSave(w, c, v.Name());
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext& c, Id& v) {
    native::NativeString256 name;
    NativeStringCodec<native::NativeString256>::ReadSave(r, c, name);
    v = Id(name);
  }
};
using AreaIdCodec = NameIdCodec<AreaId>;
using CellIdCodec = NameIdCodec<CellId>;

struct FullCellIdCodec : ExactCodec<FullCellId> {
  static constexpr int kMinWireSize = 4;
  static void Write(NetDataWriter& w, const FullCellId& v) {
    v.Area().Serialize(w);
    v.Cell().Serialize(w);
  }
  static void Read(NetDataReader& r, FullCellId& v) {
    // Two statements, because C++ leaves the evaluation order of call arguments open: with both
    // reads inside the constructor call the cell could be read before the area.
    AreaId area = AreaId::Deserialize(r);
    CellId cell = CellId::Deserialize(r);
    v = FullCellId(area, cell);
  }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext& c, const FullCellId& v) {
    w.BeginObject();
    w.Name("Area"), AreaIdCodec::WriteSave(w, c, v.Area());
    w.Name("Cell"), CellIdCodec::WriteSave(w, c, v.Cell());
    w.EndObject();
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext& c, FullCellId& v) {
    AreaId area;
    CellId cell;
    r.BeginObject();
    r.Name("Area"), AreaIdCodec::ReadSave(r, c, area);
    r.Name("Cell"), CellIdCodec::ReadSave(r, c, cell);
    r.EndObject();
    v = FullCellId(area, cell);
  }
};

struct ComponentMaskCodec : ExactCodec<NetworkedComponentMask> {
  // Four words of 64 bits, 8 bytes each; a mask has a fixed size on the wire.
  static constexpr int kMinWireSize = 32;
  static void Write(NetDataWriter& w, const NetworkedComponentMask& v) { v.Serialize(w); }
  static void Read(NetDataReader& r, NetworkedComponentMask& v) {
    v = NetworkedComponentMask::Deserialize(r);
  }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext&, const NetworkedComponentMask& v) {
    w.BeginArray();
    for (int i = 0; i < 4; ++i) w.WriteUInt64(v.Word(i));
    w.EndArray();
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext&, NetworkedComponentMask& v) {
    // Starts at zero so that a shorter saved array still gives a defined mask: [5] loads as 5, 0,
    // 0, 0.
    std::uint64_t words[4] = {};
    r.BeginArray();
    for (int i = 0; i < 4 && r.HasMoreElements(); ++i) words[i] = r.ReadUInt64();
    r.EndArray();
    v = NetworkedComponentMask{words[0], words[1], words[2], words[3]};
  }
};

// Value records: their own Serialize, Deserialize, WriteSave, ReadSave and ==.
template <class T>
struct RecordCodec : ExactCodec<T> {
  // A record may state its own minimum; otherwise 1 is assumed, which bounds a list of such
  // records less tightly but does not refuse a valid one whose records take at least a byte.
  static constexpr int kMinWireSize = [] {
    if constexpr (requires { T::kMinWireSize; })
      return static_cast<int>(T::kMinWireSize);
    else
      return 1;
  }();
  // A record without IsAcceptable is accepted as read, so floats inside a record get a finite test
  // only through the record's own method.
  static bool Acceptable(const T& v) {
    if constexpr (requires { v.IsAcceptable(); })
      return v.IsAcceptable();
    else
      return true;
  }
  static void Write(NetDataWriter& w, const T& v) { v.Serialize(w); }
  static void Read(NetDataReader& r, T& v) { v.Deserialize(r); }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext& c, const T& v) { v.WriteSave(w, c); }
  static void ReadSave(ISaveReader& r, ISaveLoadContext& c, T& v) { v.ReadSave(r, c); }
};

namespace detail {
// A count from the wire cannot promise more elements than the bytes left.
inline std::int32_t ReadCount(NetDataReader& r, int min_element_size) {
  // The count's four bytes are already consumed when AvailableBytes is asked. With 40 bytes left
  // and elements of at least 4, a count of 10 passes and 11 throws. Dividing the bytes, instead of
  // multiplying the count, cannot overflow.
  const std::int32_t count = r.GetInt();
  if (count > 0 && count > r.AvailableBytes() / (min_element_size > 0 ? min_element_size : 1))
    throw InvalidDataException("A container count of " + std::to_string(count) + " exceeds the " +
                               std::to_string(r.AvailableBytes()) + " bytes left in the message");
  // A negative count comes back unchanged; the reading loops below then run zero times, leaving an
  // empty container.
  return count;
}
// What list and dictionary fields share: created on first use, freed on
// demand, an int32 count on the wire (0 for one never created).
template <class S>
struct ContainerCodec {
  // The count alone, which is what an empty container sends.
  static constexpr int kMinWireSize = 4;

  // Checks and does not create: EnsureCreated throws for a container without storage, whereas
  // TryCreate is the call that makes one.
  static S& Require(S& s) {
    s.EnsureCreated();
    return s;
  }
  static const S& Require(const S& s) {
    s.EnsureCreated();
    return s;
  }
  static void Create(S& s, native::AllocatorKind kind, std::int32_t capacity) { s.TryCreate(kind, capacity); }
  // Frees a created container; false (and nothing done) for one never created.
  static bool DisposeIfCreated(S& s) {
    if (!s.IsCreated()) return false;
    s.Dispose();
    return true;
  }
  static std::int32_t Count(const S& s) { return s.Count(); }
  static void Clear(S& s) { s.Clear(); }
  // Writes the count; false when no elements follow.
  static bool PutCount(NetDataWriter& w, const S& s) {
    // The typed zero keeps both branches an int32, so the count takes four bytes either way.
    w.Put(s.IsCreated() ? s.Count() : std::int32_t{0});
    // True for a container that is created but empty as well; the caller's loop then simply writes
    // nothing.
    return s.IsCreated();
  }
};
}  // namespace detail

// NativeList fields: int32 count, then the elements; a JSON array in saves.
template <class E>
struct ListCodec : detail::ContainerCodec<native::NativeList<typename E::Storage>> {
  using Element = typename E::Storage;
  using Storage = native::NativeList<Element>;
  using Value = Storage;
  using Base = detail::ContainerCodec<Storage>;

  static bool Changed(const Storage& stored, const Storage& value) {
    // A stored list that was never created counts as changed even against an empty one, so that
    // the first assignment goes through and creates it.
    return !(stored.IsCreated() && stored.Equals(value));
  }
  // Whole-list assignment; a source that was never created throws.
  static void Store(Storage& stored, const Storage& value) {
    stored.TryCreate(native::AllocatorKind::Default, 0);
    value.EnsureCreated();
    // Both sides may share one buffer, as in self-assignment. Clearing the target would then empty
    // the source before it is copied.
    if (value.Data() == stored.Data()) return;
    stored.Clear();
    for (const Element& e : value) stored.Add(e);
  }
  // One refused element refuses the whole list. It tests the decoded list, since Read has already
  // stored the elements there.
  static bool Acceptable(const Storage& value) {
    for (const Element& e : value)
      if (!E::Acceptable(e)) return false;
    return true;
  }
  static Element At(const Storage& s, std::int32_t i) { return s[i]; }
  static bool SetAt(Storage& s, std::int32_t i, const Element& v) { return s.TrySet(i, v); }
  static bool Contains(const Storage& s, const Element& v) { return s.Contains(v); }
  static void Add(Storage& s, const Element& v) { s.Add(v); }
  static void Insert(Storage& s, std::int32_t i, const Element& v) { s.Insert(i, v); }
  static Element RemoveAt(Storage& s, std::int32_t i) { return s.RemoveAt(i); }

  static void Write(NetDataWriter& w, const Storage& s) {
    if (!Base::PutCount(w, s)) return;
    for (const Element& e : s) E::Write(w, e);
  }
  // Decodes into scratch (created on first use, emptied first).
  static void Read(NetDataReader& r, Storage& scratch) {
    // Works on the scratch list, so a message that fails halfway throws without having touched the
    // component's own list. Emptying it first removes what an earlier or failed read left behind.
    scratch.TryCreate(native::AllocatorKind::Default, 0);
    scratch.Clear();
    const std::int32_t count = detail::ReadCount(r, E::kMinWireSize);
    for (std::int32_t i = 0; i < count; ++i) {
      // Decoded as the wire value and then turned into the stored form, because the two can
      // differ: with BoolByteCodec a wire byte of 7 becomes true and is stored as 1.
      typename E::Value v{};
      E::Read(r, v);
      Element stored{};
      E::Store(stored, v);
      scratch.Add(stored);
    }
  }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext& c, const Storage& s) {
    w.BeginArray();
    // A list never created is saved as an empty array, so a save does not tell it from a created
    // empty one.
    if (s.IsCreated())
      for (const Element& e : s) E::WriteSave(w, c, e);
    w.EndArray();
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext& c, Storage& s) {
    // Creates nothing, unlike Read: the caller has to create the list beforehand. It is filled in
    // place, so its old elements are gone even if a later one fails to load.
    s.EnsureCreated();
    r.BeginArray();
    s.Clear();
    while (r.HasMoreElements()) {
      Element e{};
      E::ReadSave(r, c, e);
      s.Add(e);
    }
    r.EndArray();
  }
};

// NativeDictionary fields: int32 count, then key and value per entry in slot
// order; a JSON array of {"k", "v"} in saves. A repeated key keeps its first value.
template <class KC, class VC, class H>
struct DictCodec
    : detail::ContainerCodec<native::NativeDictionary<typename KC::Storage, typename VC::Storage, H>> {
  using Key = typename KC::Storage;
  using Value = typename VC::Storage;
  using Storage = native::NativeDictionary<Key, Value, H>;
  using Base = detail::ContainerCodec<Storage>;

  static bool Changed(const Storage& stored, const Storage& value) {
    if (!stored.IsCreated()) return true;
    // A source never created reports a change, and a Store that follows then throws on it instead
    // of the assignment being skipped in silence.
    if (!value.IsCreated()) return true;
    // The same slots mean the same table, so there is nothing to compare.
    if (stored.Table().SlotsBegin() == value.Table().SlotsBegin()) return false;
    // With equal counts and unique keys, looking up one side's entries in the other is enough. For
    // {1:a, 2:b} against {1:a, 3:c} the key 3 is not found, so it is a change. Slot order plays no
    // part.
    if (stored.Count() != value.Count()) return true;
    for (const auto& e : value) {
      const Value* mine = stored.Find(e.key);
      if (!mine || !SameValue(*mine, e.value)) return true;
    }
    return false;
  }
  static void Store(Storage& stored, const Storage& value) {
    stored.TryCreate(native::AllocatorKind::Default, 3);
    value.EnsureCreated();
    stored.Assign(value);
  }
  static bool Acceptable(const Storage& value) {
    for (const auto& e : value)
      if (!VC::Acceptable(e.value)) return false;
    return true;
  }
  // A missing key is an error here; TryGetValue is the form that reports it as false.
  static Value Get(const Storage& s, const Key& k) {
    const Value* v = s.Find(k);
    if (!v) throw InvalidOperationException("Key not found");
    return *v;
  }
  // The result tells whether the dictionary changed: false for a key that already holds an equal
  // value, true after an overwrite or a new entry. It lets a caller skip work for a write without
  // effect.
  static bool Set(Storage& s, const Key& k, const Value& v) {
    if (Value* mine = s.Find(k)) {
      if (SameValue(*mine, v)) return false;
      *mine = v;
      return true;
    }
    s.TryAdd(k, v);
    return true;
  }
  static bool ContainsKey(const Storage& s, const Key& k) { return s.ContainsKey(k); }
  static bool Contains(const Storage& s, const Key& k, const Value& v) {
    const Value* mine = s.Find(k);
    return mine && SameValue(*mine, v);
  }
  static bool TryGetValue(const Storage& s, const Key& k, Value& v) {
    if (s.TryGetValue(k, v)) return true;
    // Clears the output on a miss, so the caller does not go on with what the variable held
    // before.
    v = Value{};
    return false;
  }
  // Leaves the value of an existing key alone and returns false, where Set would overwrite it.
  static bool Add(Storage& s, const Key& k, const Value& v) { return s.TryAdd(k, v); }
  static bool Remove(Storage& s, const Key& k) { return s.Remove(k); }

  static void Write(NetDataWriter& w, const Storage& s) {
    if (!Base::PutCount(w, s)) return;
    for (const auto& e : s) {
      KC::Write(w, e.key);
      VC::Write(w, e.value);
    }
  }
  static void Read(NetDataReader& r, Storage& scratch) {
    scratch.TryCreate(native::AllocatorKind::Default, 3);
    scratch.Clear();
    // An entry takes at least its key plus its value. For PlayerIdCodec and FloatCodec that is 1 +
    // 4 = 5 bytes, so 23 bytes left allow a count of at most 4.
    const std::int32_t count = detail::ReadCount(r, KC::kMinWireSize + VC::kMinWireSize);
    for (std::int32_t i = 0; i < count; ++i) {
      typename KC::Value kv{};
      typename VC::Value vv{};
      // Key before value, as Write sends them.
      KC::Read(r, kv);
      VC::Read(r, vv);
      Key k{};
      Value v{};
      KC::Store(k, kv);
      VC::Store(v, vv);
      // A repeated key has its value read all the same, which keeps the reader at the right place,
      // and is then dropped: 5 to 1 followed by 5 to 2 leaves 5 to 1. The result can thus hold
      // fewer entries than the count announced.
      scratch.TryAdd(k, v);
    }
  }
  static void WriteSave(ISaveWriter& w, ISaveWriteContext& c, const Storage& s) {
    w.BeginArray();
    if (s.IsCreated()) {
      for (const auto& e : s) {
        w.BeginObject();
        // An object per entry instead of one JSON object for the dictionary, because JSON names
        // must be strings and a key here may be a number or an object itself.
        w.Name("k"), KC::WriteSave(w, c, e.key);
        w.Name("v"), VC::WriteSave(w, c, e.value);
        w.EndObject();
      }
    }
    w.EndArray();
  }
  static void ReadSave(ISaveReader& r, ISaveLoadContext& c, Storage& s) {
    // As with lists, the dictionary must exist beforehand and loses its old entries before the
    // first new one is read.
    s.EnsureCreated();
    r.BeginArray();
    s.Clear();
    while (r.HasMoreElements()) {
      Key k{};
      Value v{};
      r.BeginObject();
      r.Name("k"), KC::ReadSave(r, c, k);
      r.Name("v"), VC::ReadSave(r, c, v);
      r.EndObject();
      // The first of two equal keys wins here too, so loading a save and reading a message agree.
      s.TryAdd(k, v);
    }
    r.EndArray();
  }

 private:
  // Exact for floats, a NaN equal to a NaN; the value type's equality otherwise.
  static bool SameValue(const Value& a, const Value& b) { return native::detail::ElementEquals(a, b); }
};

}  // namespace codecs
}  // namespace halvern::api::multiplayer
