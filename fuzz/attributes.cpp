// The attribute builder: the input is a JSON value; a list of three is read
// as attributes, included names and excluded names. No written value may end
// its attribute early.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Application/Attributes.hpp"
#include "FuzzSupport.hpp"

using namespace qim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<application::Attributes> builder =
      application::NewAttributes(models::QimModel{});
  std::optional<Value> input = utils::JSONDecode(fuzzing::AsText(data, size));
  if (!input) return -1;
  builder->Create(*input);
  Value attributes = *input, included, excluded;
  if (input->is_list() && input->as_list().size() == 3) {
    attributes = input->as_list()[0];
    included = input->as_list()[1];
    excluded = input->as_list()[2];
  }
  builder->process(attributes, included, excluded,
                   [](const std::string& name, const std::string& value, bool has_value) {
                     // Names are hyphenated words; values never hold a quote.
                     for (char c : name)
                       if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                             (c >= 'A' && c <= 'Z')))
                         std::abort();
                     if (!has_value && !value.empty()) std::abort();
                   });
  // The text is a run of ` name` or ` name="value"` with no quote inside
  // a value.
  const std::string text = builder->Create(attributes, included, excluded);
  size_t i = 0;
  while (i < text.size()) {
    if (text[i++] != ' ') std::abort();
    size_t name_end = text.find_first_of(" =", i);
    if (name_end == i) std::abort();
    i = name_end == std::string::npos ? text.size() : name_end;
    if (i < text.size() && text[i] == '=') {
      if (i + 1 >= text.size() || text[i + 1] != '"') std::abort();
      size_t close = text.find('"', i + 2);
      if (close == std::string::npos) std::abort();
      i = close + 1;
    }
  }
  if (input->is_list()) application::JoinClasses(input->as_list());
  return 0;
}
