#pragma once
// A creation batch's holders of component values: one per struct index, made
// by the type's schema record (a mod component holds zeroed bytes). Plain
// values are byte-copied into new rows; others go through their heap. Used
// only by the batch that owns them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "halvern/native/TypeDescriptor.hpp"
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

 protected:
  BatchComponent(const halvern::TypeDescriptor* type, const void* raw_value)
      : type_(type), raw_value_(raw_value) {}
  const halvern::TypeDescriptor* type_;
  const void* raw_value_;
};

template <class T>
class BatchComponent<T> final : public BatchComponent<> {
 public:
  BatchComponent() : BatchComponent<>(&halvern::DescriptorOf<T>(), &value) {}
  BatchComponent(const BatchComponent&) = delete;
  BatchComponent& operator=(const BatchComponent&) = delete;
  T value{};
};

// The holder of a mod component: `stride` zero bytes.
class ModBatchComponent final : public BatchComponent<> {
 public:
  explicit ModBatchComponent(std::uint32_t stride) : BatchComponent<>(nullptr, nullptr), bytes(stride) {
    raw_value_ = bytes.data();
  }
  std::vector<std::byte> bytes;
};

using BatchEntries = std::span<const std::unique_ptr<BatchComponent<>>>;

}  // namespace kelpie::engine::ecs
