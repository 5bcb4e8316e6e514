// Helpers over dynamic values: key lists, typed lookups with aliases and
// defaults, text conversion, {name} substitution, JSON and Base64.
//
// Failures are values: a value of the wrong kind reads as the empty value of
// the wanted kind, and nothing here throws.
//
//   Value port = GetValue(Want::Float64, Value::list({"http_port", "port"}), sources);
//   std::string page = StringVariables("Hello {name}", Dict{{"name", "Ann"}});
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/Check.hpp"
#include "Utils/Value.hpp"

namespace qim::utils {

// ---- key and text lists -------------------------------------------------

// Keys found in a text or (nested) list of texts, each once, in order.
std::vector<std::string> GetKeys(const Value& inputs);
// The same with hyphenated keys.
std::vector<std::string> GetPascalKeys(const Value& inputs);
// Every text in a text or (nested) list, duplicates and empty texts kept.
std::vector<std::string> GetStrings(const Value& inputs);
// As GetStrings, each trimmed, empty ones left out.
std::vector<std::string> GetStringsFilled(const Value& inputs);
// The keys of a dictionary; empty for anything else.
std::vector<std::string> GetMapKeys(const Value& value);
// Spaces, carriage returns, tabs and line feeds removed at both ends.
std::string_view Trim(std::string_view text);

// ---- dictionaries -----------------------------------------------------------

// A new dictionary merged from a dictionary or a (nested) list of them. With
// overwrite the last occurrence of a key wins, without it the first.
Dict GetDictionary(const Value& inputs, bool overwrite);
// Copies each entry of from into into; an existing key is replaced only with
// overwrite (keeping its place).
void AppendInDictionary(Dict& into, const Dict& from, bool overwrite);

// ---- typed extraction ---------------------------------------------------------

// The kinds a caller can ask for.
enum class Want {
  Any,
  Text,
  Bool,
  Int,  // natural-size integer
  Int64,
  Float64,
  List,
  ListOfLists,
  Dict,
  DictOfDicts,
  Handler,
};

// Whether a value is of the wanted kind (null never is).
bool IsWanted(const Value& value, Want want);
// The empty value of a kind: false, 0, "", [], {}, an empty handler, or null
// for Want::Any.
Value EmptyOf(Want want);

// inputs when it is of the wanted kind, else *fallback when given, else the
// empty value of the kind. Nothing is converted.
Value Get(Want want, const Value& inputs, const Value* fallback = nullptr);
// The first of keys present in inputs (a dictionary, or a nested list of
// them searched in order: source first, then key). A present key decides even
// when its value is null or of another kind (then: the empty value).
Value GetValue(Want want, const Value& keys, const Value& inputs, const Value* fallback = nullptr);
// Whether any of keys is present in inputs; when it is, *out is set as
// GetValue would set it.
bool FindValue(Want want, const std::vector<std::string>& keys, const Value& inputs, Value* out);
// The i-th argument when it exists, is not null and is of the wanted kind;
// else fallback (which may be null).
const Value* GetArgument(Want want, const List* arguments, int64_t i, const Value* fallback);
// A separately owned copy of a value, for use as a GetArgument fallback.
std::shared_ptr<Value> GetPointer(const Value& value);
// A list unchanged; anything else wrapped in a one-item list.
List GetArray(const Value& data);

// Typed shortcuts over GetValue.
std::string GetText(const Value& keys, const Value& inputs, std::string_view fallback = "");
bool GetBool(const Value& keys, const Value& inputs, bool fallback = false);

// ---- text conversion --------------------------------------------------------

// Any value as text: "null", the text itself, decimal integers, shortest
// round-trip reals without exponent ("NaN", "+Inf", "-Inf"), "true"/"false",
// else the JSON text ("[object]" when it cannot be written).
std::string ToString(const Value& data);
// Reals as ToString writes them.
std::string RealToString(double value, bool single_precision = false);
// {name} placeholders filled from a dictionary or (nested) list of them (the
// first dictionary holding a name wins). Unknown names stay as they are.
std::string StringVariables(std::string_view text, const Value& variables);
// Compact JSON with sorted keys and <, >, &, U+2028, U+2029 escaped; the
// empty text when the value holds a handler or a non-finite real.
std::string JSONEncode(const Value& data);
// Appends text as JSONEncode writes a text value, quotes included.
void JSONAppendString(std::string& out, std::string_view text);
// Standard Base64 with padding.
std::string Base64Encode(std::string_view text);
// Base64Encode(JSONEncode(value)), or the empty text when JSONEncode fails.
std::string VariablesEncode(const Value& value);

// ---- JSON reading -----------------------------------------------------------

// Parses one JSON text: objects to dictionaries (a repeated key keeps its
// last value), arrays to lists, numbers to 64-bit reals. A byte-order mark,
// anything after the value, or nesting deeper than max_depth fails.
std::optional<Value> JSONDecode(std::string_view text, size_t max_depth = 256);

}  // namespace qim::utils

namespace qim {
using utils::Want;
}  // namespace qim
