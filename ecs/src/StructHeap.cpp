#include "kelpie/ecs/StructHeap.hpp"

#include <string>

namespace kelpie::engine::ecs {

namespace detail {
void ThrowInvalidCast(const halvern::TypeDescriptor* from, const halvern::TypeDescriptor* to) {
  std::string a = from ? std::string(from->name) : std::string("null");
  std::string b = to ? std::string(to->name) : std::string("null");
  throw InvalidCastException("A value of type '" + a + "' is not of type '" + b + "'.");
}
}  // namespace detail

std::string StructHeap<>::ToString() const {
  const halvern::TypeDescriptor* type = StructType();
  std::string name = type ? std::string(type->name) : std::string("ModComponent");
  return "StructHeap<" + name + ">  Capacity: " + std::to_string(ComponentsLength());
}

void ExternallyManagedHeap::CopyComponentTo(int source_index, StructHeap<>& target, int target_index) {
  auto* other = dynamic_cast<ExternallyManagedHeap*>(&target);
  if (other == nullptr) detail::ThrowInvalidCast(target.StructType(), nullptr);
  callbacks_.copy_to(callbacks_.context, handle_, source_index, other->handle_, target_index);
}

}  // namespace kelpie::engine::ecs
