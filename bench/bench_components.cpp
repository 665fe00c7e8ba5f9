// Writes and reads the delta form of the 22-field appearance component and
// prints nanoseconds per operation and the allocations made in steady state.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "halvern/game/GameComponents.hpp"

#include "AllocationCounter.hpp"

using namespace halvern;
using namespace halvern::relay::common::vantor::ecs::components;
using native::NativeString256;

namespace {
constexpr int kIterations = 1'000'000;

AppearanceComponent MakeSource() {
  AppearanceComponent a;
  a.Init(native::AllocatorKind::Default);
  a.SetSex(relay::common::vantor::CharacterSex::Female);
  const char* paths[] = {"race/imperial", "eyes/blue",  "morphs/base",   "face/mesh", "skin/params",
                         "hair/short",    "brows/thin", "mustache/none", "beard/none"};
  a.SetRacePath(NativeString256(paths[0], false));
  a.SetEyeMaterialPath(NativeString256(paths[1], false));
  a.SetFaceMorphsSourcePath(NativeString256(paths[2], false));
  a.SetFaceBaseMeshPath(NativeString256(paths[3], false));
  a.SetSkinParameterDefinitionsPath(NativeString256(paths[4], false));
  a.SetHairPath(NativeString256(paths[5], false));
  a.SetEyebrowsPath(NativeString256(paths[6], false));
  a.SetMustachePath(NativeString256(paths[7], false));
  a.SetBeardPath(NativeString256(paths[8], false));
  a.SetSenescenceLevel(3);
  a.SetCustomisationHairIndex(7);
  for (int i = 0; i < 4; ++i) {
    const NativeString256 key("param" + std::to_string(i), false);
    a.SetFaceMorph(key, 0.1f * static_cast<float>(i + 1));
    a.SetSkinParam(key, 0.2f * static_cast<float>(i + 1));
    a.SetSkinColor(key, numerics::Vector4{0.1f, 0.2f, 0.3f, 1.f});
    a.SetBoneScaling(key, 1.f);
    a.SetFaceMatOverride(key, NativeString256("mat/override", false));
  }
  a.SetHairColor(0, numerics::Vector4{0.5f, 0.4f, 0.3f, 1.f});
  return a;
}

template <class F>
double NsPerOp(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kIterations; ++i) f(i);
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / kIterations;
}
}  // namespace

int main() {
  AppearanceComponent source = MakeSource();
  // Every field dirty: the delta carries all 22.
  source.SetCustomisationEyeMaterialIndexDirty();
  source.SetCustomisationEyebrowsIndexDirty();
  source.SetCustomisationMustacheIndexDirty();
  source.SetCustomisationBeardIndexDirty();
  std::printf("delta mask 0x%X\n", source.DirtyMask());

  transport::NetDataWriter writer(true, 4096);
  source.WriteDelta(writer);
  std::printf("delta size %d bytes\n", writer.Length());

  std::size_t before = halvern::bench::AllocationCount();
  const double write_ns = NsPerOp([&](int) {
    writer.Reset();
    source.WriteDelta(writer);
  });
  const std::size_t write_allocs = halvern::bench::AllocationCount() - before;

  AppearanceComponent target;
  target.Init(native::AllocatorKind::Default);
  transport::NetDataReader reader(writer);
  target.ReadDelta(reader);  // first read creates the scratch containers
  before = halvern::bench::AllocationCount();
  const double read_ns = NsPerOp([&](int) {
    reader.SetPosition(0);
    target.ReadDelta(reader);
  });
  const std::size_t read_allocs = halvern::bench::AllocationCount() - before;

  // Reads whose content alternates, so that every read also stores.
  transport::NetDataWriter other(true, 4096);
  AppearanceComponent changed = MakeSource();
  changed.SetFaceMorph(NativeString256("param0", false), 0.9f);
  changed.SetHairPath(NativeString256("hair/long", false));
  changed.SetCustomisationEyeMaterialIndexDirty();
  changed.SetCustomisationEyebrowsIndexDirty();
  changed.SetCustomisationMustacheIndexDirty();
  changed.SetCustomisationBeardIndexDirty();
  changed.WriteDelta(other);
  transport::NetDataReader reader_b(other);
  target.ReadDelta(reader_b);
  before = halvern::bench::AllocationCount();
  const double alternating_ns = NsPerOp([&](int i) {
    transport::NetDataReader& r = (i & 1) ? reader_b : reader;
    r.SetPosition(0);
    target.ReadDelta(r);
  });
  const std::size_t alternating_allocs = halvern::bench::AllocationCount() - before;

  std::printf("WriteDelta              %8.1f ns/op  allocations %zu\n", write_ns, write_allocs);
  std::printf("ReadDelta (unchanged)   %8.1f ns/op  allocations %zu\n", read_ns, read_allocs);
  std::printf("ReadDelta (alternating) %8.1f ns/op  allocations %zu\n", alternating_ns, alternating_allocs);
  source.Dispose();
  target.Dispose();
  changed.Dispose();
  return (write_allocs | read_allocs | alternating_allocs) == 0 ? 0 : 1;
}
