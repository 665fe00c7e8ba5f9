#pragma once
// Sections of bench_save. Each source in bench/save/ registers its sections
// with a static SaveBenchSection; bench_save.cpp's main runs them in order
// of `order`, then of registration.
#include <vector>

namespace halvern::bench::save {

struct SaveBenchSectionEntry {
  const char* name;
  int order;
  void (*run)();
};

std::vector<SaveBenchSectionEntry>& SaveBenchSections();

struct SaveBenchSection {
  SaveBenchSection(const char* name, int order, void (*run)()) {
    SaveBenchSections().push_back({name, order, run});
  }
};

}  // namespace halvern::bench::save
