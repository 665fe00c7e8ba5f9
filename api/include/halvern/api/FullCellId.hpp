#pragma once
// An area and a cell of it, compared by value; both empty stands for no cell.
#include <string>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/logging/Log.hpp"

namespace halvern::api {

class FullCellId {
 public:
  FullCellId() noexcept = default;
  FullCellId(const AreaId& area, const CellId& cell) noexcept : area_(area), cell_(cell) {}

  const AreaId& Area() const noexcept { return area_; }
  const CellId& Cell() const noexcept { return cell_; }
  bool IsEmpty() const noexcept { return area_.IsEmpty() && cell_.IsEmpty(); }

  // "FullCellId[<area text>, <cell text>]".
  std::string ToString() const { return "FullCellId[" + area_.ToString() + ", " + cell_.ToString() + "]"; }

  friend logging::LogValue ToLogValue(const FullCellId& id) { return logging::LogScalar{id.ToString()}; }

  // area hash * 397 ^ cell hash (32-bit).
  std::int32_t GetHashCode() const noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(area_.GetHashCode()) * 397u ^
                                     static_cast<std::uint32_t>(cell_.GetHashCode()));
  }
  // The area's bytes and length, then the cell's: the stream tells the two
  // apart (std::hash, keyed per process).
  void HashInto(native::SipHasher& hasher) const noexcept {
    area_.HashInto(hasher);
    cell_.HashInto(hasher);
  }
  friend bool operator==(const FullCellId& a, const FullCellId& b) noexcept {
    return a.area_ == b.area_ && a.cell_ == b.cell_;
  }

 private:
  AreaId area_;
  CellId cell_;
};
static_assert(sizeof(FullCellId) == 512);

}  // namespace halvern::api

// Keyed per process (KeyedHash): a client's names cannot be chosen to collide.
template <>
struct std::hash<halvern::api::FullCellId> {
  std::size_t operator()(const halvern::api::FullCellId& id) const noexcept {
    return halvern::native::KeyedHash(id);
  }
};
