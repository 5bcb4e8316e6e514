// The JSON loader over a sandbox folder: the input is what a configuration
// key would hold (a JSON text or a path), loaded both ways.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.hpp"
#include "SandboxFiles.hpp"

using namespace qim;

namespace {
const fuzzing::Sandbox& Box() {
  static const fuzzing::Sandbox box(fuzzing::JSONFiles());
  return box;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzing::Sandbox& box = Box();
  const Value input(std::string(fuzzing::AsText(data, size)));
  if (!fuzzing::StaysInside(input)) return -1;
  models::QimModel qim = fuzzing::Framework(box);
  size_t seen = 0;
  auto count = [&](const Value& document) {
    if (!document.is_dict() && !document.is_list()) std::abort();
    ++seen;
  };
  auto files = [&](const std::string& path) {
    if (path.empty()) std::abort();
  };
  qim.Request->LoadJSON(input, count, true, files);
  qim.Request->LoadJSON(input, count, false);
  qim.Request->LoadFile(input.as_string());
  return 0;
}
