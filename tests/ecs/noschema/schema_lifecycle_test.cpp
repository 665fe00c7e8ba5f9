// Runs in a process of its own: it sees the store before any schema exists.
#include <gtest/gtest.h>

#include "kelpie/ecs/Ecs.hpp"

namespace kelpie::engine::ecs {
namespace {

// Touched before the schema exists, so its cached index lookup fails for the rest of the process.
struct EarlyComponent {
  static constexpr std::string_view kTypeName = "EarlyComponent";
  static constexpr std::string_view kFullTypeName = "Test.EarlyComponent";
  int v = 0;
};
// Left untouched until the schema exists, as the counterpart that resolves normally.
struct LateComponent {
  static constexpr std::string_view kTypeName = "LateComponent";
  static constexpr std::string_view kFullTypeName = "Test.LateComponent";
  int v = 0;
};

const char* const kNotCreated =
    "EntitySchema has not been created. It must be created explicitly, in this order:";

// One long test because the steps share process-wide state that can't be reset: the early failures
// must come before the schema is created, and the duplicate creation after it.
TEST(SchemaLifecycleTest, BeforeCreationEverythingFailsAndAFailedCacheStaysFailed) {
  ASSERT_EQ(EntitySchemaHolder::InUse(), nullptr) << "this program must create the schema itself";
  // With position 0, rfind can match only at the start of the text, so a result of 0 means the
  // message begins with kNotCreated.
  EXPECT_EQ(std::string(EntitySchemaHolder::Unusable().what()).rfind(kNotCreated, 0), 0u);
  try {
    EntityStore store;
    FAIL();
  } catch (const halvern::InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()).rfind(kNotCreated, 0), 0u);
  }
  std::string first;
  try {
    (void)StructInfo<EarlyComponent>::Index();
    FAIL();
  } catch (const TypeInitializationException& e) {
    // Kept to compare with the failure after creation, which must carry the very same text.
    first = e.InnerMessage();
    EXPECT_EQ(first.rfind(kNotCreated, 0), 0u);
  }

  NativeAOT aot;
  // Both types are registered, so the later failure of EarlyComponent comes from the early touch
  // and not from a missing registration.
  aot.RegisterComponent<EarlyComponent>().RegisterComponent<LateComponent>();
  // The null argument is refused without using up the single creation: the next call still
  // succeeds.
  EXPECT_THROW(SchemaBootstrap::InitializeFromRegisteredTypes(nullptr), halvern::ArgumentNullException);
  const EntitySchema& schema = SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  EXPECT_EQ(&schema, EntitySchemaHolder::InUse());
  EXPECT_EQ(EntitySchemaHolder::Source(), EntitySchemaSource::RegisteredTypes);

  // Touched too early: stays failed with the same cause.
  try {
    (void)StructInfo<EarlyComponent>::Index();
    FAIL();
  } catch (const TypeInitializationException& e) {
    EXPECT_EQ(e.InnerMessage(), first);
  }
  EXPECT_GT(StructInfo<LateComponent>::Index(), 0);

  // Engine types come first, in their order; the tag Disabled has index 1.
  EXPECT_EQ(schema.ComponentByIndex(1)->Name(), "UniqueEntity");  // the one indexed engine type
  EXPECT_EQ(schema.ComponentByIndex(2)->Name(), "EntityName");
  EXPECT_EQ(TagInfo<Disabled>::Index(), 1);
  EXPECT_EQ(schema.MaxStructIndex(), 11);

  const std::string again =
      "EntitySchema already created from RegisteredTypes, and RegisteredTypes tried to create it again. The "
      "schema "
      "is immutable and there can be only one per process. It was already created the same way, so this is a "
      "duplicate initialization.";
  try {
    SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
    FAIL();
  } catch (const halvern::InvalidOperationException& e) {
    EXPECT_EQ(e.what(), again);
  }
  // Shows that the message ends with this sentence: the position where it starts must equal the
  // full length minus the sentence's own length.
  EXPECT_EQ(
      std::string(EntitySchemaHolder::AlreadyCreated(EntitySchemaSource::LoadedAssemblies).what())
          .find("The two mechanisms are mutually exclusive"),
      std::string(EntitySchemaHolder::AlreadyCreated(EntitySchemaSource::LoadedAssemblies).what()).size() -
          std::string(
              "The two mechanisms are mutually exclusive: exactly one of them creates the schema, and a "
              "reflection scan cannot see types registered explicitly, nor the other way round.")
              .size());
  // The schema already exists here, yet the exception is about the argument, so NotCreated is
  // refused as a source ahead of the duplicate check.
  EXPECT_THROW(EntitySchemaHolder::Initialize(EntitySchemaSource::NotCreated, [] {}),
               halvern::ArgumentOutOfRangeException);
}

}  // namespace
}  // namespace kelpie::engine::ecs
