/*
 * Tests whether a text has the form of a key, by full pattern match or by prefix and suffix. The
 * overloads for dynamic values reject non-strings before reading the text.
 */
#include "Utils/Check.hpp"

#include "Utils/Patterns.hpp"

namespace qim::utils {

bool IsKey(std::string_view item) {
  return !item.empty() && RE2::FullMatch(item, Patterns().RE_KEY);
}
bool IsKey(const Value& item) {
  return item.is_string() && IsKey(item.as_string());
}

bool IsPascalKey(std::string_view item) {
  return !item.empty() && RE2::FullMatch(item, Patterns().RE_PASCAL_KEY);
}
bool IsPascalKey(const Value& item) {
  return item.is_string() && IsPascalKey(item.as_string());
}

bool IsQimKey(std::string_view item, std::string_view header) {
  if (item.ends_with("_end")) return true;
  // Keeps item[header.size()] in range. One underscore may serve both tests: "H_start" passes for
  // header "H".
  if (item.size() < header.size() + 1) return false;
  return item.starts_with(header) && item[header.size()] == '_' && item.ends_with("_start");
}
bool IsQimKey(const Value& item, std::string_view header) {
  return item.is_string() && IsQimKey(item.as_string(), header);
}

}  // namespace qim::utils
