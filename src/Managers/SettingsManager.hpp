// The configuration store, and the four-key loading that every store uses.
//
// Every configuration question goes through one lookup over five sources, in
// this order: the call's own inputs, the secrets, the construction inputs, the
// loaded settings, the built-in defaults. The first source holding any of the
// candidate keys decides (source first, then key), and a present key wins even
// when its value is null. Texts that are not keys are dropped from the
// candidates.
//
//   auto settings = qim::managers::NewSettingsManager(qim, inputs);
//   qim::Value port = settings->Get(qim::Value::list({"http_port", "port"}));
//
// A store named N loads itself from the settings keys "default_N_files",
// "default_N", "N_files" and "N" (LoadFourKeys below). Each value may be a
// path, an inline JSON text, a dictionary, or a list mixing these; each key is
// looked up only when its turn comes, so a document loaded through an earlier
// key may supply a later one:
//
//   LoadFourKeys(*qim.Settings, *qim.Request, FourKeys("i18n"),
//                [&](const qim::Value& document) { Merge(document); });
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Interfaces/Interfaces.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Utils.hpp"
#include "Utils/Value.hpp"

namespace qim::managers {

class SettingsManager : public interfaces::SettingsInterface {
 public:
  // An empty store; inputs (a dictionary or a list of them, a later one
  // winning) become the construction inputs. NewSettingsManager also loads.
  SettingsManager(models::QimModel qim, const Value& inputs);

  // GetSettings for any kind of value.
  Value Get(const Value& keys, const Value& inputs = {},
            const Value* fallback = nullptr) const override;
  // The lookup over the five sources, for a wanted kind. keys is a key or a
  // (nested) list of candidate keys; inputs, searched first, is a dictionary,
  // a list of dictionaries or null; fallback is returned when no key is
  // present anywhere (else the empty value of the kind).
  Value GetSettings(Want want, const Value& keys, const Value& inputs = {},
                    const Value* fallback = nullptr) const;

  // Loads inputs through the file driver (dictionaries only) and merges each
  // member that is not a marker key for header into the settings; an existing
  // entry is replaced only with overwrite.
  void Add(const Value& inputs, bool overwrite, std::string_view header);
  // The same into the secrets. Every file read on the way is remembered as a
  // secrets file, even one that did not parse.
  void AddSecrets(const Value& inputs, bool overwrite, std::string_view header);

  // Whether path (resolved through links, "." and "..") is a file that was
  // read as a secrets document.
  bool IsSecretsFile(const std::string& path) const override;
  bool IsSecretsFile(const interfaces::FileBody& file) const override;

  // The layers, for inspection.
  const Dict& Inputs() const { return inputs.as_dict(); }
  const Dict& Settings() const { return settings.as_dict(); }
  const Dict& Secrets() const { return secrets.as_dict(); }

 private:
  friend std::shared_ptr<SettingsManager> NewSettingsManager(models::QimModel qim,
                                                             const Value& inputs);
  void merge(Value& into, const Value& document, bool overwrite, std::string_view header);
  // Keeps a secrets file's real path and its identity now.
  void RememberSecretsFile(const std::string& path);

  models::QimModel qim;
  Value inputs;                                   // dictionary
  Value settings;                                 // dictionary
  Value secrets;                                  // dictionary
  std::unordered_set<std::string> secrets_files;  // real paths
  // The identities (device, inode) the secrets files had when they were read.
  std::vector<std::pair<dev_t, ino_t>> secrets_identities;
};

// Builds the store and loads it in two stages: the settings (FourKeys
// ("settings"), merged by Add), then the secrets (FourKeys("secrets"), merged
// by AddSecrets, looked up with the settings already loaded). Both overwrite,
// with the marker header "Qim".
std::shared_ptr<SettingsManager> NewSettingsManager(models::QimModel qim, const Value& inputs);

// The built-in defaults: "default_settings_files" and "default_secrets_files",
// each a list of five paths.
const Value& DefaultSettings();

// The four keys of a store named name, in the usual order:
// "default_<name>_files", "default_<name>", "<name>_files", "<name>".
std::vector<std::string> FourKeys(std::string_view name);

// Four-key loading:
//
//   void LoadFourKeys(const interfaces::SettingsInterface& settings,
//                     const interfaces::URLPathInterface& files,
//                     const std::vector<std::string>& keys,
//                     const std::function<void(const Value& document)>& merge,
//                     const Value& inputs = {},
//                     const std::function<void(const std::string& file)>& on_file = {});
//
// For each of keys in order (FourKeys(name), or a store's own order): looks
// it up with settings.Get(key, inputs), at that moment, and hands the value
// found (null when the key is present nowhere) to files.LoadJSON with
// only_dictionaries true. merge receives every dictionary that yields, in load
// order; whether a later entry replaces an earlier one is merge's choice.
// inputs is the call's own source searched first (a route table passes its
// application's dictionary); on_file, when given, receives the real path of
// every file read. Bad values (missing files, directories, malformed JSON, a
// byte-order mark, a number, a file naming itself) load nothing.
void LoadFourKeys(const interfaces::SettingsInterface& settings,
                  const interfaces::URLPathInterface& files, const std::vector<std::string>& keys,
                  const std::function<void(const Value& document)>& merge, const Value& inputs = {},
                  const std::function<void(const std::string& file)>& on_file = {});

}  // namespace qim::managers
