// Values as text, and {name} substitution.
#include "Utils/Utils.hpp"

#include <charconv>
#include <cmath>

#include "Utils/Patterns.hpp"

namespace qim::utils {

// Goes through scientific notation and then places the decimal point by hand: digits and exponent
// are split apart and joined again in one of three layouts.
std::string RealToString(double value, bool single_precision) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back as the same value, laid out without
  // an exponent: 1e23 is "100000000000000000000000", not its exact binary
  // expansion.
  char buf[64];
  auto r = single_precision
               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value),
                               std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so the plus of "e+01" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // 0.0025 arrives as "2.5e-03": digits "25" and point -2, so two zeros follow "0.".
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // 12.5 arrives as "1.25e+01": digits "125" and point 2, so the dot goes after "12".
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string ToString(const Value& data) {
  switch (data.kind()) {
    case Kind::Null:
      return "null";
    case Kind::String:
    case Kind::Bytes:
      return data.as_string();
    case Kind::Bool:
      return data.as_bool() ? "true" : "false";
    case Kind::Float32:
      return RealToString(data.as_float(), true);
    case Kind::Float64:
      return RealToString(data.as_double(), false);
    case Kind::List:
    case Kind::Dict:
    case Kind::Handler: {
      std::string json = JSONEncode(data);
      // JSONEncode reports failure as an empty string, for example for a list that holds a
      // handler, and the marker stands in for the whole value.
      return json.empty() ? "[object]" : json;
    }
    default:  // integers are written as JSON writes them
      return JSONEncode(data);
  }
}

// Text without a brace returns early, before any dictionary is built or pattern run.
std::string StringVariables(std::string_view text, const Value& variables) {
  if (text.find('{') == std::string_view::npos) return std::string(text);
  // Variables that are neither a dict nor a list give an empty dictionary, so the placeholders
  // stay as written.
  const Dict merged = GetDictionary(variables, false);
  return Patterns().Replace(text, Patterns().RE_STRING_VARIABLES,
                            PatternReplacer([&](const PatternMatch& m) -> std::string {
                              if (const Value* v = merged.find(m.Groups[1])) return ToString(*v);
                              // An unknown name keeps its braces: "{n} of {m}" with only n = 3
                              // becomes "3 of {m}".
                              return m.Groups[0];
                            }));
}

}  // namespace qim::utils
