#pragma once
// A 16-byte GUID in the byte order of the wire and save forms: the first
// three fields little-endian (4, 2 and 2 bytes), then 8 bytes as they are.
// Text forms print each field as a big-endian number: "N" is 32 lower-case
// hex digits, "D" is 8-4-4-4-12 with hyphens.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvern::native {

class Guid {
 public:
  constexpr Guid() noexcept = default;
  explicit Guid(std::span<const std::uint8_t, 16> bytes) noexcept;

  // A random version-4 GUID from OpenSSL's secure generator.
  static Guid NewGuid();
  // Fills `out` with new random (version 4) GUIDs from one call to the
  // secure generator: many ids cost one draw instead of one each.
  static void NewGuids(std::span<Guid> out);
  static constexpr Guid Empty() noexcept { return Guid(); }

  // Format 'N', 'D', 'B' ({D}) or 'P' ((D)); lower-case digits.
  std::string ToString(char format = 'D') const;
  // The same text written at `out` (room for kMaxTextSize bytes); returns its end.
  static constexpr std::size_t kMaxTextSize = 38;
  char* WriteText(char* out, char format = 'D') const noexcept;
  // Accepts the N, D, B and P forms (either case) after trimming white space.
  static std::optional<Guid> TryParse(std::string_view text);
  // Exactly the given form (either case of digits).
  static std::optional<Guid> TryParseExact(std::string_view text, char format);

  const std::array<std::uint8_t, 16>& Bytes() const noexcept { return bytes_; }
  bool IsEmpty() const noexcept { return *this == Guid(); }

  friend bool operator==(const Guid&, const Guid&) noexcept = default;
  // XOR of the four little-endian 32-bit words.
  std::int32_t GetHashCode() const noexcept;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace halvern::native

template <>
struct std::hash<halvern::native::Guid> {
  std::size_t operator()(const halvern::native::Guid& g) const noexcept {
    return static_cast<std::uint32_t>(g.GetHashCode());
  }
};
