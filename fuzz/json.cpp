// The JSON reader and writer and the text helpers over any decoded value.
// Checks that what the writer produces reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.hpp"
#include "Utils/Utils.hpp"

using namespace qim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::AsText(data, size);
  utils::JSONDecode(text, 4);
  std::optional<Value> value = utils::JSONDecode(text);
  if (!value) {
    // Not JSON: still a text to fill in.
    utils::StringVariables(text, Value(Dict{{"a", "x"}, {"name", "{name}"}}));
    return 0;
  }
  std::string encoded = utils::JSONEncode(*value);
  if (encoded.empty()) std::abort();  // every decoded value can be written
  // Bytes that are not UTF-8 are written as U+FFFD escapes, which read back
  // as the character itself; from then on the text must stay the same.
  std::optional<Value> again = utils::JSONDecode(encoded);
  if (!again) std::abort();
  const std::string stable = utils::JSONEncode(*again);
  std::optional<Value> third = utils::JSONDecode(stable);
  if (!third || utils::JSONEncode(*third) != stable || !(*third == *again)) std::abort();
  utils::ToString(*value);
  utils::VariablesEncode(*value);
  utils::GetKeys(*value);
  utils::GetPascalKeys(*value);
  utils::GetStringsFilled(*value);
  utils::GetDictionary(*value, true);
  utils::GetDictionary(*value, false);
  utils::GetValue(Want::Any, Value::list({"a", "name"}), *value);
  utils::StringVariables(encoded, *value);
  return 0;
}
