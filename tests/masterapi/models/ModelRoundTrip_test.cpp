// Every record of the models' schema, from the texts the generator derives
// from that schema: each of three states read, written back byte for byte
// and read again to the same value; every required field refused when
// missing and when null with the error its kind gives; secrets never printed.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <tuple>

#include "models/ModelTestSupport.hpp"
// The samples name the records declared above.
#include "MasterApiModelSamples.hpp"

namespace halvern::relay::server::masterapi::model {
namespace {

using namespace testing;

bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

template <class R>
void RoundTrips(std::string_view text) {
  SCOPED_TRACE(std::string(text));
  const R value = Read<R>(text);
  EXPECT_EQ(Write(value), text);
  EXPECT_EQ(Read<R>(Write(value)), value);
  const std::string shown = value.ToString();
  const std::string name(R::JsonInfo().type_name);
  EXPECT_TRUE(StartsWith(shown, "class " + name + " {\n")) << shown;
  EXPECT_TRUE(shown.ends_with("}\n")) << shown;
  for (const json::FieldInfo& f : R::JsonInfo().fields) {
    const std::string label = "  " + std::string(f.property) + ": ";
    ASSERT_NE(shown.find(label), std::string::npos) << label;
    if (f.secret) EXPECT_NE(shown.find(label + "\n"), std::string::npos) << "secret shown: " << shown;
  }
}

// The minimal text without one required field, and with it null.
template <class R>
void RefusesEachRequiredField(std::string_view minimal) {
  const json::RecordInfo& info = R::JsonInfo();
  for (const json::FieldInfo& f : info.fields) {
    if (f.presence != json::Presence::Required) continue;
    SCOPED_TRACE(std::string(info.type_name) + "." + std::string(f.property));
    boost::json::object without = boost::json::parse(minimal).as_object();
    const boost::json::value sample = without.at(f.json);
    without.erase(f.json);
    EXPECT_EQ(ReadFailure<R>(boost::json::serialize(without)), Required(std::string(f.arg), info.type_name));

    boost::json::object with_null = boost::json::parse(minimal).as_object();
    with_null[f.json] = nullptr;
    Failure want = NotNull(std::string(f.arg), info.type_name);
    if (sample.is_string()) {
      const std::string_view s = sample.as_string();
      if (StartsWith(s, "2024-05-01T"))
        want = kUnsupported;  // a required date reads null as no date at all
      else if (s != "text")
        want = Required(std::string(f.arg), info.type_name);  // an enumeration's null is unseen
    }
    EXPECT_EQ(ReadFailure<R>(boost::json::serialize(with_null)), want);
  }
}

template <class R>
void CheckRecord() {
  using S = samples::SampleOf<R>;
  RoundTrips<R>(S::kFull);
  RoundTrips<R>(S::kMinimal);
  RoundTrips<R>(S::kNulls);
  RefusesEachRequiredField<R>(S::kMinimal);
  // The framing: a record is an object (or an array, which holds no field).
  bool has_required = false;
  for (const json::FieldInfo& f : R::JsonInfo().fields)
    has_required |= f.presence == json::Presence::Required;
  EXPECT_EQ(ReadFailure<R>("5"), kJson);
  EXPECT_EQ(ReadFailure<R>("\"text\""), kJson);
  if (!has_required) EXPECT_EQ(Write(Read<R>("[]")), "{}");
}

template <class... R>
void CheckAll(std::tuple<R...>*) {
  (CheckRecord<R>(), ...);
}

TEST(ModelRoundTripTest, EveryRecordInEveryStateReadsWritesAndRefusesMissingFields) {
  CheckAll(static_cast<samples::Sampled*>(nullptr));
  EXPECT_GE(std::tuple_size_v<samples::Sampled>, 65u);
}

TEST(ModelRoundTripTest, OnlyTheSelfHoldingNodeHasNoText) {
  // Every node needs a node as its root, so no JSON text ends one.
  ASSERT_EQ(std::size(samples::kUnsampled), 1u);
  EXPECT_EQ(samples::kUnsampled[0], "JsonNode");
}

}  // namespace
}  // namespace halvern::relay::server::masterapi::model
