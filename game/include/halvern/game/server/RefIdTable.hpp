#pragma once
// A map from game reference ids to a value, rebuilt in a pass: Clear, Add in
// walk order, Seal, then Find gives the value of the entity added last with
// that id (a later entity replaces an earlier one). A vector sorted once per
// rebuild, so a rebuild allocates nothing once its capacity has grown.
// Loop thread; not shared.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace halvern::relay::server::vantor {

template <class V>
class RefIdTable {
 public:
  void Clear() noexcept { rows_.clear(); }
  void Add(std::uint32_t ref, const V& value) {
    rows_.push_back(Row{ref, static_cast<std::uint32_t>(rows_.size()), value});
  }
  // By id, then by order of adding, so among equal ids the later one is last
  // (std::sort: a stable sort would take a buffer each time).
  void Seal() {
    std::sort(rows_.begin(), rows_.end(),
              [](const Row& a, const Row& b) { return a.ref != b.ref ? a.ref < b.ref : a.order < b.order; });
  }
  const V* Find(std::uint32_t ref) const {
    auto it = std::upper_bound(rows_.begin(), rows_.end(), ref,
                               [](std::uint32_t k, const Row& r) { return k < r.ref; });
    if (it == rows_.begin()) return nullptr;
    --it;
    return it->ref == ref ? &it->value : nullptr;
  }
  std::size_t Size() const noexcept { return rows_.size(); }

 private:
  struct Row {
    std::uint32_t ref;
    std::uint32_t order;
    V value;
  };
  std::vector<Row> rows_;
};

}  // namespace halvern::relay::server::vantor
