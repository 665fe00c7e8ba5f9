#pragma once
// Per-entity state of a game rule system, keyed by the store's entity id:
// a vector kept sorted by id, so look-ups are binary searches and, once its
// capacity has grown to the busiest pass, nothing allocates. Each row keeps
// the number of the pass that last visited its entity; ForgetUnseen drops
// the rows the current pass did not visit. Loop thread; not shared.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace halvern::relay::server::vantor {

template <class V>
class EntityIdTable {
 public:
  V* Find(std::int32_t id) {
    auto it = Lower(id);
    return it != rows_.end() && it->id == id ? &it->value : nullptr;
  }
  bool Contains(std::int32_t id) const { return const_cast<EntityIdTable*>(this)->Find(id) != nullptr; }
  // Inserts or replaces the value; the row counts as seen by `pass`.
  void Set(std::int32_t id, const V& value, std::uint64_t pass) {
    auto it = Lower(id);
    if (it != rows_.end() && it->id == id) {
      it->value = value;
      it->pass = pass;
      return;
    }
    rows_.insert(it, Row{id, pass, value});
  }
  bool Erase(std::int32_t id) {
    auto it = Lower(id);
    if (it == rows_.end() || it->id != id) return false;
    rows_.erase(it);
    return true;
  }
  void Touch(std::int32_t id, std::uint64_t pass) {
    auto it = Lower(id);
    if (it != rows_.end() && it->id == id) it->pass = pass;
  }
  void ForgetUnseen(std::uint64_t pass) {
    std::erase_if(rows_, [pass](const Row& row) { return row.pass != pass; });
  }
  std::size_t Size() const noexcept { return rows_.size(); }

 private:
  struct Row {
    std::int32_t id;
    std::uint64_t pass;
    V value;
  };
  typename std::vector<Row>::iterator Lower(std::int32_t id) {
    return std::lower_bound(rows_.begin(), rows_.end(), id,
                            [](const Row& r, std::int32_t k) { return r.id < k; });
  }
  std::vector<Row> rows_;
};

}  // namespace halvern::relay::server::vantor
