// Route strings: the first line is the route string, the second a request
// target to match against it, the rest (when it is a JSON object) the option
// groups. A parsed route's expression must compile and capture exactly its
// variables.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.hpp"
#include "Models/RoutesModel.hpp"
#include "Utils/Patterns.hpp"

using namespace qim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzing::AsText(data, size);
  auto line = [&text]() {
    size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return piece;
  };
  const std::string_view pattern = line();
  const std::string_view target = line();
  Dict options{{"cache", Value(Dict{{"Cache-Control", "no-cache"}})},
               {"cors", Value(Dict{{"Access-Control-Allow-Origin", "*"}})},
               {"odd", Value("not a group")}};
  if (std::optional<Value> parsed = utils::JSONDecode(text); parsed && parsed->is_dict())
    options = parsed->as_dict();

  models::RoutesModel route = models::NewRoutesModel(pattern, options);
  if (!route.Ok) {
    if (route.URL) std::abort();
    return 0;
  }
  if (!route.URL || !route.URL->ok()) std::abort();
  if (static_cast<size_t>(route.URL->NumberOfCapturingGroups()) != route.Variables.size())
    std::abort();
  utils::PatternMatch match = utils::Patterns().Match(target, *route.URL);
  if (match.Ok && match.Groups.size() != route.Variables.size() + 1) std::abort();
  Dict variables = route.GetVariables(match);
  if (match.Ok && variables.size() > route.Variables.size()) std::abort();
  models::RoutesModel again = models::NewRoutesModel(pattern, {});
  if (!route.IsSame(again)) std::abort();
  return 0;
}
