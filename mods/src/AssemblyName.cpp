#include "halvern/mods/AssemblyName.hpp"

#include <openssl/evp.h>

#include <charconv>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

AssemblyVersion ParseVersion(std::string_view text, std::string_view full_name) {
  std::uint16_t parts[4] = {};
  int count = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (count == 4 || part.empty() || ec != std::errc{} || end != part.data() + part.size() || value > 65535)
      throw ArgumentException("Invalid version in assembly name '" + std::string(full_name) + "'.",
                              "assemblyName");
    parts[count++] = static_cast<std::uint16_t>(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count < 2)
    throw ArgumentException("Invalid version in assembly name '" + std::string(full_name) + "'.",
                            "assemblyName");
  return {parts[0], parts[1], parts[2], parts[3]};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string AssemblyName::FullName() const {
  std::string out = Name;
  out += ", Version=" + std::to_string(Version.Major) + "." + std::to_string(Version.Minor) + "." +
         std::to_string(Version.Build) + "." + std::to_string(Version.Revision);
  out += ", Culture=";
  out += Culture.empty() ? "neutral" : Culture;
  out += ", PublicKeyToken=";
  if (PublicKeyToken.empty()) {
    out += "null";
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : PublicKeyToken) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

AssemblyName AssemblyName::Parse(std::string_view full_name) {
  AssemblyName result;
  std::string_view rest = full_name;
  const auto comma = rest.find(',');
  result.Name = std::string(Trim(rest.substr(0, comma)));
  if (result.Name.empty()) throw ArgumentException("The assembly name is empty.", "assemblyName");
  rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  while (!rest.empty()) {
    const auto next = rest.find(',');
    const auto part = Trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos)
      throw ArgumentException("Malformed part '" + std::string(part) + "' in assembly name.", "assemblyName");
    const auto key = Trim(part.substr(0, eq));
    const auto value = Trim(part.substr(eq + 1));
    if (IEquals(key, "Version")) {
      result.Version = ParseVersion(value, full_name);
    } else if (IEquals(key, "Culture")) {
      result.Culture = IEquals(value, "neutral") ? std::string{} : std::string(value);
    } else if (IEquals(key, "PublicKeyToken")) {
      result.PublicKeyToken.clear();
      if (!IEquals(value, "null")) {
        if (value.size() != 16)
          throw ArgumentException("Invalid public key token in assembly name.", "assemblyName");
        for (std::size_t i = 0; i < 16; i += 2) {
          const int hi = HexDigit(value[i]), lo = HexDigit(value[i + 1]);
          if (hi < 0 || lo < 0)
            throw ArgumentException("Invalid public key token in assembly name.", "assemblyName");
          result.PublicKeyToken.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
      }
    }
    // Other parts (processor architecture, retargetable) do not change the identity used here.
  }
  return result;
}

std::vector<std::uint8_t> PublicKeyTokenOf(std::span<const std::uint8_t> public_key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(public_key.data(), public_key.size(), digest, &length, EVP_sha1(), nullptr) != 1 ||
      length < 8)
    throw InvalidOperationException("SHA-1 of a public key failed.");
  std::vector<std::uint8_t> token(8);
  for (int i = 0; i < 8; ++i) token[i] = digest[length - 1 - i];
  return token;
}

}  // namespace halvern::relay::server::mods
