/*
 * Checks which claims a request's user GUID and name are read from, by replacing the identities on
 * one HttpContext and asking again after each change.
 */
#include "halvern/web/primitives/HelperExtensions.hpp"

#include <gtest/gtest.h>

#include "halvern/web/http/WebServices.hpp"

namespace halvern::relay::web {
namespace {

TEST(HelperExtensions, TheFirstSubClaimDecides) {
  const std::string d = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  HttpContext c(HttpRequest{}, std::make_shared<WebServices>()->CreateScope());
  // No identity is set yet, so both lookups give an empty result instead of throwing.
  EXPECT_FALSE(HelperExtensions::GetUserGuid(c));
  EXPECT_FALSE(HelperExtensions::GetUserName(c));
  // The GUID is wrapped in braces here; it is still parsed, and ToString gives it back without
  // them, equal to d.
  c.User().identities = {ClaimsIdentity{"Cookies", {{"name", "Ana"}, {"sub", "{" + d + "}"}}}};
  ASSERT_TRUE(HelperExtensions::GetUserGuid(c));
  EXPECT_EQ(HelperExtensions::GetUserGuid(c)->ToString(), d);
  EXPECT_EQ(HelperExtensions::GetUserName(c), std::string("Ana"));
  // Over all identities in order; a first "sub" that is no GUID gives none.
  c.User().identities = {ClaimsIdentity{"Bearer", {{"sub", "not-a-guid"}}},
                         ClaimsIdentity{"Cookies", {{"sub", d}}}};
  EXPECT_FALSE(HelperExtensions::GetUserGuid(c));
  c.User().identities = {ClaimsIdentity{"Bearer", {{"Sub", d}}}, ClaimsIdentity{"Cookies", {{"sub", d}}}};
  EXPECT_TRUE(HelperExtensions::GetUserGuid(c));
}

}  // namespace
}  // namespace halvern::relay::web
