/*
 * Checks how components get their network ids and delivery methods. The registry runs the given
 * registrations in list order inside its constructor, numbers components from 0 as they arrive,
 * and is sealed once construction ends. Compiled types and mod components share one id sequence
 * and one set of full names. Since registering is possible just during construction, the tests
 * pass their calls in as a function, and then look at the finished registry or replay it through a
 * callback.
 */
#include "halvern/replication/NetworkedComponentRegistry.hpp"

#include <gtest/gtest.h>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/DefaultNetworkedComponentRegistration.hpp"

#include <functional>
#include <string>
#include <vector>

namespace halvern::api::multiplayer {
namespace {

// The full name is the key that lookups by name and duplicate checks use; the short name appears
// in logs and in the Recorder's output.
struct PlainComponent {
  static constexpr std::string_view kTypeName = "PlainComponent";
  static constexpr std::string_view kFullTypeName = "Tests.PlainComponent";
  std::uint8_t value = 0;
};
struct OtherComponent {
  static constexpr std::string_view kTypeName = "OtherComponent";
  static constexpr std::string_view kFullTypeName = "Tests.OtherComponent";
  std::uint8_t value = 0;
};
struct InternedComponent {
  static constexpr std::string_view kTypeName = "InternedComponent";
  static constexpr std::string_view kFullTypeName = "Tests.InternedComponent";
  // The interned flag makes the registry refuse Unreliable for this type, while ReliableOrdered is
  // accepted.
  static constexpr std::uint32_t kTypeFlags = kTypeFlagNetworked | kTypeFlagInterned;
  std::uint8_t value = 0;
};

// A registration made of a function, for the tables below.
struct StepRegistration final : INetworkedComponentRegistration {
  std::function<void(NetworkedComponentRegistry&)> step;
  void Register(NetworkedComponentRegistry& registry) override { step(registry); }
};

// The registration can be a local, because its step runs within the registry's constructor and is
// finished before this function returns. The result is already sealed.
NetworkedComponentRegistry Build(std::function<void(NetworkedComponentRegistry&)> step) {
  StepRegistration registration;
  registration.step = std::move(step);
  INetworkedComponentRegistration* list[] = {&registration};
  return NetworkedComponentRegistry(list);
}

// Writes each replayed component as text, so a single comparison covers order, id and kind. A mod
// component also shows its Stride, as in mod:Mod.Health=2/12, which proves that its info was kept.
struct Recorder final : INetworkedComponentRegistryCallback {
  std::vector<std::string> seen;
  void AcceptComponent(const TypeDescriptor& type, NetworkedComponentId id, DeliveryMethod,
                       NetworkedComponentRegistry&) override {
    seen.push_back(std::string(type.name) + "=" + std::to_string(id.Value));
  }
  void AcceptModComponent(const std::string& name, const interop::ModComponentInfo& info,
                          NetworkedComponentId id, DeliveryMethod, NetworkedComponentRegistry&) override {
    seen.push_back("mod:" + name + "=" + std::to_string(id.Value) + "/" + std::to_string(info.Stride));
  }
};

TEST(NetworkedComponentRegistry, IdsFollowRegistrationOrderAcrossStepsAndModComponents) {
  interop::ModComponentInfo info{};
  info.Stride = 12;
  StepRegistration first, second;
  first.step = [](NetworkedComponentRegistry& r) {
    r.RegisterComponent<PlainComponent>(DeliveryMethod::ReliableOrdered);
    r.RegisterComponent<InternedComponent>(DeliveryMethod::ReliableOrdered);
  };
  second.step = [&](NetworkedComponentRegistry& r) {
    r.RegisterModComponent("Mod.Health", DeliveryMethod::Unreliable, info);
    r.RegisterComponent<OtherComponent>(DeliveryMethod::Unreliable);
  };
  INetworkedComponentRegistration* list[] = {&first, &second};
  // Has to exist before the registry, since the registration events are logged during
  // construction.
  logging::ScopedLogCapture capture;
  NetworkedComponentRegistry registry(list);
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, logging::LogLevel::Debug);
  EXPECT_EQ(
      records[0].message_template,
      "Registered networked component {Id}: {ComponentType} ({ComponentFullName}) delivery {DeliveryMethod}");
  // Index 2 is the mod component, which is logged at Information where compiled types are logged
  // at Debug.
  EXPECT_EQ(records[2].level, logging::LogLevel::Information);
  EXPECT_EQ(records[2].message_template,
            "Registered networked mod component {Id}: {ComponentFullName} delivery {DeliveryMethod}");

  EXPECT_EQ(registry.GetNetworkedComponentId<PlainComponent>(), NetworkedComponentId(0));
  EXPECT_EQ(registry.GetNetworkedComponentId<InternedComponent>(), NetworkedComponentId(1));
  EXPECT_EQ(registry.Find("Mod.Health")->Id, NetworkedComponentId(2));
  EXPECT_EQ(registry.GetNetworkedComponentId<OtherComponent>(), NetworkedComponentId(3));
  EXPECT_EQ(registry.GetNetworkedComponentDeliveryMethod<OtherComponent>(), DeliveryMethod::Unreliable);
  EXPECT_EQ(registry.Find("Mod.Health")->Delivery, DeliveryMethod::Unreliable);
  // Mod components have no compiled type.
  EXPECT_EQ(registry.TypeOf(NetworkedComponentId(2)), nullptr);
  // Id 3 still finds its type although id 2 has none, so the gap left by a mod component does not
  // shift later entries.
  EXPECT_EQ(registry.TypeOf(NetworkedComponentId(3)), &DescriptorOf<OtherComponent>());

  Recorder recorder;
  registry.Accept(recorder);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"PlainComponent=0", "InternedComponent=1",
                                                     "mod:Mod.Health=2/12", "OtherComponent=3"}));
  EXPECT_TRUE(registry.IsSealed());
}

// Asks the registry for the id of T, so the recorded numbers show which types were visited and in
// what order.
struct TypedRecorder {
  std::vector<int> ids;
  template <class T>
  void AcceptComponent(NetworkedComponentRegistry& registry) {
    ids.push_back(registry.GetNetworkedComponentId<T>().Value);
  }
};

TEST(NetworkedComponentRegistry, TypedReplayVisitsListedTypesInIdOrder) {
  auto registry = Build([](NetworkedComponentRegistry& r) {
    r.RegisterComponent<OtherComponent>(DeliveryMethod::ReliableOrdered);
    r.RegisterComponent<InternedComponent>(DeliveryMethod::ReliableOrdered);
    r.RegisterComponent<PlainComponent>(DeliveryMethod::ReliableOrdered);
  });
  TypedRecorder recorder;
  // The list's own order does not matter, and unlisted types are skipped.
  registry.AcceptTyped(TypeList<PlainComponent, OtherComponent>{}, recorder);
  // OtherComponent has id 0 and PlainComponent id 2, so the replay gives 0, 2 although the list
  // names PlainComponent first. InternedComponent, id 1, is not listed and leaves no entry.
  EXPECT_EQ(recorder.ids, (std::vector<int>{0, 2}));
}

struct Refusal {
  const char* name;
  std::function<void(NetworkedComponentRegistry&)> step;
  std::string message;  // the bare message
  // Empty where the error names no parameter, as with duplicate keys.
  std::string param;
};

TEST(NetworkedComponentRegistry, RefusalsChangeNothing) {
  const Refusal cases[] = {
      {"sequenced",
       [](NetworkedComponentRegistry& r) { r.RegisterComponent<OtherComponent>(DeliveryMethod::Sequenced); },
       "Tests.OtherComponent is registered with Sequenced. A networked component takes Unreliable, for a "
       "value that "
       "is sent again whenever it changes, or ReliableOrdered for anything else.",
       "deliveryMethod"},
      {"reliable sequenced",
       [](NetworkedComponentRegistry& r) {
         r.RegisterComponent<OtherComponent>(DeliveryMethod::ReliableSequenced);
       },
       "Tests.OtherComponent is registered with ReliableSequenced. A networked component takes Unreliable, "
       "for a "
       "value that is sent again whenever it changes, or ReliableOrdered for anything else.",
       "deliveryMethod"},
      {"interned unreliable",
       [](NetworkedComponentRegistry& r) {
         r.RegisterComponent<InternedComponent>(DeliveryMethod::Unreliable);
       },
       "Tests.InternedComponent is registered with Unreliable, but has a field marked [Interned], which "
       "needs "
       "ReliableOrdered.",
       "deliveryMethod"},
      {"mod reliable unordered",
       [](NetworkedComponentRegistry& r) {
         r.RegisterModComponent("Mod.Thing", DeliveryMethod::ReliableUnordered, {});
       },
       "Mod.Thing is registered with ReliableUnordered. A networked component takes Unreliable, for a value "
       "that is "
       "sent again whenever it changes, or ReliableOrdered for anything else.",
       "deliveryMethod"},
      {"duplicate type",
       [](NetworkedComponentRegistry& r) { r.RegisterComponent<PlainComponent>(DeliveryMethod::Unreliable); },
       "An item with the same key has already been added. Key: Tests.PlainComponent", ""},
      {"duplicate mod name",
       [](NetworkedComponentRegistry& r) {
         r.RegisterModComponent("Tests.PlainComponent", DeliveryMethod::ReliableOrdered, {});
       },
       "An item with the same key has already been added. Key: Tests.PlainComponent", ""},
      {"empty mod name",
       [](NetworkedComponentRegistry& r) { r.RegisterModComponent("", DeliveryMethod::ReliableOrdered, {}); },
       "A mod component must be registered under its full type name. It has no managed type, so the name is "
       "the "
       "only thing that identifies it.",
       "typeFullName"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused call has to happen inside construction; afterwards the seal would reject it with
    // a different error. PlainComponent goes in first so that the duplicate cases have something
    // to collide with, and OtherComponent afterwards shows that registration still works.
    auto registry = Build([&](NetworkedComponentRegistry& r) {
      r.RegisterComponent<PlainComponent>(DeliveryMethod::ReliableOrdered);
      try {
        c.step(r);
        // Records the failure without leaving the function, so the registration after the try
        // block still runs.
        ADD_FAILURE() << "no error";
      } catch (const ArgumentException& e) {
        EXPECT_EQ(e.BareMessage(), c.message);
        EXPECT_EQ(e.ParamName(), c.param);
      }
      // The counter did not move: the next type takes id 1.
      r.RegisterComponent<OtherComponent>(DeliveryMethod::ReliableOrdered);
    });
    // Counts PlainComponent and OtherComponent; the refused entry must not be among them.
    EXPECT_EQ(registry.Count(), 2);
    EXPECT_EQ(registry.GetNetworkedComponentId<PlainComponent>(), NetworkedComponentId(0));
    // The duplicate type case asks for Unreliable, so this also shows that a refused duplicate
    // does not overwrite the stored delivery method.
    EXPECT_EQ(registry.GetNetworkedComponentDeliveryMethod<PlainComponent>(),
              DeliveryMethod::ReliableOrdered);
    EXPECT_EQ(registry.GetNetworkedComponentId<OtherComponent>(), NetworkedComponentId(1));
  }
}

TEST(NetworkedComponentRegistry, InternedReliableOrderedAndPlainUnreliablePass) {
  auto registry = Build([](NetworkedComponentRegistry& r) {
    r.RegisterComponent<InternedComponent>(DeliveryMethod::ReliableOrdered);
    r.RegisterComponent<PlainComponent>(DeliveryMethod::Unreliable);
  });
  EXPECT_EQ(registry.Count(), 2);
}

TEST(NetworkedComponentRegistry, UnknownTypeLookupFailsWithoutDefault) {
  auto registry = Build([](NetworkedComponentRegistry&) {});
  // Lookups by type throw for an unknown component, while Find by name returns an empty optional.
  // Callers unsure whether a component exists need the second form.
  EXPECT_THROW(registry.GetNetworkedComponentId<PlainComponent>(), KeyNotFoundException);
  EXPECT_THROW(registry.GetNetworkedComponentDeliveryMethod<PlainComponent>(), KeyNotFoundException);
  EXPECT_FALSE(registry.Find("Tests.PlainComponent").has_value());
}

TEST(NetworkedComponentRegistry, RefusesRegistrationAfterSealAndPastTheLastId) {
  auto registry = Build([](NetworkedComponentRegistry& r) {
    // Fills ids 0 to 254, the full 255 entries, so that the next registration is the first one
    // over the limit.
    for (int i = 0; i < 255; ++i) {
      r.RegisterModComponent("Mod.C" + std::to_string(i), DeliveryMethod::ReliableOrdered, {});
    }
    EXPECT_EQ(r.Find("Mod.C254")->Id, NetworkedComponentId(254));
    try {
      r.RegisterComponent<PlainComponent>(DeliveryMethod::ReliableOrdered);
      ADD_FAILURE() << "no error";
    } catch (const InvalidOperationException& e) {
      EXPECT_STREQ(e.what(), "Cannot register more than 255 components");
    }
    // The refused type must not stay behind under its name, or lookups would find a component
    // without a valid id.
    EXPECT_FALSE(r.Find("Tests.PlainComponent").has_value());
  });
  try {
    // The registry is now both full and sealed. The message expected below is the one about
    // finished construction, so the seal is reported ahead of the limit.
    registry.RegisterComponent<OtherComponent>(DeliveryMethod::ReliableOrdered);
    FAIL() << "no error";
  } catch (const InvalidOperationException& e) {
    // Searching backwards from position 0 can match just at the start, so this compares the
    // beginning of the message and leaves its remainder open.
    EXPECT_EQ(
        std::string(e.what()).rfind("NetworkedComponentRegistry finished construction, so OtherComponent", 0),
        0u);
  }
  EXPECT_EQ(registry.Count(), 255);
}

// The client numbers these the same way; a change here breaks the protocol.
TEST(NetworkedComponentRegistry, CoreScopeComponentsTakeTheFirstFourIds) {
  DefaultNetworkedComponentRegistration core;
  StepRegistration game;
  game.step = [](NetworkedComponentRegistry& r) {
    r.RegisterComponent<PlainComponent>(DeliveryMethod::Unreliable);
  };
  // The core registration must stay first in the list: ids follow list order, so putting the
  // game's step ahead of it would shift the scope components.
  INetworkedComponentRegistration* list[] = {&core, &game};
  NetworkedComponentRegistry registry(list);
  EXPECT_EQ(registry.GetNetworkedComponentId<PlayerScopeComponent>(), NetworkedComponentId(0));
  EXPECT_EQ(registry.GetNetworkedComponentId<AreaScopeComponent>(), NetworkedComponentId(1));
  EXPECT_EQ(registry.GetNetworkedComponentId<CellScopeComponent>(), NetworkedComponentId(2));
  EXPECT_EQ(registry.GetNetworkedComponentId<EmptyScopeDeletionComponent>(), NetworkedComponentId(3));
  // Game components continue right after the four core ones.
  EXPECT_EQ(registry.GetNetworkedComponentId<PlainComponent>(), NetworkedComponentId(4));
  EXPECT_EQ(registry.Find("Halvern.Api.Multiplayer.CellScopeComponent")->Delivery,
            DeliveryMethod::ReliableOrdered);
}

}  // namespace
}  // namespace halvern::api::multiplayer
