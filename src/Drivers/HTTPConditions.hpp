// The pieces of HTTP that decide what part of a representation to send:
// dates, entity-tag comparison and byte ranges. Plain functions over texts,
// used by the server for file answers and validators.
//
//   ByteRange r = ParseRange("bytes=100-199", 1000);  // kSingle, first 100, last 199
//   ETagListMatches("\"a\", W/\"b\"", "\"b\"");      // true (weak comparison)
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qim::drivers {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::time_t when);
// An HTTP date in the preferred form, the obsolete RFC 850 form or asctime's
// form; nothing when it is none of them.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

// Whether an If-None-Match value ("*", or a list of entity tags) matches
// etag, comparing weakly (W/ ignored on both sides).
bool ETagListMatches(std::string_view list, std::string_view etag);
// Strong comparison of two entity tags: both strong and equal.
bool StrongETagEquals(std::string_view a, std::string_view b);

// What a Range header asks of a representation of size bytes.
struct ByteRange {
  enum Kind {
    kIgnore,         // no range, a malformed one, another unit, or several ranges
    kSingle,         // one satisfiable range: [first, last]
    kUnsatisfiable,  // one range that lies wholly beyond the end
  };
  Kind kind = kIgnore;
  uint64_t first = 0;
  uint64_t last = 0;
};
// bytes=a-b, bytes=a- and bytes=-n; several ranges are ignored (the whole
// representation is sent), and so is any range of an empty representation.
ByteRange ParseRange(std::string_view header, uint64_t size);

}  // namespace qim::drivers
