/*
 * Checks how translations are gathered from files, settings and inline documents, and how a
 * sentence is then looked up and filled in. Each test writes its documents into the program tree
 * or passes them inline, and Build loads them into a manager. GetRaw shows the lookup alone, Get
 * adds the placeholders, and Sentences shows what was kept after loading. With no language
 * configured, english is the default and is searched first.
 */
#include "Managers/I18NManager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../Support/ProgramTreeTest.hpp"
#include "Managers/SettingsManager.hpp"
#include "Utils/Value.hpp"

namespace qim::managers {
namespace {

class I18NManagerTest : public testing::ProgramTreeTest {
 protected:
  // Builds the file driver, the settings (from construction inputs) and the
  // translations, as start-up does.
  std::shared_ptr<I18NManager> Build(const Value& inputs) {
    // The settings must be in place before the translations are built, because i18n_files may be
    // named in the settings document instead of the inputs.
    models::QimModel qim = Framework();
    qim.Settings = NewSettingsManager(qim, inputs);
    return NewI18NManager(qim, inputs);
  }
};

TEST_F(I18NManagerTest, Lookups) {
  auto i18n = Build(Dict{{"i18n", R"({
      "english": {"hello": "Hello", "all_rights_reserved": "Todos los derechos",
                  "joined": ["Hello, ", "world"], "number": 5, "dict": {"a": 1},
                  "mixed": ["a", 1], "empty": []},
      "spanish": {"hello": "Hola", "bye": "Adiós", "number": "cinco", "dict": "texto"}
    })"}});
  EXPECT_EQ(i18n->DefaultLanguage(), "english");
  EXPECT_EQ(i18n->LanguageSelected(), "english");
  Value fallback("fallback");
  struct Case {
    Value texts;
    Value expected;
  };
  // All keys are tried in one language before the next language is searched. For "missing" with
  // the nested list "bye", "hello", english holds neither of the first two but does hold "hello",
  // so the answer is "Hello" and not the spanish "Adiós". When no language holds any key, the
  // first text itself comes back. A list of texts is joined, and an empty list gives an empty
  // text.
  const Case cases[] = {
      {"hello", "Hello"},
      // No english sentence: another language that holds the key.
      {"bye", "Adiós"},
      {"missing", "missing"},
      {Value::list({"All rights reserved.", "all_rights_reserved"}), "Todos los derechos"},
      {Value::list({"All rights reserved.", "no_such_key"}), "All rights reserved."},
      // The first key a language holds decides, in the order given.
      {Value::list({"missing", Value::list({"bye", "hello"})}), "Hello"},
      {"Hello world", "Hello world"},
      {"", ""},
      {Value(), "fallback"},
      {Value(3.0), "fallback"},
      {Value::list({}), "fallback"},
      {"joined", "Hello, world"},
      {"empty", ""},
      // A sentence of another kind ends the search with the fallback, even
      // though spanish holds the key as a text.
      {"number", "fallback"},
      {"dict", "fallback"},
      {"mixed", "fallback"},
  };
  for (const auto& c : cases) {
    Value got = i18n->GetRaw(c.texts, &fallback);
    EXPECT_TRUE(got == c.expected) << got.as_string() << " instead of " << c.expected.as_string();
  }
  // Without a fallback, a lookup that has nothing to search for gives null.
  EXPECT_TRUE(i18n->GetRaw(Value()).is_null());
}

TEST_F(I18NManagerTest, Placeholders) {
  auto i18n = Build(Dict{{"i18n", R"({"english":{"welcome":"Hi {name}","n":"{a}{a}"}})"}});
  EXPECT_EQ(i18n->Get(Value("welcome"), Dict{{"name", "Ann"}}).as_string(), "Hi Ann");
  EXPECT_EQ(i18n->Get(Value("welcome")).as_string(), "Hi {name}");
  // The dictionaries are applied in turn. The first replaces both {a} with 1 and leaves nothing
  // for the second, so the result is "11" and not "12".
  EXPECT_EQ(i18n->Get(Value("n"), Value::list({Dict{{"a", 1.0}}, Dict{{"a", 2.0}}})).as_string(),
            "11");
  // A text that is not a key is filled too.
  EXPECT_EQ(i18n->Get(Value("Dear {name}"), Dict{{"name", "Bo"}}).as_string(), "Dear Bo");
  Value fallback(5.0);
  // The fallback is returned as the number it is, not turned into a text.
  EXPECT_TRUE(i18n->Get(Value(), {}, &fallback) == fallback);
}

TEST_F(I18NManagerTest, LayeringAcrossDocumentsAndKeys) {
  // Besides real sentences, this document holds marker keys at both levels and a top-level text
  // where a language's dictionary would stand; the checks below expect none of these to be stored.
  std::string first = tree.Write("i18n/first.json", R"({
      "english": {"title": "First", "only_first": "kept", "Qim_start": "x", "Qim_end": "x",
                  "greeting_end": "x"},
      "Qim_start": null, "notes": "not a language"})");
  std::string second = tree.Write("i18n/second.json", R"({"english": {"title": "Second"}})");
  // default_i18n_files, then i18n_files, then the inline i18n: each later
  // document replaces single sentences.
  auto i18n = Build(Dict{{"default_i18n_files", Value::list({first, tree.Path("i18n/none.json")})},
                         {"i18n_files", second},
                         {"i18n", R"({"english":{"late":"inline"},"german":{"title":"Titel"}})"}});
  const Dict& sentences = i18n->Sentences();
  EXPECT_EQ(sentences.size(), 2u);  // english, german
  const Dict& english = sentences.get("english").as_dict();
  // "Second" replaces "First" because its file is loaded later, while "only_first" survives since
  // documents are merged sentence by sentence. The german title belongs to another language and
  // changes nothing here. The path none.json, which was never written, does not stop the loading.
  EXPECT_EQ(english.get("title").as_string(), "Second");
  EXPECT_EQ(english.get("only_first").as_string(), "kept");
  EXPECT_EQ(english.get("late").as_string(), "inline");
  for (const char* marker : {"Qim_start", "Qim_end", "greeting_end"})
    EXPECT_FALSE(english.contains(marker)) << marker;
  EXPECT_FALSE(sentences.contains("Qim_start"));
  EXPECT_FALSE(sentences.contains("notes"));
}

TEST_F(I18NManagerTest, FilesNamedInTheSettingsDocument) {
  std::string file = tree.Write("i18n/site.json", R"({"english":{"title":"From file"}})");
  tree.Write("cwd/Qim.go.settings.json", R"({"i18n_files":[)" + Quoted(file) + "]}");
  // The inputs are empty, so the file can only be found through the settings document written
  // above.
  auto i18n = Build({});
  EXPECT_EQ(i18n->GetRaw(Value("title")).as_string(), "From file");
}

TEST_F(I18NManagerTest, BadDocumentsLoadNothing) {
  std::string self = tree.Path("i18n/self.json");
  // The document is a list that names its own file before an inline part. Loading has to end
  // despite the loop and still take the english sentence.
  tree.Write("i18n/self.json", "[" + Quoted(self) + R"(,{"english":{"ok":"yes"}}])");
  // A byte order mark, cut-off JSON, a directory, a missing path and a bare number each add
  // nothing. The usable file stands last, which shows that none of them ends the loading.
  auto i18n =
      Build(Dict{{"i18n_files",
                  Value::list({tree.Write("i18n/bom.json", "\xEF\xBB\xBF{}"),
                               tree.Write("i18n/bad.json", "{\"english\":{"), tree.Dir("i18n/dir"),
                               tree.Path("i18n/missing"), tree.Write("i18n/n.json", "1"), self})}});
  EXPECT_EQ(i18n->Sentences().size(), 1u);
  EXPECT_EQ(i18n->GetRaw(Value("ok")).as_string(), "yes");
}

TEST_F(I18NManagerTest, AddWithoutOverwriteKeepsStoredSentences) {
  auto i18n = Build({});
  i18n->Add(Value(R"({"english":{"a":"one"}})"), true, "Qim");
  // Without overwrite the choice is made for each sentence, not for the whole language: "a" keeps
  // "one", while "b" is new and is added.
  i18n->Add(Value(R"({"english":{"a":"two","b":"two"}})"), false, "Qim");
  EXPECT_EQ(i18n->GetRaw(Value("a")).as_string(), "one");
  EXPECT_EQ(i18n->GetRaw(Value("b")).as_string(), "two");
}

}  // namespace
}  // namespace qim::managers
