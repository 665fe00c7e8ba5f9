#pragma once
// The taken player ids (1 to 65,535; 0 is the server's) as a two-level
// bitmap, so the lowest free id at or above a candidate is found in a few
// word scans (at most 16 summary words and 2 id words), never by probing
// ids one by one. 8 KiB, fixed. Ids are never given back. Not locked: the
// peer manager's lock guards it.
#include <array>
#include <bit>
#include <cstdint>
#include <optional>

namespace halvern::relay::server {

class PlayerIdSpace {
 public:
  PlayerIdSpace() noexcept { Take(0); }

  bool IsTaken(std::uint16_t id) const noexcept { return (words_[id >> 6] >> (id & 63)) & 1u; }

  void Take(std::uint16_t id) noexcept {
    const std::size_t word = id >> 6;
    words_[word] |= std::uint64_t{1} << (id & 63);
    if (words_[word] == ~std::uint64_t{0}) full_[word >> 6] |= std::uint64_t{1} << (word & 63);
  }

  // The lowest free id at or above from; none when every one is taken.
  std::optional<std::uint16_t> LowestFreeFrom(std::uint16_t from) const noexcept {
    std::size_t word = from >> 6;
    const std::uint64_t free_here = ~words_[word] & (~std::uint64_t{0} << (from & 63));
    if (free_here != 0) return static_cast<std::uint16_t>((word << 6) | std::countr_zero(free_here));
    // The next word with a free id, through the summary of full words.
    ++word;
    for (std::size_t group = word >> 6; group < full_.size(); ++group) {
      std::uint64_t open = ~full_[group];
      if (group == word >> 6) open &= word & 63 ? ~std::uint64_t{0} << (word & 63) : ~std::uint64_t{0};
      if (open == 0) continue;
      const std::size_t w = (group << 6) | static_cast<std::size_t>(std::countr_zero(open));
      return static_cast<std::uint16_t>((w << 6) | std::countr_zero(~words_[w]));
    }
    return std::nullopt;
  }

 private:
  std::array<std::uint64_t, 1024> words_{};  // bit i of word w: id 64 w + i is taken
  std::array<std::uint64_t, 16> full_{};     // bit i of group g: word 64 g + i is full
};

}  // namespace halvern::relay::server
