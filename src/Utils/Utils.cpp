/*
 * Works on Value trees: flattens nested lists into keys, strings or dictionaries, fetches typed
 * values by key, and turns values into text, JSON and Base64 and JSON text back into values.
 * Lookups by key go through Search and then Get, which puts an empty value of the wanted type in
 * place of one of the wrong kind. AppendJSON is the recursive writer behind JSONEncode and
 * ToString; it returns false when a value has no JSON form, and each of the two turns that into
 * its own result. JSONDecode makes a JSONReader for one pass over the text.
 */
#include "Utils/Utils.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "Utils/Patterns.hpp"

namespace qim::utils {

// ---- key and text lists -------------------------------------------------

namespace {

// Walks depth first, so [a, [b, a]] gives a, b: the first appearance sets the order and later
// repeats are dropped by a linear scan of out. Kinds other than string and list are skipped.
template <class Test>
void CollectKeys(const Value& inputs, Test&& test, std::vector<std::string>& out) {
  if (inputs.is_string()) {
    const std::string& s = inputs.as_string();
    if (test(s) && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  } else if (inputs.is_list()) {
    // The test is passed on as an lvalue because each item needs the same callable; forwarding it
    // could move it away after the first.
    for (const Value& item : inputs.as_list()) CollectKeys(item, test, out);
  }
}

// Unlike CollectKeys, this keeps repeats. With filled set, [" a ", " ", "a"] gives "a", "a";
// without it all three come back unchanged.
void CollectStrings(const Value& inputs, bool filled, std::vector<std::string>& out) {
  if (inputs.is_string()) {
    if (!filled) {
      out.push_back(inputs.as_string());
    } else {
      std::string_view t = Trim(inputs.as_string());
      if (!t.empty()) out.emplace_back(t);
    }
  } else if (inputs.is_list()) {
    for (const Value& item : inputs.as_list()) CollectStrings(item, filled, out);
  }
}

}  // namespace

// Strings that fail IsKey are left out without a report, so the list may be empty; GetValue then
// finds nothing and uses its fallback.
std::vector<std::string> GetKeys(const Value& inputs) {
  std::vector<std::string> out;
  CollectKeys(
      inputs, [](std::string_view s) { return IsKey(s); }, out);
  return out;
}

std::vector<std::string> GetPascalKeys(const Value& inputs) {
  std::vector<std::string> out;
  CollectKeys(
      inputs, [](std::string_view s) { return IsPascalKey(s); }, out);
  return out;
}

std::vector<std::string> GetStrings(const Value& inputs) {
  std::vector<std::string> out;
  CollectStrings(inputs, false, out);
  return out;
}

std::vector<std::string> GetStringsFilled(const Value& inputs) {
  std::vector<std::string> out;
  CollectStrings(inputs, true, out);
  return out;
}

// The keys keep the dict's own iteration order; only AppendJSON sorts them.
std::vector<std::string> GetMapKeys(const Value& value) {
  std::vector<std::string> out;
  for (const auto& entry : value.as_dict()) out.push_back(entry.first);
  return out;
}

// The result is a view into text and must not outlive that buffer. For " a b " first is 1 and last
// is 3, so three characters are kept.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view blanks = " \r\t\n";
  const size_t first = text.find_first_not_of(blanks);
  // Empty or all-blank text must leave here, since substr throws when it is given npos as its
  // start.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// ---- dictionaries -----------------------------------------------------------

void AppendInDictionary(Dict& into, const Dict& from, bool overwrite) {
  for (const auto& [key, value] : from) {
    if (overwrite) {
      into.set(key, value);
    } else {
      into.add(key, value);
    }
  }
}

namespace {
// Sources are merged in list order, depth first, into the same dict, so their order matters when a
// key occurs more than once. Scalars and null add nothing.
void MergeDictionary(Dict& into, const Value& inputs, bool overwrite) {
  if (inputs.is_dict()) {
    AppendInDictionary(into, inputs.as_dict(), overwrite);
  } else if (inputs.is_list()) {
    for (const Value& item : inputs.as_list()) MergeDictionary(into, item, overwrite);
  }
}
}  // namespace

// A lone dict is returned without merging, so overwrite has no effect on it. Null or a scalar
// gives an empty dict.
Dict GetDictionary(const Value& inputs, bool overwrite) {
  if (inputs.is_dict()) return inputs.as_dict();
  Dict out;
  MergeDictionary(out, inputs, overwrite);
  return out;
}

// ---- typed extraction ---------------------------------------------------------

bool IsWanted(const Value& value, Want want) {
  switch (want) {
    case Want::Any:
      return !value.is_null();
    case Want::Text:
      return value.is_string();
    case Want::Bool:
      return value.is_bool();
    // Numbers are compared by exact kind and not converted: an Int64 requested as Int is refused,
    // and Get then supplies the fallback or a zero.
    case Want::Int:
      return value.kind() == Kind::Int;
    case Want::Int64:
      return value.kind() == Kind::Int64;
    case Want::Float64:
      return value.kind() == Kind::Float64;
    case Want::List:
      return value.is_list();
    // all_of is true for an empty range, so an empty list passes, which agrees with what EmptyOf
    // returns for this want.
    case Want::ListOfLists:
      return value.is_list() && std::all_of(value.as_list().begin(), value.as_list().end(),
                                            [](const Value& v) { return v.is_list(); });
    case Want::Dict:
      return value.is_dict();
    case Want::DictOfDicts:
      return value.is_dict() && std::all_of(value.as_dict().begin(), value.as_dict().end(),
                                            [](const auto& e) { return e.second.is_dict(); });
    case Want::Handler:
      return value.is_handler();
  }
  return false;
}

Value EmptyOf(Want want) {
  switch (want) {
    case Want::Any:
      return Value();
    case Want::Text:
      return Value(std::string());
    case Want::Bool:
      return Value(false);
    case Want::Int:
      return Value(Natural{0});
    case Want::Int64:
      return Value(int64_t{0});
    case Want::Float64:
      return Value(0.0);
    case Want::List:
    case Want::ListOfLists:
      return Value(List());
    case Want::Dict:
    case Want::DictOfDicts:
      return Value(Dict());
    case Want::Handler:
      return Value(Handler());
  }
  return Value();
}

// The fallback is returned without a kind check, so the caller must pass one that fits want.
Value Get(Want want, const Value& inputs, const Value* fallback) {
  if (IsWanted(inputs, want)) return inputs;
  if (fallback) return *fallback;
  return EmptyOf(want);
}

namespace {
// Searches one source; returns whether any key was present.
bool Search(Want want, const std::vector<std::string>& keys, const Value& inputs, Value* out) {
  if (inputs.is_dict()) {
    const Dict& d = inputs.as_dict();
    // Within one dict the order of keys decides, not the order of the entries.
    for (const std::string& key : keys) {
      if (const Value* v = d.find(key)) {
        // A key of the wrong kind still ends the search. Asking for Text with keys a, b in {a: 5,
        // b: "x"} stores an empty string and returns true; b is not looked at.
        if (out) *out = Get(want, *v);
        return true;
      }
    }
  } else if (inputs.is_list()) {
    // The first item that holds one of the keys wins, even with a later key: keys a, b over [{b:
    // 1}, {a: 2}] find 1.
    for (const Value& item : inputs.as_list())
      if (Search(want, keys, item, out)) return true;
  }
  return false;
}
}  // namespace

// True means that a key was present, not that its value had the wanted kind. out may be null for a
// plain presence test, and it is left untouched when nothing is found.
bool FindValue(Want want, const std::vector<std::string>& keys, const Value& inputs, Value* out) {
  return Search(want, keys, inputs, out);
}

// The fallback applies only when no key is present; a present key with a value of the wrong kind
// gives the empty value of want instead.
Value GetValue(Want want, const Value& keys, const Value& inputs, const Value* fallback) {
  Value out;
  if (Search(want, GetKeys(keys), inputs, &out)) return out;
  if (fallback) return *fallback;
  return EmptyOf(want);
}

// Returns a pointer into arguments, or the fallback pointer itself, which may be null. Nothing is
// copied, so the list must stay alive and unchanged while the result is in use. A null item counts
// as a missing argument.
const Value* GetArgument(Want want, const List* arguments, int64_t i, const Value* fallback) {
  if (!arguments || i < 0 || static_cast<uint64_t>(i) >= arguments->size()) return fallback;
  const Value& item = (*arguments)[static_cast<size_t>(i)];
  if (item.is_null() || !IsWanted(item, want)) return fallback;
  return &item;
}

std::shared_ptr<Value> GetPointer(const Value& value) {
  return std::make_shared<Value>(value);
}

// Anything that is not a list is wrapped as a single item, null included, so null gives a list of
// one and not an empty list.
List GetArray(const Value& data) {
  if (data.is_list()) return data.as_list();
  return List{data};
}

// f is text, and so is each result of GetValue here, whether found, emptied or taken from the
// fallback; that is why as_string needs no check.
std::string GetText(const Value& keys, const Value& inputs, std::string_view fallback) {
  const Value f{std::string(fallback)};
  return GetValue(Want::Text, keys, inputs, &f).as_string();
}

// A key that holds the text "true" is present but not a bool, so the result is false even when
// fallback is true.
bool GetBool(const Value& keys, const Value& inputs, bool fallback) {
  const Value f{fallback};
  return GetValue(Want::Bool, keys, inputs, &f).as_bool();
}

// ---- text conversion --------------------------------------------------------

std::string RealToString(double value, bool single_precision) {
  // NaN and the infinities have no digits to lay out, so they leave first. AppendJSONReal refuses
  // them before it calls this function, which keeps these words out of JSON.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back as the same value, laid out without
  // an exponent: 1e23 is "100000000000000000000000", not its exact binary
  // expansion.
  char buf[64];
  // The cast to float matters: the float nearest 0.1 prints as "1e-01", while the same value taken
  // as a double needs 1.0000000149011612e-01.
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
  // Without the step over '+', parsing "+03" would fail, exponent would stay 0 and 1500 would come
  // out as "1.5".
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // 0.05 is "5e-02", so point is -1 and one zero goes between "0." and the digit.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1500 is "1.5e+03": digits "15" and point 4, so two zeros are added. Zero also lands here, as
    // "0" with point 1.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

namespace {

// Signed and unsigned values are read through their own accessors, so an unsigned value above the
// int64_t maximum is not forced through a signed type. 64-bit integers need at most 20 characters.
void AppendInteger(std::string& out, const Value& v) {
  char buf[32];
  auto r = v.is_signed_integer() ? std::to_chars(buf, buf + sizeof buf, v.as_int())
                                 : std::to_chars(buf, buf + sizeof buf, v.as_uint());
  out.append(buf, r.ptr);
}

// A real inside JSON: plain decimal within [1e-6, 1e21), else the shortest
// exponent form ("1e+21", "1e-7").
bool AppendJSONReal(std::string& out, double value, bool single_precision) {
  // JSON has no spelling for NaN or infinity, so one such number makes the whole encoding fail.
  if (!std::isfinite(value)) return false;
  const double a = std::fabs(value);
  // Zero is tested by itself because it lies below 1e-6 and would otherwise take the exponent
  // form.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    out += RealToString(value, single_precision);
    return true;
  }
  char buf[64];
  auto r = single_precision
               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value),
                               std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1e-07" -> "1e-7"
  const size_t e = s.find("e-0");
  // to_chars writes at least two exponent digits. In "1e-07" e is 1 and the size is 5, so the zero
  // at index 3 goes. Positive exponents start at 21 here and have no leading zero.
  if (e != std::string::npos && s.size() == e + 4) s.erase(e + 2, 1);
  out += s;
  return true;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t Utf8Length(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // counts as invalid.
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII characters, so two-byte sequences start
  // at 0xC2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. The masks also remove the sign bits that a
    // signed char brings along.
    cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F);
    // Values below 0x800 are overlong here, and 0xD800 to 0xDFFF are surrogates, which UTF-8 does
    // not allow.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
         (s[i + 3] & 0x3F);
    // Catches overlong forms that start with 0xF0 and values past the end of Unicode that start
    // with 0xF4.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Replaces invalid UTF-8 as it goes, so the quoted result is valid UTF-8 whatever bytes s holds.
void AppendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // JSON permits <, > and & as they are; they are escaped so that the output holds no raw markup
    // characters when it is placed inside HTML.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = Utf8Length(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Both are legal inside JSON strings, but older JavaScript reads them as line breaks within a
    // string literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// On false, out keeps whatever was written so far, so a caller must discard it. Nested values
// recurse, and one failure stops the whole tree.
bool AppendJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return true;
    case Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return true;
    case Kind::Float32:
      return AppendJSONReal(out, v.as_float(), true);
    case Kind::Float64:
      return AppendJSONReal(out, v.as_double(), false);
    case Kind::String:
      AppendJSONString(out, v.as_string());
      return true;
    case Kind::Bytes:
      out += '"';
      // The Base64 alphabet has no character that needs escaping, so the quotes are added
      // directly.
      out += Base64Encode(v.as_string());
      out += '"';
      return true;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ',';
        first = false;
        if (!AppendJSON(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case Kind::Dict: {
      const Dict& d = v.as_dict();
      // Pointers are sorted so that no entry is copied; they hold only while d is unchanged.
      // Sorted keys make the text independent of the dict's iteration order.
      std::vector<const Dict::Entry*> entries;
      entries.reserve(d.size());
      for (const auto& e : d) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(),
                [](const Dict::Entry* a, const Dict::Entry* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const Dict::Entry* e : entries) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, e->first);
        out += ':';
        if (!AppendJSON(out, e->second)) return false;
      }
      out += '}';
      return true;
    }
    case Kind::Handler:
      return false;
    default:
      AppendInteger(out, v);
      return true;
  }
}

}  // namespace

// An empty result can only mean failure, since even null writes four characters and an empty
// string writes its two quotes.
std::string JSONEncode(const Value& data) {
  std::string out;
  if (!AppendJSON(out, data)) return {};
  return out;
}

// A string is returned bare here but quoted inside a list or dict. Bytes likewise come out raw at
// the top and as Base64 when nested.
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
      std::string out;
      // The partly written text is dropped, so a list with a NaN in it prints as the marker alone.
      if (!AppendJSON(out, data)) return "[object]";
      return out;
    }
    default: {
      std::string out;
      AppendInteger(out, data);
      return out;
    }
  }
}

// Each placeholder is looked up once and its value goes straight to the output, so braces inside a
// value are not expanded again.
std::string StringVariables(std::string_view text, const Value& variables) {
  if (text.find('{') == std::string_view::npos) return std::string(text);
  const Dict merged = GetDictionary(variables, false);
  return Patterns().Replace(text, Patterns().RE_STRING_VARIABLES,
                            PatternReplacer([&](const PatternMatch& m) -> std::string {
                              if (const Value* v = merged.find(m.Groups[1])) return ToString(*v);
                              // A name with no variable returns the whole match, braces included,
                              // and so stays visible in the text.
                              return m.Groups[0];
                            }));
}

std::string Base64Encode(std::string_view text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 2 bytes reserve (2 + 2) / 3 * 4 = 4.
  out.reserve((text.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    // Three bytes are packed into 24 bits, first byte highest, and read back as four 6-bit
    // indexes.
    const uint32_t n = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const size_t rest = text.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits and are marked by '='. "Hi" packs to 0x486900, whose
    // indexes 18, 6 and 36 give "SGk=".
    uint32_t n = static_cast<unsigned char>(text[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string VariablesEncode(const Value& value) {
  std::string json = JSONEncode(value);
  // Passes on the failure of JSONEncode as an empty string instead of encoding it.
  if (json.empty()) return {};
  return Base64Encode(json);
}

// ---- JSON reading -----------------------------------------------------------

namespace {

// A recursive descent parser with one cursor, i_, shared by its methods. Each Read method starts
// on the first character of its item and, on success, leaves the cursor just past the last one. A
// false result ends the parse, and Read then discards the partial value.
class JSONReader {
 public:
  JSONReader(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  std::optional<Value> Read() {
    Value v;
    SkipSpace();
    if (!ReadValue(v, 0)) return std::nullopt;
    SkipSpace();
    // Anything but white space after the value makes the whole text invalid, so "1 2" is refused.
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool Literal(std::string_view word) {
    // i_ is below the text size here, so substr cannot throw; near the end it returns a shorter
    // piece, which fails the comparison.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool ReadValue(Value& out, size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        // depth counts the containers already open. A limit of 1 accepts [1] but refuses [[1]],
        // and a limit of 0 accepts only scalars. This bounds the recursion.
        return depth < max_depth_ && ReadObject(out, depth + 1);
      case '[':
        return depth < max_depth_ && ReadArray(out, depth + 1);
      case '"': {
        std::string str;
        if (!ReadString(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        // The value is set before the word is checked; a wrong word returns false and the value is
        // dropped.
        out = Value(true);
        return Literal("true");
      case 'f':
        out = Value(false);
        return Literal("false");
      case 'n':
        out = Value();
        return Literal("null");
      default:
        return ReadNumber(out);
    }
  }

  bool ReadObject(Value& out, size_t depth) {
    ++i_;  // {
    Dict d;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out = Value(std::move(d));
      return true;
    }
    while (true) {
      SkipSpace();
      // This also refuses a trailing comma, because after ',' the loop comes back here and finds
      // '}' instead of a quote.
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string key;
      if (!ReadString(key)) return false;
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      SkipSpace();
      Value v;
      if (!ReadValue(v, depth)) return false;
      // A repeated key goes through set again, the same call that AppendInDictionary uses for
      // overwriting.
      d.set(std::move(key), std::move(v));
      SkipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != '}') return false;
      ++i_;
      out = Value(std::move(d));
      return true;
    }
  }

  bool ReadArray(Value& out, size_t depth) {
    ++i_;  // [
    List l;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out = Value(std::move(l));
      return true;
    }
    while (true) {
      SkipSpace();
      Value v;
      // After a trailing comma ReadValue meets ']', tries it as a number and fails, so [1,] is
      // refused.
      if (!ReadValue(v, depth)) return false;
      l.push_back(std::move(v));
      SkipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != ']') return false;
      ++i_;
      out = Value(std::move(l));
      return true;
    }
  }

  // Splits a code point into a lead byte and groups of six bits: 0x20AC becomes E2 82 AC.
  // ReadString replaces surrogates before it calls this, so they are not encoded.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits, in either case, shifting four bits for each. The cursor has
  // moved even when a bad digit makes it fail, so a caller that wants to go on must restore it.
  bool Hex4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool ReadString(std::string& out) {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        // Plain text is copied in whole runs up to the next quote or backslash. Without either,
        // the run reaches the end of the text, the loop stops and the string counts as
        // unterminated.
        const size_t end = s_.find_first_of("\"\\", i_);
        const size_t stop = end == std::string_view::npos ? s_.size() : end;
        // The test above saw only the first character of the run; raw control characters are
        // refused anywhere in it.
        for (size_t k = i_; k < stop; ++k)
          if (static_cast<unsigned char>(s_[k]) < 0x20) return false;
        out.append(s_.substr(i_, stop - i_));
        i_ = stop;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            const size_t save = i_;
            if (i_ + 2 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              if (Hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                i_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate with no high one before it stands for no character and becomes
            // U+FFFD.
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Checks the JSON grammar by hand first, because from_chars alone would also take forms such as
  // "inf" or "1.".
  bool ReadNumber(Value& out) {
    const size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (!digit()) return false;
    // After a leading zero no more digits are taken, so "01" stops at the 1 and the caller refuses
    // what is left.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    double d = 0;
    auto r = std::from_chars(s_.data() + start, s_.data() + i_, d);
    // A number outside the range of double, such as 1e999, fails the whole parse instead of
    // becoming infinity.
    if (r.ec != std::errc() || r.ptr != s_.data() + i_) return false;
    // Each number is stored as a double, so integers beyond 2^53 may be rounded: 9007199254740993
    // reads as 9007199254740992.
    out = Value(d);
    return true;
  }

  // Only a view: the text must stay alive until Read returns, while the strings in the resulting
  // value are copies.
  std::string_view s_;
  // Read does not reset the cursor, so a reader serves for one pass.
  size_t i_ = 0;
  size_t max_depth_;
};

}  // namespace

// Returns nullopt for malformed text, empty text or nesting beyond max_depth, without telling them
// apart. The text "null" succeeds and gives a null value.
std::optional<Value> JSONDecode(std::string_view text, size_t max_depth) {
  return JSONReader(text, max_depth).Read();
}

}  // namespace qim::utils
