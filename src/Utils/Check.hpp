// Key tests for dynamic values.
#pragma once

#include <string_view>

#include "Utils/Value.hpp"

namespace qim::utils {

// A non-empty text of letters, digits and underscores.
bool IsKey(const Value& item);
bool IsKey(std::string_view item);
// The same with hyphens allowed (HTML attribute names).
bool IsPascalKey(const Value& item);
bool IsPascalKey(std::string_view item);
// A marker key for header H: "H_..._start", or anything ending in "_end".
bool IsQimKey(const Value& item, std::string_view header);
bool IsQimKey(std::string_view item, std::string_view header);

inline bool IsKey(const std::string& item) {
  return IsKey(std::string_view(item));
}
inline bool IsKey(const char* item) {
  return IsKey(std::string_view(item));
}
inline bool IsPascalKey(const std::string& item) {
  return IsPascalKey(std::string_view(item));
}
inline bool IsPascalKey(const char* item) {
  return IsPascalKey(std::string_view(item));
}
inline bool IsQimKey(const std::string& item, std::string_view header) {
  return IsQimKey(std::string_view(item), header);
}
inline bool IsQimKey(const char* item, std::string_view header) {
  return IsQimKey(std::string_view(item), header);
}

}  // namespace qim::utils
