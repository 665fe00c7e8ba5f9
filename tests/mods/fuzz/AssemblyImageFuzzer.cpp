// Any byte string either reads as an assembly or is refused with
// BadImageFormatException; a file that reads also gets a renamed copy that
// reads back under its new name. Anything else (another exception, a crash,
// a sanitizer report) is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "halvern/mods/AssemblyImage.hpp"
#include "halvern/mods/HostErrors.hpp"

using halvern::relay::server::mods::AssemblyImage;
using halvern::relay::server::mods::AssemblyName;
using halvern::relay::server::mods::BadImageFormatException;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  try {
    const auto image = AssemblyImage::Read(std::move(bytes));
    for (const auto& type : image.Types())
      for (const auto& method : type.Methods) (void)method.IsStatic();
    AssemblyName renamed;
    renamed.Name = image.Name().Name + "__fuzz0000.abc";
    renamed.Version = image.Name().Version;
    const auto copy = image.WriteRenamed(renamed, [](const AssemblyName& r) -> std::optional<AssemblyName> {
      auto to = r;
      to.Name += "__fuzz0000.abc";
      to.PublicKeyToken.clear();
      to.Culture.clear();
      return to;
    });
    AssemblyImage reread = [&] {
      try {
        return AssemblyImage::Read(copy);
      } catch (const BadImageFormatException& e) {
        std::fprintf(stderr, "copy refused: %s\n", e.what());
        std::abort();  // the writer made a copy its own reader refuses
      }
    }();
    if (reread.Name().FullName() != renamed.FullName() ||
        reread.References().size() != image.References().size())
      std::abort();
  } catch (const BadImageFormatException&) {
  }
  return 0;
}
