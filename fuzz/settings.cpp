// Settings layering and translations: the input is the construction inputs
// (a JSON document whose four-key entries may name sandbox files or hold
// inline documents); every key it mentions is then looked up.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.hpp"
#include "Managers/I18NManager.hpp"
#include "Managers/SettingsManager.hpp"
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
  std::optional<Value> inputs = utils::JSONDecode(fuzzing::AsText(data, size));
  if (!inputs || !fuzzing::StaysInside(*inputs)) return -1;
  models::QimModel qim = fuzzing::Framework(box);
  auto settings = managers::NewSettingsManager(qim, *inputs);
  qim.Settings = settings;
  auto i18n = managers::NewI18NManager(qim, *inputs);
  qim.I18N = i18n;

  // Every key the layers hold, then the keys and texts of the input itself.
  std::vector<std::string> keys;
  for (const Dict* layer : {&settings->Inputs(), &settings->Settings(), &settings->Secrets()})
    for (const auto& [key, value] : *layer) keys.push_back(key);
  for (const std::string& key : keys) {
    settings->Get(Value(key));
    settings->GetSettings(Want::Text, Value::list({Value(key), "port"}), *inputs);
  }
  settings->Get(*inputs, *inputs);
  settings->IsSecretsFile(box.Root() + "/s.json");
  i18n->Get(*inputs, *inputs);
  i18n->GetRaw(*inputs);
  i18n->Get(Value::list({"hello", "list", "n", "bye"}), *inputs);
  managers::LoadFourKeys(
      *settings, *qim.Request, managers::FourKeys("fuzz"),
      [](const Value& document) {
        if (!document.is_dict()) std::abort();
      },
      *inputs);
  return 0;
}
