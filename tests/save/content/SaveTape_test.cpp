// The capture tape: a replay makes exactly the writer calls it recorded, so
// the JSON is the same bytes as writing directly; values a JSON writer
// refuses are refused at capture; the pool hands room back for the next save.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/save/SaveTape.hpp"
#include "halvern/save/SaveTapePool.hpp"

namespace halvern::relay::server::save::test {
namespace {

using api::saves::ISaveWriter;
using api::saves::JsonSaveWriter;

struct Script {
  const char* name;
  std::function<void(ISaveWriter&)> write;
};

const Script kScripts[] = {
    {"scalars of every kind",
     [](ISaveWriter& w) {
       w.BeginObject();
       w.Name("null"), w.WriteNull();
       w.Name("yes"), w.WriteBoolean(true);
       w.Name("no"), w.WriteBoolean(false);
       w.Name("min"), w.WriteInt64(std::numeric_limits<std::int64_t>::min());
       w.Name("max"), w.WriteUInt64(std::numeric_limits<std::uint64_t>::max());
       w.Name("single"), w.WriteSingle(1024.125f);
       w.Name("tiny"), w.WriteSingle(1e-40f);
       w.Name("double"), w.WriteDouble(0.1);
       w.Name("big"), w.WriteDouble(1e15);
       w.EndObject();
     }},
    {"texts that need escapes, empty ones and a zero byte",
     [](ISaveWriter& w) {
       w.BeginArray();
       w.WriteString("");
       w.WriteString("quote \" backslash \\ tab \t line\n");
       w.WriteString(std::string("a\0b", 3));
       w.WriteString("\xc3\xa9t\xc3\xa9 <&>'+`");
       w.EndArray();
     }},
    {"nesting, empty containers and long names",
     [](ISaveWriter& w) {
       w.BeginObject();
       w.Name(std::string(300, 'n')), w.BeginArray(), w.EndArray();
       w.Name("o"), w.BeginObject(), w.EndObject();
       w.Name("deep"), w.BeginArray();
       for (int i = 0; i < 20; ++i) w.BeginArray();
       w.WriteInt64(-7);
       for (int i = 0; i < 20; ++i) w.EndArray();
       w.EndArray();
       w.EndObject();
     }},
    {"a long document that grows the tape many times",
     [](ISaveWriter& w) {
       w.BeginArray();
       for (int i = 0; i < 20000; ++i) {
         w.BeginObject();
         w.Name("i"), w.WriteInt64(i);
         w.Name("f"), w.WriteSingle(static_cast<float>(i) * 0.37f);
         w.Name("s"), w.WriteString(std::to_string(i * 7919));
         w.EndObject();
       }
       w.EndArray();
     }},
};

TEST(SaveTapeTest, AReplayWritesTheSameBytesAsWritingDirectly) {
  for (const bool indented : {true, false}) {
    for (const Script& script : kScripts) {
      SCOPED_TRACE(std::string(script.name) + (indented ? ", indented" : ", compact"));
      JsonSaveWriter direct(indented);
      script.write(direct);
      SaveTape tape;
      script.write(tape);
      JsonSaveWriter replayed(indented);
      tape.Replay(replayed);
      EXPECT_EQ(replayed.Text(), direct.Text());
      // A cleared tape records afresh into the room it has.
      const std::size_t room = tape.Capacity();
      tape.Clear();
      EXPECT_EQ(tape.Size(), 0u);
      script.write(tape);
      EXPECT_EQ(tape.Capacity(), room);
      JsonSaveWriter again(indented);
      tape.Replay(again);
      EXPECT_EQ(again.Text(), direct.Text());
    }
  }
}

TEST(SaveTapeTest, NonFiniteNumbersAreRefusedAtCaptureAndNotRecorded) {
  for (const double bad :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SaveTape tape;
    tape.BeginArray();
    const std::size_t before = tape.Size();
    EXPECT_THROW(tape.WriteSingle(static_cast<float>(bad)), ArgumentException);
    EXPECT_THROW(tape.WriteDouble(bad), ArgumentException);
    EXPECT_EQ(tape.Size(), before);
  }
}

// Slots of very different sizes handed back in one order and asked for in
// another each get the tape that grew to their size, so a steady save grows none.
TEST(SaveTapeTest, ThePoolHandsEachCaptureTheTapeThatFitsItsEntities) {
  auto pool = std::make_shared<SaveTapePool>();
  auto record = [](SaveTape& tape, std::size_t entities) {
    for (std::size_t i = 0; i < entities; ++i) tape.WriteString("an entity of about fifty bytes on the tape");
  };
  const std::size_t sizes[] = {1, 500, 3, 2000, 40};
  std::vector<std::size_t> room;
  {
    std::vector<std::shared_ptr<SaveTape>> held;
    for (const std::size_t n : sizes) {
      held.push_back(pool->Take(n));
      record(*held.back(), n);
      room.push_back(held.back()->Capacity());
    }
  }  // handed back in the order taken
  EXPECT_EQ(pool->FreeCount(), std::size(sizes));
  for (std::size_t i = std::size(sizes); i-- > 0;) {
    std::shared_ptr<SaveTape> tape = pool->Take(sizes[i]);
    EXPECT_EQ(tape->Size(), 0u);
    EXPECT_EQ(tape->Capacity(), room[i]) << sizes[i] << " entities";
    record(*tape, sizes[i]);
    EXPECT_EQ(tape->Capacity(), room[i]) << sizes[i] << " entities";
  }
  // A tape outliving its pool is freed, not handed back.
  std::shared_ptr<SaveTape> last = pool->Take(1);
  pool.reset();
  last.reset();
}

}  // namespace
}  // namespace halvern::relay::server::save::test
