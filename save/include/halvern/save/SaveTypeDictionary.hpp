#pragma once
// The type table of one content document: archetype names and component save
// names share one list, a name's position is its index. The writer builds it
// name by name; the loader builds it from a read "types" array. One document,
// one thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvern::relay::server::save {

class SaveTypeDictionary {
 public:
  SaveTypeDictionary() = default;

  // The index of `name`, added at the end when it is new (ordinal, case-sensitive).
  std::int32_t AddName(std::string_view name);
  // A name that occurs twice is refused with InvalidOperationException.
  static SaveTypeDictionary FromNames(std::span<const std::string> names);

  // The name at `index`, or nullptr outside the table.
  const std::string* NameAt(std::int32_t index) const noexcept;
  std::span<const std::string> Names() const noexcept { return names_; }
  std::int32_t Count() const noexcept { return static_cast<std::int32_t>(names_.size()); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> indices_;
};

}  // namespace halvern::relay::server::save
