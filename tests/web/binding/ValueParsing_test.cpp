/*
 * Checks the text parsers for guids, int32 numbers and booleans: accepted forms give the value,
 * and refused ones give an empty optional.
 */
#include "halvern/web/binding/ValueParsing.hpp"

#include <gtest/gtest.h>

namespace halvern::relay::web {
namespace {

TEST(ValueParsing, GuidForms) {
  const std::string d = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  // Hyphens, case, braces, parentheses, outer spaces and the hex form lead to one value, printed
  // in lower case with hyphens.
  for (std::string text :
       {d, std::string("6F9619FF8B86D011B42D00CF4FC964FF"), "{" + d + "}", "(" + d + ")", "  " + d + " ",
        std::string("{0x6f9619ff,0x8b86,0xd011,{0xb4,0x2d,0x00,0xcf,0x4f,0xc9,0x64,0xff}}")}) {
    auto g = ParseGuidText(text);
    ASSERT_TRUE(g) << text;
    EXPECT_EQ(g->ToString(), d) << text;
  }
  // Empty, one digit short, an unclosed brace, and a letter that is no hex digit.
  for (std::string text : {std::string(), std::string("6f9619ff-8b86-d011-b42d-00cf4fc964f"), "{" + d,
                           std::string("6f9619ff-8b86-d011-b42d-00cf4fc964fg")})
    EXPECT_FALSE(ParseGuidText(text)) << text;
}

TEST(ValueParsing, Int32AndBool) {
  EXPECT_EQ(ParseInt32Text(" +42 "), 42);
  EXPECT_EQ(ParseInt32Text("-2147483648"), INT32_MIN);
  EXPECT_EQ(ParseInt32Text("2147483647"), INT32_MAX);
  for (auto t : {"2147483648", "-2147483649", "", "+", "1.0", "0x10", "1 2", "99999999999999999999"})
    EXPECT_FALSE(ParseInt32Text(t)) << t;
  EXPECT_EQ(ParseBoolText("TRUE"), true);
  // The length 7 is explicit so that the NUL belongs to the text; it is trimmed like the space.
  EXPECT_EQ(ParseBoolText(std::string_view(" false\0", 7)), false);
  for (auto t : {"1", "yes", "", "truee"}) EXPECT_FALSE(ParseBoolText(t)) << t;
}

}  // namespace
}  // namespace halvern::relay::web
