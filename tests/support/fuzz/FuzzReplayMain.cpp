// The fuzzers' driver where libFuzzer is not available: replays the corpus
// folders given on the command line, then "-runs=N" seeded random mutations
// of them, through the harness's LLVMFuzzerTestOneInput.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t> > corpus;
  long mutations = 20000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-runs=", 0) == 0) {
      mutations = std::stol(arg.substr(6));
      continue;
    }
    if (arg.rfind("-", 0) == 0) continue;  // libFuzzer options mean nothing here
    for (const auto& entry : std::filesystem::directory_iterator(arg)) {
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  for (auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (long i = 0; i < mutations; ++i) {
    std::vector<std::uint8_t> input = corpus[next() % corpus.size()];
    int edits = 1 + static_cast<int>(next() % 8);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = input.empty() ? 0 : next() % input.size();
      switch (next() % 4) {
        case 0:
          if (!input.empty()) input[at] = static_cast<std::uint8_t>(next());
          break;
        case 1:
          input.insert(input.begin() + static_cast<long>(at), static_cast<std::uint8_t>(next()));
          break;
        case 2:
          if (!input.empty()) input.erase(input.begin() + static_cast<long>(at));
          break;
        default:
          input.resize(at);
          break;
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::cout << "replayed " << corpus.size() << " inputs and " << mutations << " mutations\n";
  return 0;
}
