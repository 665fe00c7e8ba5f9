#pragma once
// A creation batch's holders of component values: one per struct index, made
// by the type's schema record (a mod component holds zeroed bytes). Plain
// values are byte-copied into new rows (and from one holder to another);
// others go through their heap. Used only by the batch that owns them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "halvern/native/TypeDescriptor.hpp"
#include "kelpie/ecs/Memory.hpp"
#include "kelpie/ecs/Schema.hpp"

namespace kelpie::engine::ecs {

// A batch's holder of one component value.
template <>
class BatchComponent<> {
 public:
  virtual ~BatchComponent() = default;
  const halvern::TypeDescriptor* Type() const noexcept { return type_; }
  // The held value's bytes (for plain types the batch copies them directly).
  const void* RawValue() const noexcept { return raw_value_; }
  // An empty holder of the same kind (a mod holder keeps its stride).
  virtual std::unique_ptr<BatchComponent<>> MakeEmpty() const = 0;
  // Takes a copy of the value of `other`, a holder of the same kind: plain
  // values as bytes, others by their own assignment.
  void CopyValueFrom(const BatchComponent<>& other) {
    if (plain_size_ != 0 && plain_size_ == other.plain_size_)
      std::memcpy(const_cast<void*>(raw_value_), other.raw_value_, plain_size_);
    else
      AssignFrom(other);
  }

 protected:
  BatchComponent(const halvern::TypeDescriptor* type, const void* raw_value, std::uint32_t plain_size)
      : type_(type), raw_value_(raw_value), plain_size_(plain_size) {}
  virtual void AssignFrom(const BatchComponent<>& other) = 0;
  const halvern::TypeDescriptor* type_;
  const void* raw_value_;
  std::uint32_t plain_size_;  // bytes of a value copied as bytes, else 0
};

template <class T>
class BatchComponent<T> final : public BatchComponent<> {
 public:
  BatchComponent()
      : BatchComponent<>(&halvern::DescriptorOf<T>(), &value,
                         detail::kPlain<T> ? static_cast<std::uint32_t>(sizeof(T)) : 0) {}
  BatchComponent(const BatchComponent&) = delete;
  BatchComponent& operator=(const BatchComponent&) = delete;
  std::unique_ptr<BatchComponent<>> MakeEmpty() const override {
    return std::make_unique<BatchComponent<T>>();
  }
  T value{};

 private:
  void AssignFrom(const BatchComponent<>& other) override {
    value = static_cast<const BatchComponent<T>&>(other).value;
  }
};

// The holder of a mod component: `stride` zero bytes.
class ModBatchComponent final : public BatchComponent<> {
 public:
  explicit ModBatchComponent(std::uint32_t stride)
      : BatchComponent<>(nullptr, nullptr, stride), bytes(stride) {
    raw_value_ = bytes.data();
  }
  std::unique_ptr<BatchComponent<>> MakeEmpty() const override {
    return std::make_unique<ModBatchComponent>(static_cast<std::uint32_t>(bytes.size()));
  }
  std::vector<std::byte> bytes;

 private:
  void AssignFrom(const BatchComponent<>& other) override {
    const auto& from = static_cast<const ModBatchComponent&>(other).bytes;
    std::memcpy(bytes.data(), from.data(), std::min(bytes.size(), from.size()));
  }
};

using BatchEntries = std::span<const std::unique_ptr<BatchComponent<>>>;

}  // namespace kelpie::engine::ecs
