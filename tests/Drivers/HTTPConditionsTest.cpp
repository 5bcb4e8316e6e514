#include "Drivers/HTTPConditions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qim::drivers {
namespace {

TEST(HTTPConditionsTest, DatesInTheirThreeForms) {
  const std::time_t when = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHTTPDate(when), "Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    std::string text;
    std::optional<std::time_t> parsed;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", when},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", when},
      {"Sunday, 06-Nov-94 08:49:37 GMT", when},
      {"Sun Nov  6 08:49:37 1994", when},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 28:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.parsed) << c.text;
}

TEST(HTTPConditionsTest, EntityTags) {
  EXPECT_TRUE(ETagListMatches("\"a\"", "\"a\""));
  EXPECT_TRUE(ETagListMatches("\"x\",\"a\"", "\"a\""));
  EXPECT_TRUE(ETagListMatches("W/\"a\"", "\"a\""));
  EXPECT_TRUE(ETagListMatches("\"a\"", "W/\"a\""));
  EXPECT_TRUE(ETagListMatches("*", "\"a\""));
  EXPECT_TRUE(ETagListMatches("\"x,y\", \"a\"", "\"a\""));  // commas inside a tag
  EXPECT_FALSE(ETagListMatches("\"b\"", "\"a\""));
  EXPECT_FALSE(ETagListMatches("a", "\"a\""));  // not a tag
  EXPECT_FALSE(ETagListMatches("\"a", "\"a\""));
  EXPECT_TRUE(StrongETagEquals("\"a\"", "\"a\""));
  EXPECT_FALSE(StrongETagEquals("W/\"a\"", "W/\"a\""));
  EXPECT_FALSE(StrongETagEquals("\"a\"", "\"b\""));
}

TEST(HTTPConditionsTest, RangesBeyondSixtyFourBits) {
  ByteRange r = ParseRange("bytes=5-99999999999999999999999", 10);
  EXPECT_EQ(r.kind, ByteRange::kSingle);
  EXPECT_EQ(r.first, 5u);
  EXPECT_EQ(r.last, 9u);
  EXPECT_EQ(ParseRange("bytes=99999999999999999999999-", 10).kind, ByteRange::kUnsatisfiable);
  EXPECT_EQ(ParseRange("bytes=-99999999999999999999999", 10).first, 0u);
  EXPECT_EQ(ParseRange("bytes=+1-2", 10).kind, ByteRange::kIgnore);
}

}  // namespace
}  // namespace qim::drivers
