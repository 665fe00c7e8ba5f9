#include "halvern/save/SaveTypeDictionary.hpp"

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::save {

std::int32_t SaveTypeDictionary::AddName(std::string_view name) {
  if (auto it = indices_.find(name); it != indices_.end()) return it->second;
  const auto index = static_cast<std::int32_t>(names_.size());
  names_.emplace_back(name);
  indices_.emplace(names_.back(), index);
  return index;
}

SaveTypeDictionary SaveTypeDictionary::FromNames(std::span<const std::string> names) {
  SaveTypeDictionary table;
  table.names_.reserve(names.size());
  for (const std::string& name : names) {
    if (table.indices_.contains(name))
      throw InvalidOperationException("Type dictionary contains the name '" + name + "' more than once.");
    table.AddName(name);
  }
  return table;
}

const std::string* SaveTypeDictionary::NameAt(std::int32_t index) const noexcept {
  if (index < 0 || index >= Count()) return nullptr;
  return &names_[static_cast<std::size_t>(index)];
}

}  // namespace halvern::relay::server::save
