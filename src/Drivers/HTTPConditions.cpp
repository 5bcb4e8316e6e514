/*
 * Turns HTTP dates into text and back, compares entity tags and works out a single byte range, all
 * by scanning views without changing shared state. The parsing helpers signal failure in their
 * return value (-1 or an empty optional), and the public functions turn that into no date or an
 * ignored range. Both date directions use the same name tables and fixed column positions. Tag
 * lists are cut into views of the caller's text, so these live only as long as that text.
 */
#include "Drivers/HTTPConditions.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace qim::drivers {

namespace {

// Sunday is index 0, as in tm_wday and in the weekday that FormatHTTPDate computes.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Case-sensitive; the -1 for an unknown name may go straight to ToTime, which refuses it.
int MonthOf(std::string_view name) {
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i;
  }
  return -1;
}

// Reads exactly `digits` decimal digits at text[at]; -1 when they are not there.
int Number(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The range check also catches the -1 that Number and MonthOf return, so callers pass their
// results on unchecked. Second 60 is let through for leap seconds, and timegm carries it into the
// next minute. timegm reads the fields as UTC, where mktime would apply the local time zone.
std::optional<std::time_t> ToTime(int year, int month, int day, int hour, int minute, int second) {
  if (month < 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60 || year < 1970) {
    return std::nullopt;
  }
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// The entity tags of a list, each with its W/ kept; "*" as itself.
std::vector<std::string_view> ETags(std::string_view list) {
  std::vector<std::string_view> tags;
  size_t at = 0;
  while (at < list.size()) {
    char c = list[at];
    if (c == ' ' || c == '\t' || c == ',') {
      ++at;
      continue;
    }
    if (c == '*') {
      tags.push_back(list.substr(at, 1));
      ++at;
      continue;
    }
    // Marks the start before W/ is skipped, so the stored tag keeps its prefix.
    size_t begin = at;
    if (list.compare(at, 2, "W/") == 0) at += 2;
    if (at >= list.size() || list[at] != '"') break;  // not a list of tags
    // Searching for the closing quote keeps commas inside a tag: "a,b" is one tag. An unclosed tag
    // ends the scan, but the tags found before it still count.
    size_t close = list.find('"', at + 1);
    if (close == std::string_view::npos) break;
    tags.push_back(list.substr(begin, close + 1 - begin));
    at = close + 1;
  }
  return tags;
}

std::string_view Opaque(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

// A decimal number; values beyond 64 bits read as the largest.
std::optional<uint64_t> Decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Saturating keeps an oversized number usable: ParseRange clamps a huge last position to the end
  // of the representation instead of ignoring the range.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string FormatHTTPDate(std::time_t when) {
  // Years 1970 to 9999 by arithmetic (no lock, no format parsing: a file
  // answer formats its Last-Modified every time); any other time as the C
  // library has it.
  constexpr std::time_t kLast = 253402300799;  // 9999-12-31 23:59:59
  if (when >= 0 && when <= kLast) {
    const int64_t days = when / 86400;
    const int64_t second_of_day = when % 86400;
    // Days since 1970-01-01 to the civil date (proleptic Gregorian), counted
    // in 400-year eras from 0000-03-01.
    const int64_t z = days + 719468;
    // 146097 is the number of days in 400 Gregorian years. z is positive here, so plain division
    // rounds down as needed.
    const int64_t era = z / 146097;
    const int64_t day_of_era = z - era * 146097;
    // Takes out the leap days before dividing by 365. For 1994-11-06, days is 9075, z 728543, era
    // 4 and day_of_era 144155, which gives year_of_era 394 and day_of_year 250.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Five months from March on span 153 days, and starting there puts the leap day at the end of
    // the year. Day 250 gives shifted_month 8, hence day 6, month 11 and year 394 + 1600 = 1994.
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;  // March = 0
    const int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    const int64_t weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday

    char out[29];
    // Writes two digits, so value must lie in 0 to 99; the year therefore goes out in halves, 19
    // and 94.
    auto two = [&out](size_t at, int64_t value) {
      out[at] = static_cast<char>('0' + value / 10);
      out[at + 1] = static_cast<char>('0' + value % 10);
    };
    std::memcpy(out, kDays[weekday], 3);
    out[3] = ',';
    out[4] = ' ';
    two(5, day);
    out[7] = ' ';
    std::memcpy(out + 8, kMonths[month - 1], 3);
    out[11] = ' ';
    two(12, year / 100);
    two(14, year % 100);
    out[16] = ' ';
    two(17, second_of_day / 3600);
    out[19] = ':';
    two(20, second_of_day / 60 % 60);
    out[22] = ':';
    two(23, second_of_day % 60);
    std::memcpy(out + 25, " GMT", 4);
    // out has no terminating zero, so the length must be passed.
    return std::string(out, sizeof out);
  }
  std::tm t{};
  gmtime_r(&when, &t);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

// The position of the first comma picks the form, and each length is checked before fixed columns
// are read. The weekday name is not compared with the date.
std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  text = Trim(text);
  size_t comma = text.find(',');
  if (comma == 3 && text.size() == 29) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (text.substr(25) != " GMT" || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':') {
      return std::nullopt;
    }
    return ToTime(Number(text, 12, 4), MonthOf(text.substr(8, 3)), Number(text, 5, 2),
                  Number(text, 17, 2), Number(text, 20, 2), Number(text, 23, 2));
  }
  if (comma != std::string_view::npos && comma > 3) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view rest = text.substr(comma + 1);
    if (rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' ||
        rest[10] != ' ' || rest[13] != ':' || rest[16] != ':' || rest.substr(19) != " GMT") {
      return std::nullopt;
    }
    int year = Number(rest, 8, 2);
    // Must come before the century is added, or a failed -1 would turn into 1999.
    if (year < 0) return std::nullopt;
    // Two digits below 70 belong to the 2000s: 69 is 2069, 70 is 1970.
    year += year < 70 ? 2000 : 1900;
    return ToTime(year, MonthOf(rest.substr(4, 3)), Number(rest, 1, 2), Number(rest, 11, 2),
                  Number(rest, 14, 2), Number(rest, 17, 2));
  }
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ') {
    // Sun Nov  6 08:49:37 1994
    int day = text[8] == ' ' ? Number(text, 9, 1) : Number(text, 8, 2);
    if (text[10] != ' ' || text[13] != ':' || text[16] != ':' || text[19] != ' ')
      return std::nullopt;
    return ToTime(Number(text, 20, 4), MonthOf(text.substr(4, 3)), day, Number(text, 11, 2),
                  Number(text, 14, 2), Number(text, 17, 2));
  }
  return std::nullopt;
}

bool ETagListMatches(std::string_view list, std::string_view etag) {
  // Without a tag of our own nothing matches, not even "*".
  if (etag.empty()) return false;
  for (std::string_view tag : ETags(list)) {
    if (tag == "*" || Opaque(tag) == Opaque(etag)) return true;
  }
  return false;
}

bool StrongETagEquals(std::string_view a, std::string_view b) {
  a = Trim(a);
  b = Trim(b);
  // A weak tag starts with W, so testing the first character of one side and then equality proves
  // both strong.
  return !a.empty() && a.front() == '"' && a == b;
}

ByteRange ParseRange(std::string_view header, uint64_t size) {
  ByteRange range;
  header = Trim(header);
  if (header.size() < 6 || !(header[0] == 'b' || header[0] == 'B')) return range;
  for (size_t i = 0; i < 5; ++i) {
    // Setting bit 0x20 lowers ASCII letters, so the unit matches in either case.
    if ((header[i] | 0x20) != "bytes"[i]) return range;
  }
  header = Trim(header.substr(5));
  if (header.empty() || header.front() != '=') return range;
  std::string_view set = Trim(header.substr(1));
  // Refusing size 0 here keeps size - 1 below from wrapping around.
  if (set.empty() || set.find(',') != std::string_view::npos || size == 0) return range;
  const size_t dash = set.find('-');
  if (dash == std::string_view::npos) return range;
  std::string_view first_text = Trim(set.substr(0, dash));
  std::string_view last_text = Trim(set.substr(dash + 1));
  if (first_text.empty()) {
    // The last n bytes.
    auto n = Decimal(last_text);
    if (!n) return range;
    if (*n == 0) {
      range.kind = ByteRange::kUnsatisfiable;
      return range;
    }
    range.kind = ByteRange::kSingle;
    // With size 1000, bytes=-200 gives 800 to 999, and bytes=-5000 gives the whole, 0 to 999.
    range.first = *n >= size ? 0 : size - *n;
    range.last = size - 1;
    return range;
  }
  auto first = Decimal(first_text);
  if (!first) return range;
  uint64_t last = size - 1;
  if (!last_text.empty()) {
    auto given = Decimal(last_text);
    // A reversed range is malformed and ignored, even when it starts beyond the end, because this
    // test comes before the satisfiable one.
    if (!given || *given < *first) return range;
    // last is inclusive: with size 1000, bytes=900-5000 becomes 900 to 999.
    last = std::min(*given, size - 1);
  }
  // With size 1000, bytes=999- still yields one byte, while bytes=1000- is unsatisfiable.
  if (*first >= size) {
    range.kind = ByteRange::kUnsatisfiable;
    return range;
  }
  range.kind = ByteRange::kSingle;
  range.first = *first;
  range.last = last;
  return range;
}

}  // namespace qim::drivers
