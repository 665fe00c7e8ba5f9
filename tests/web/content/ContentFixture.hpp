#pragma once
// A program folder for the client content tests: a mod loader and three
// mods. "alpha" needs "beta" at 1.9.0 or later and beta is 1.10.0 (1.10.0
// is after 1.9.0 by number, before it by text); "gamma" is server-only and
// alpha also needs it, so the client's copy of alpha's manifest drops it.
// Folder order (alpha, beta, gamma) is not load order (beta, alpha, gamma).
// Dot-prefixed files and folders lie beside alpha's content.
#include <filesystem>
#include <fstream>
#include <string>

namespace halvern::relay::web::testing {

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void WriteContentFixture(const std::filesystem::path& root) {
  WriteFile(root / "modloader" / "@GAME" / "loader.dll", "loader bytes");
  WriteFile(root / "modloader" / "docs" / "readme.txt", "not installed");
  WriteFile(root / "mods" / "alpha" / "manifest.json",
            R"({"UniqueId":"alpha","Name":"Alpha","Version":"2.0.0","Author":"A",
                "Dependencies":[{"UniqueId":"beta","MinimumVersion":"1.9.0"},
                                {"UniqueId":"gamma","MinimumVersion":"1.0"}]})");
  WriteFile(root / "mods" / "alpha" / "client" / "data.esp", std::string(4096, 'd'));
  WriteFile(root / "mods" / "alpha" / "client" / "music.ogg", std::string(2048, 'o'));
  WriteFile(root / "mods" / "alpha" / "client" / ".secret", "hidden");
  WriteFile(root / "mods" / "alpha" / "readme.txt", "read me");
  WriteFile(root / "mods" / "alpha" / ".env", "TOKEN=secret");
  WriteFile(root / "mods" / "alpha" / ".git" / "config", "[core]");
  WriteFile(root / "mods" / "alpha" / "server" / "alpha.dll", "server side");
  WriteFile(root / "mods" / "beta" / "manifest.json",
            R"({"UniqueId":"beta","Name":"Beta","Version":"1.10.0","Dependencies":[]})");
  WriteFile(root / "mods" / "beta" / "client" / "textures" / "a.dds", "texture");
  WriteFile(root / "mods" / "gamma" / "manifest.json",
            R"({"UniqueId":"gamma","Name":"Gamma","Version":"1.0.0","Dependencies":[]})");
  WriteFile(root / "mods" / "gamma" / "server" / "gamma.dll", "server only");
}

}  // namespace halvern::relay::web::testing
