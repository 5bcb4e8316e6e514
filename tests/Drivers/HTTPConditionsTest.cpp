/*
 * Checks HTTP date formatting and parsing, entity tag comparison and byte range parsing by calling
 * the functions directly, with no server and no state shared between tests. Formatting is compared
 * with ReferenceDate, which is built on the C library, over edge dates and generated times.
 * Parsing, tags and ranges are compared with expected values written out by hand.
 */
#include "Drivers/HTTPConditions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace qim::drivers {
namespace {

// The C library's gmtime and format, as the reference for the dates the
// server writes.
std::string ReferenceDate(std::time_t when) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  gmtime_r(&when, &t);
  char out[64];
  // The day and month names come from the tables above, so the process locale has no influence on
  // the reference text.
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday % 7],
                t.tm_mday, months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

TEST(HTTPConditionsTest, DatesAreFormattedAsTheCLibraryHasThem) {
  // The list holds both sides of some boundaries: 951782400 and 951868799 are the first and last
  // second of 29 February 2000, while 4107542400 is 1 March 2100, a year without a leap day.
  // 253402300800 is the first second of year 10000, and the negative values lie before 1970.
  std::vector<std::time_t> times = {
      0,          1,          59,           86399,        86400, 951782400, 951868799,    951868800,
      4107542399, 4107542400, 253402300799, 253402300800, -1,    -86401,    -62135596800, 1 << 30};
  // Leap days, year and century ends, and times spread over the range.
  for (int year_end : {1972, 1999, 2000, 2099, 2100, 2400, 9998}) {
    std::tm t{};
    t.tm_year = year_end - 1900;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 59;
    // timegm reads the fields as UTC, so the machine's time zone does not shift the result.
    const std::time_t end = timegm(&t);
    // March to December have 306 days, so going back 306 days from 31 December gives the last day
    // of February: the 28th in 1999, the 29th in 2000. One second after the end is 1 January of
    // the next year.
    times.insert(times.end(), {end, end + 1, end - 306 * 86400, end - 307 * 86400});
  }
  // The seed is fixed, so a failing time comes up again on the next run.
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The results run from -50000 to 253402349999, so they reach a little before 1970 and a little
    // past the end of year 9999.
    times.push_back(static_cast<std::time_t>((state >> 11) % 253402400000u) - 50000);
  }
  for (std::time_t when : times) EXPECT_EQ(FormatHTTPDate(when), ReferenceDate(when)) << when;
}

TEST(HTTPConditionsTest, DatesInTheirThreeForms) {
  const std::time_t when = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHTTPDate(when), "Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    std::string text;
    std::optional<std::time_t> parsed;
  };
  // The accepted texts all name the same second; the two-digit year 94 must be read as 1994, and
  // outer blanks are ignored. The rejected ones have another zone, an unknown month or an hour of
  // 28, or are no date.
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
  // List matching is weak: a W/ prefix on either side is ignored.
  EXPECT_TRUE(ETagListMatches("W/\"a\"", "\"a\""));
  EXPECT_TRUE(ETagListMatches("\"a\"", "W/\"a\""));
  EXPECT_TRUE(ETagListMatches("*", "\"a\""));
  EXPECT_TRUE(ETagListMatches("\"x,y\", \"a\"", "\"a\""));  // commas inside a tag
  EXPECT_FALSE(ETagListMatches("\"b\"", "\"a\""));
  EXPECT_FALSE(ETagListMatches("a", "\"a\""));  // not a tag
  EXPECT_FALSE(ETagListMatches("\"a", "\"a\""));
  EXPECT_TRUE(StrongETagEquals("\"a\"", "\"a\""));
  // Strong comparison refuses weak tags even when both texts are identical.
  EXPECT_FALSE(StrongETagEquals("W/\"a\"", "W/\"a\""));
  EXPECT_FALSE(StrongETagEquals("\"a\"", "\"b\""));
}

TEST(HTTPConditionsTest, RangesBeyondSixtyFourBits) {
  // The number does not fit in 64 bits, yet it must not wrap round: the end is cut to the last
  // byte, 9 for a size of 10. Below, a start that large is past the end and so unsatisfiable, and
  // a suffix that long covers the body from byte 0.
  ByteRange r = ParseRange("bytes=5-99999999999999999999999", 10);
  EXPECT_EQ(r.kind, ByteRange::kSingle);
  EXPECT_EQ(r.first, 5u);
  EXPECT_EQ(r.last, 9u);
  EXPECT_EQ(ParseRange("bytes=99999999999999999999999-", 10).kind, ByteRange::kUnsatisfiable);
  EXPECT_EQ(ParseRange("bytes=-99999999999999999999999", 10).first, 0u);
  // A sign is not a digit, so the header is ignored instead of being read as 1-2.
  EXPECT_EQ(ParseRange("bytes=+1-2", 10).kind, ByteRange::kIgnore);
}

}  // namespace
}  // namespace qim::drivers
