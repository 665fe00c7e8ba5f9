// Writes and reads the full and delta forms of the two largest generated
// components, the 22-field appearance (six dictionaries) and the 35-field
// enchanted item form (64-bit masks, an effect list), and prints nanoseconds
// per operation and the allocations made in steady state, side by side.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "halvern/game/GameComponents.hpp"

#include "AllocationCounter.hpp"

using namespace halvern;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;
using native::NativeString256;

namespace {
constexpr int kIterations = 1'000'000;

AppearanceComponent MakeAppearance() {
  AppearanceComponent a;
  a.Init(native::AllocatorKind::Default);
  a.SetSex(CharacterSex::Female);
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
  a.SetCustomisationEyeMaterialIndexDirty();  // every field dirty: the delta carries all 22
  a.SetCustomisationEyebrowsIndexDirty();
  a.SetCustomisationMustacheIndexDirty();
  a.SetCustomisationBeardIndexDirty();
  return a;
}
AppearanceComponent MakeAppearanceChanged() {
  AppearanceComponent a = MakeAppearance();
  a.SetFaceMorph(NativeString256("param0", false), 0.9f);
  a.SetHairPath(NativeString256("hair/long", false));
  return a;
}
AppearanceComponent MakeAppearanceTarget() {
  AppearanceComponent a;
  a.Init(native::AllocatorKind::Default);
  return a;
}

EnchantedItemFormComponent MakeEnchanted() {
  EnchantedItemFormComponent e(native::AllocatorKind::Default);
  e.SetItemFormType(3);
  e.SetName(NativeString256("Blade of the Ember Wake", false));
  e.SetMaxCharge(800);
  e.SetValue(1450);
  e.SetWeight(12.5f);
  e.SetScriptFormId(0x0001A2B3);
  e.SetHealth(900);
  e.SetAttackDamage(14);
  e.SetArmorRating(0);
  e.SetWeaponType(2);
  e.SetWeaponSpeed(1.1f);
  e.SetWeaponReach(1.3f);
  e.SetWeaponFlags(5);
  e.SetModelPath(NativeString256("weapons/steel/longsword.nif", false));
  e.SetModelBound(35.f);
  e.SetIconPath(NativeString256("weapons/steel/longsword.dds", false));
  e.SetBipedSlots(0x0010);
  e.SetBipedFlags(1);
  e.SetMaleBipedModelPath(NativeString256("weapons/steel/longsword_m.nif", false));
  e.SetMaleBipedModelBound(35.f);
  e.SetFemaleBipedModelPath(NativeString256("weapons/steel/longsword_f.nif", false));
  e.SetFemaleBipedModelBound(35.f);
  e.SetMaleGroundModelPath(NativeString256("weapons/steel/longsword_gnd.nif", false));
  e.SetMaleGroundModelBound(30.f);
  e.SetFemaleGroundModelPath(NativeString256("weapons/steel/longsword_gnd.nif", false));
  e.SetFemaleGroundModelBound(30.f);
  e.SetMaleIconPath(NativeString256("weapons/steel/longsword_m.dds", false));
  e.SetFemaleIconPath(NativeString256("weapons/steel/longsword_f.dds", false));
  e.SetBlueprintClassPath(NativeString256("/Game/Items/Weapons/BP_Longsword.BP_Longsword_C", false));
  e.SetBodyPartActorClassPath(NativeString256("/Game/Items/BP_BodyPart.BP_BodyPart_C", false));
  e.SetEnchantmentType(EnchantmentType{2});
  e.SetEnchantmentCharge(800);
  e.SetEnchantmentCost(40);
  e.SetEnchantmentFlags(1);
  for (std::uint32_t i = 0; i < 4; ++i)
    e.AddEffects(MagicEffectEntry{0x100 + i, 10 + i, 0, 5, MagicEffectRange::Touch, i});
  e.SetArmorRatingDirty();  // the one field left at 0: now all 35 are dirty
  return e;
}
EnchantedItemFormComponent MakeEnchantedChanged() {
  EnchantedItemFormComponent e = MakeEnchanted();
  e.SetWeight(13.5f);
  e.SetEffects(1, MagicEffectEntry{0x200, 99, 0, 5, MagicEffectRange::Target, 7});
  return e;
}

template <class F>
double NsPerOp(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kIterations; ++i) f(i);
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / kIterations;
}

struct Row {
  double ns;
  std::size_t allocations;
};
template <class F>
Row Measure(F&& f) {
  const std::size_t before = halvern::bench::AllocationCount();
  const double ns = NsPerOp(f);
  return {ns, halvern::bench::AllocationCount() - before};
}

std::size_t total_allocations = 0;
void Print(const char* component, const char* what, Row row) {
  std::printf("%-18s %-26s %8.1f ns/op  allocations %zu\n", component, what, row.ns, row.allocations);
  total_allocations += row.allocations;
}

// Write, read of unchanged content, and reads whose content alternates (so
// that every read also stores), for one form given by its writer and reader.
template <class C, class Write, class Read>
void MeasureForm(const char* component, const char* form, C& source, C& changed, C& target, Write write,
                 Read read) {
  transport::NetDataWriter a(true, 8192), b(true, 8192);
  (source.*write)(a);
  (changed.*write)(b);
  std::printf("%-18s %-5s %d bytes\n", component, form, a.Length());
  Print(component, (std::string(form) + " write").c_str(), Measure([&](int) {
          a.Reset();
          (source.*write)(a);
        }));
  transport::NetDataReader ra(a), rb(b);
  (target.*read)(rb);  // the first reads create the scratch containers and the target's room
  rb.SetPosition(0);
  (target.*read)(ra);
  Print(component, (std::string(form) + " read (unchanged)").c_str(), Measure([&](int) {
          ra.SetPosition(0);
          (target.*read)(ra);
        }));
  Print(component, (std::string(form) + " read (alternating)").c_str(), Measure([&](int i) {
          transport::NetDataReader& r = (i & 1) ? rb : ra;
          r.SetPosition(0);
          (target.*read)(r);
        }));
}

template <class C>
void MeasureComponent(const char* name, C source, C changed, C target) {
  std::printf("%-18s delta mask 0x%llX\n", name, static_cast<unsigned long long>(source.DirtyMask()));
  MeasureForm(name, "delta", source, changed, target, &C::WriteDelta, &C::ReadDelta);
  MeasureForm(name, "full", source, changed, target, &C::Serialize, &C::Deserialize);
  source.Dispose();
  changed.Dispose();
  target.Dispose();
}
}  // namespace

int main() {
  MeasureComponent("Appearance", MakeAppearance(), MakeAppearanceChanged(), MakeAppearanceTarget());
  MeasureComponent("EnchantedItemForm", MakeEnchanted(), MakeEnchantedChanged(),
                   EnchantedItemFormComponent(native::AllocatorKind::Default));
  return total_allocations == 0 ? 0 : 1;
}
