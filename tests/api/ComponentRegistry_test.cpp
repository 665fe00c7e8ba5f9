/*
 * Checks how a component registry numbers, replays, filters and seals the components that its
 * registrations add. The tests build a TestRegistry from lambdas, which Regs wraps as registration
 * objects; the constructor runs them in order, and each successful registering call appends its id
 * to ids. What the registry hands out is read back through NameVisitor, which gets the typed
 * value, and ErasedRecorder, which gets a descriptor, and both keep strings in order of arrival.
 * Registering is possible only until construction ends, so tests that need an open registry make
 * their checks inside a lambda.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "halvern/api/ComponentRegistryBase.hpp"

namespace halvern::api {
namespace {

// Payload of a mod component. The tests only check that stride comes back with the name it was
// registered under.
struct TestModInfo {
  int stride = 0;
};
struct ITestComponent {};
struct Alpha : ITestComponent {
  static constexpr std::string_view kTypeName = "Alpha";
  static constexpr std::string_view kFullTypeName = "Test.Alpha";
  int value = 0;
};
struct Beta : ITestComponent {
  static constexpr std::string_view kTypeName = "Beta";
  static constexpr std::string_view kFullTypeName = "Test.Beta";
  int value = 0;
};
struct Buffered : ITestComponent {  // owns native buffers
  // Unlike Alpha and Beta this type declares no kFullTypeName, and the expected error text calls
  // it plain Buffered.
  static constexpr std::string_view kTypeName = "Buffered";
  void* buffer = nullptr;
  void Dispose() {}
};

class TestRegistry;
// A typed visitor: reaches T through the trampoline of its entry.
struct NameVisitor {
  std::vector<std::string> seen;
  template <class T>
  void AcceptComponent(TestRegistry&, const T& value) {
    // Decided at compile time for each T, so a type without a value member still compiles. Alpha
    // with 7 gives "Alpha=7", which makes the stored default visible; Buffered would give its name
    // alone.
    if constexpr (requires { value.value; }) {
      seen.push_back(std::string(T::kTypeName) + "=" + std::to_string(value.value));
    } else {
      seen.push_back(std::string(T::kTypeName));
    }
  }
  void AcceptModComponent(TestRegistry&, std::string_view name, const TestModInfo& info) {
    seen.push_back(std::string(name) + "/" + std::to_string(info.stride));
  }
};

class TestRegistry final : public IdComponentRegistryBase<TestRegistry, ITestComponent, TestModInfo> {
 public:
  // The expected error texts name the registry by this string.
  static constexpr std::string_view kTypeName = "TestRegistry";
  using TypedVisitors = TypeList<NameVisitor>;
  using Registration = IComponentRegistration<TestRegistry>;

  explicit TestRegistry(const std::vector<std::shared_ptr<Registration>>& registrations) {
    // Runs in this body, after the members are initialised, because the registrations call back
    // into RegisterComponent and RegisterMod, which append to ids.
    Construct(registrations);
  }

  template <class T>
  TestRegistry& RegisterComponent(const T& default_value = T{}) {
    // The id is appended only after the inner call returns. If a filter registers another type
    // during that call, the nested id lands in ids first; if the call throws, nothing is appended.
    ids.push_back(RegisterComponentWithId<T>(default_value));
    return *this;
  }
  TestRegistry& RegisterMod(std::string_view name, int stride) {
    ids.push_back(RegisterModComponentWithId(name, TestModInfo{stride}));
    return *this;
  }
  // Ids in the order the registering calls returned, which differs from ascending order when
  // registrations nest.
  std::vector<int> ids;
};

struct FnRegistration : IComponentRegistration<TestRegistry> {
  std::function<void(TestRegistry&)> fn;
  explicit FnRegistration(std::function<void(TestRegistry&)> f) : fn(std::move(f)) {}
  void Register(TestRegistry& r) override { fn(r); }
};
// Keeps the order of fns, which decides the ids and the replay order.
std::vector<std::shared_ptr<TestRegistry::Registration>> Regs(
    std::vector<std::function<void(TestRegistry&)>> fns) {
  std::vector<std::shared_ptr<TestRegistry::Registration>> out;
  for (auto& f : fns) out.push_back(std::make_shared<FnRegistration>(f));
  return out;
}

// A type-erased callback.
struct ErasedRecorder : IComponentRegistryCallbackBase<TestRegistry, TestModInfo> {
  std::vector<std::string> seen;
  void AcceptComponent(TestRegistry&, const TypeDescriptor& type, const void*) override {
    // Records the full name and ignores the untyped default, so values can only be checked through
    // NameVisitor.
    seen.push_back(std::string(type.full_name));
  }
  void AcceptModComponent(TestRegistry&, std::string_view name, const TestModInfo&) override {
    seen.push_back("mod:" + std::string(name));
  }
};

// Turns a throw into a comparable string. When f returns normally the marker text matches no
// expected message, so a missing exception shows up as a plain mismatch.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(ComponentRegistryTest, AcceptReplaysInRegistrationOrderWithDefaultsAndIds) {
  Alpha a;
  // A value other than the 0 of a fresh Alpha, so "Alpha=7" proves that the passed default was
  // stored, while "Beta=0" shows the fallback to T{}.
  a.value = 7;
  TestRegistry registry(
      Regs({[&](TestRegistry& r) { r.RegisterComponent<Alpha>(a).RegisterMod("Mod.Gamma", 12); },
            [](TestRegistry& r) { r.RegisterComponent<Beta>(); }}));
  EXPECT_TRUE(registry.IsSealed());
  // Typed and mod components draw from one sequence that runs on across registrations: Alpha 0,
  // Mod.Gamma 1, Beta 2.
  EXPECT_EQ(registry.ids, (std::vector<int>{0, 1, 2}));
  NameVisitor visitor;
  registry.Accept(visitor);
  EXPECT_EQ(visitor.seen, (std::vector<std::string>{"Alpha=7", "Mod.Gamma/12", "Beta=0"}));
  ErasedRecorder erased;
  registry.Accept(erased);
  EXPECT_EQ(erased.seen, (std::vector<std::string>{"Test.Alpha", "mod:Mod.Gamma", "Test.Beta"}));
  // Three entries but two types, since the mod component is known by name only.
  EXPECT_EQ(registry.ComponentTypes().size(), 2u);
  EXPECT_TRUE(registry.IsRegistered<Beta>());
}

TEST(ComponentRegistryTest, FiltersSeeEarlierEntriesAtOnceAndLaterOnesWhenMade) {
  ErasedRecorder filter;
  NameVisitor typed_filter;
  TestRegistry registry(Regs({[](TestRegistry& r) { r.RegisterComponent<Alpha>(); },
                              [&](TestRegistry& r) {
                                // Alpha is already registered, so it is offered to filter within
                                // this call; Mod.X and Beta follow as they are made.
                                r.RegisterFilter(filter);
                                r.RegisterMod("Mod.X", 4);
                                // Joins one entry later than filter, yet ends with the same
                                // sequence: Alpha and Mod.X at once, then Beta.
                                r.RegisterFilter(typed_filter);
                                r.RegisterComponent<Beta>();
                              }}));
  EXPECT_EQ(filter.seen, (std::vector<std::string>{"Test.Alpha", "mod:Mod.X", "Test.Beta"}));
  EXPECT_EQ(typed_filter.seen, (std::vector<std::string>{"Alpha=0", "Mod.X/4", "Beta=0"}));
}

TEST(ComponentRegistryTest, AFilterRegisteringDuringAnOfferPlacesTheNewTypeBehindIt) {
  // Like the change-record filter: when offered Alpha it registers Beta.
  struct Adding : IComponentRegistryCallbackBase<TestRegistry, TestModInfo> {
    TestRegistry* registry = nullptr;
    std::vector<std::string> seen;
    void AcceptComponent(TestRegistry& r, const TypeDescriptor& type, const void*) override {
      seen.push_back(std::string(type.name));
      // Registering Beta offers it to this same filter, so the method is re-entered. The type
      // check is false for Beta, which ends the nesting after one level.
      if (type == DescriptorOf<Alpha>()) r.RegisterComponent<Beta>();
    }
    void AcceptModComponent(TestRegistry&, std::string_view, const TestModInfo&) override {}
  } adding;
  ErasedRecorder later;
  TestRegistry registry(Regs({[&](TestRegistry& r) {
    // The order of these two matters: adding is offered Alpha first, and its nested registration
    // takes Beta through both filters before later is offered Alpha.
    r.RegisterFilter(adding);
    r.RegisterFilter(later);
    r.RegisterComponent<Alpha>();
  }}));
  EXPECT_EQ(adding.seen, (std::vector<std::string>{"Alpha", "Beta"}));
  // The filter after the registering one gets Beta before Alpha.
  EXPECT_EQ(later.seen, (std::vector<std::string>{"Test.Beta", "Test.Alpha"}));
  // Replay follows the order of the entries, not the order in which filters heard of them, so
  // Alpha leads again.
  ErasedRecorder replay;
  registry.Accept(replay);
  EXPECT_EQ(replay.seen, (std::vector<std::string>{"Test.Alpha", "Test.Beta"}));
  EXPECT_EQ(registry.ids, (std::vector<int>{1, 0})) << "Beta's registration finishes first";
}

// A failing registration throws out of the TestRegistry constructor, and the whole message is
// compared.
TEST(ComponentRegistryTest, RegistrationErrors) {
  struct Case {
    const char* name;
    std::function<void(TestRegistry&)> registration;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"twice", [](TestRegistry& r) { r.RegisterComponent<Alpha>().RegisterComponent<Alpha>(); },
       "Test.Alpha is already registered on TestRegistry. A component type belongs to exactly one "
       "registration: "
       "shared components to the default one, a game's own to that game's, and mod-declared ones to the mod "
       "registration."},
      {"mod twice", [](TestRegistry& r) { r.RegisterMod("M", 1).RegisterMod("M", 1); },
       "Mod component 'M' is already registered on TestRegistry. Two mods declaring the same component type, "
       "or "
       "one mod declaring it twice, would each get their own component id for what the schema holds once."},
      {"mod without name", [](TestRegistry& r) { r.RegisterMod("", 1); },
       "A mod component must be registered under its full type name. It has no managed type, so the name is "
       "the "
       "only thing that identifies it. (Parameter 'typeFullName')"},
      {"constructed default",
       [](TestRegistry& r) {
         Buffered b;
         // Any non-null pointer makes b differ from a fresh Buffered; the address of b is simply
         // at hand.
         b.buffer = &b;
         r.RegisterComponent<Buffered>(b);
       },
       "Component Buffered was registered with a constructed default. LIKELY it contains allocated native "
       "buffers "
       "that every entity would then share. Due to how native buffers work, this would not just cause "
       "aliasing "
       "issues but also likely cause hard-to-debug crashes. Register the type without a value and let each "
       "entity "
       "allocate its own on first write"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf([&] { TestRegistry registry(Regs({c.registration})); }), c.message) << c.name;
  }
  // The same type without a value is accepted, so the refusal above concerns the constructed
  // default and not the type.
  EXPECT_NO_THROW(TestRegistry(Regs({[](TestRegistry& r) { r.RegisterComponent<Buffered>(); }})));
}

TEST(ComponentRegistryTest, SealedRegistryRefusesRegistrations) {
  // Even an empty list of registrations leaves the registry sealed.
  TestRegistry registry(Regs({}));
  const std::string tail =
      " cannot be registered any more. Components are registered by the registrations the registry is built "
      "from, "
      "and anything holding the finished registry is entitled to assume the set is complete.";
  EXPECT_EQ(MessageOf([&] { registry.RegisterComponent<Alpha>(); }),
            "TestRegistry finished construction, so Alpha" + tail);
  EXPECT_EQ(MessageOf([&] { registry.RegisterMod("Mod.Late", 1); }),
            "TestRegistry finished construction, so Mod.Late" + tail);
}

TEST(ComponentRegistryTest, RegisteringDuringAcceptIsACollectionModifiedError) {
  TestRegistry* self = nullptr;
  struct Registering : IComponentRegistryCallbackBase<TestRegistry, TestModInfo> {
    std::function<void()> on_component;
    void AcceptComponent(TestRegistry&, const TypeDescriptor&, const void*) override { on_component(); }
    void AcceptModComponent(TestRegistry&, std::string_view, const TestModInfo&) override {}
  } callback;
  bool done = false;
  callback.on_component = [&] {
    // Limits the callback to one attempt at registering, however many components it is offered.
    if (!done) {
      done = true;
      self->RegisterMod("Mod.During", 1);
    }
  };
  TestRegistry registry(Regs({[&](TestRegistry& r) {
    // The callback needs the registry before the constructor has returned, so its address is taken
    // here.
    self = &r;
    r.RegisterComponent<Alpha>();
    // Accept has to run inside the registration. Once the registry is sealed, RegisterMod would
    // fail with the "finished construction" message instead of this one.
    EXPECT_EQ(MessageOf([&] { r.Accept(callback); }),
              "Collection was modified; enumeration operation may not execute.");
  }}));
}

TEST(ComponentRegistryTest, IdsStopAt255) {
  TestRegistry registry(Regs({[](TestRegistry& r) {
    // Takes ids 0 to 254. The next call is refused, and NextId still being 255 shows that the
    // refusal changed nothing.
    for (int i = 0; i < 255; ++i) r.RegisterMod("Mod." + std::to_string(i), 1);
    EXPECT_EQ(MessageOf([&] { r.RegisterMod("Mod.Extra", 1); }), "Cannot register more than 255 components");
    EXPECT_EQ(r.NextId(), 255);
  }}));
  EXPECT_EQ(registry.ids.back(), 254);
}

}  // namespace
}  // namespace halvern::api
