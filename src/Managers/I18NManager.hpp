// The store of translated sentences.
//
// Sentences are kept by language, then by key. A lookup takes one or more
// candidate texts (keys and plain texts, nested lists allowed) and never
// fails: the first key found in the selected language, else in the default
// language, else in any other language decides; when no language holds any of
// the keys, the first text comes back as written.
//
//   auto i18n = qim::managers::NewI18NManager(qim, inputs);
//   i18n->Get(qim::Value::list({"All rights reserved.", "all_rights_reserved"}));
//   i18n->Get(qim::Value("welcome"), qim::Dict{{"name", "Ann"}});  // "Hi Ann"
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Interfaces/Interfaces.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::managers {

class I18NManager : public interfaces::I18NInterface {
 public:
  // An empty store with both languages set to "english". NewI18NManager also
  // loads.
  explicit I18NManager(models::QimModel qim);

  // GetRaw, then every {name} placeholder of a text result filled from inputs
  // (a dictionary or a list of them); unknown names stay as written.
  Value Get(const Value& texts, const Value& inputs = {},
            const Value* fallback = nullptr) const override;
  // The sentence for the first key of texts that a candidate language holds:
  // a text as it is, a list of texts joined, anything else *fallback. When no
  // language holds a key, the first text of texts; with no text at all,
  // *fallback (null when absent).
  Value GetRaw(const Value& texts, const Value* fallback = nullptr) const override;

  // Loads documents through the file driver (dictionaries only). Each member
  // whose value is a dictionary is a language; its sentences that are not
  // marker keys for header are stored, replacing stored ones only with
  // overwrite.
  void Add(const Value& documents, bool overwrite, std::string_view header);

  const std::string& DefaultLanguage() const { return default_language; }
  const std::string& LanguageSelected() const { return language_selected; }
  // Language name to (sentence key to sentence).
  const Dict& Sentences() const { return sentences; }

 private:
  friend std::shared_ptr<I18NManager> NewI18NManager(models::QimModel qim, const Value& inputs);
  void merge(const Value& document, bool overwrite, std::string_view header);

  models::QimModel qim;
  std::string default_language = "english";
  std::string language_selected = "english";
  Dict sentences;
};

// Builds the store and loads the sentences from the settings keys
// "default_i18n_files", "default_i18n", "i18n_files" and "i18n", later
// documents replacing single sentences of earlier ones. inputs is not read:
// construction inputs reach the store through the settings.
std::shared_ptr<I18NManager> NewI18NManager(models::QimModel qim, const Value& inputs);

}  // namespace qim::managers
