// Feeds arbitrary bytes to the .sav reader, as an uploaded or hand-copied
// file would reach it: every input either reads or is refused with an
// invalid-data error that says why; nothing else may escape.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "halvern/native/Errors.hpp"
#include "halvern/save/SaveArchive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvern::relay::server::save;
  try {
    auto entries = SaveArchive::Read(std::span<const std::uint8_t>(data, size));
    volatile std::size_t total = entries.Metadata.size() + entries.Content.size();
    (void)total;
  } catch (const halvern::InvalidDataException& e) {
    if (std::strlen(e.what()) == 0) std::abort();
  }
  return 0;
}
