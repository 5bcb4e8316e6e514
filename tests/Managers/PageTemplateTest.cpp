/*
 * Checks that a page template split ahead of time fills to the same text as replacing the
 * placeholder matches one after another. Reference is that plain way, built on the placeholder
 * pattern and utils::StringVariables, and both ways get the same variables and the same Translate
 * function. One test compares them on chosen texts, the other on texts joined at random from brace
 * fragments and names.
 */
#include "Managers/PageTemplate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Utils/Patterns.hpp"
#include "Utils/Utils.hpp"

namespace qim::managers {
namespace {

const std::map<std::string, std::string> kTranslations = {
    {"title", "Welcome"},
    {"greet_en", "Hello {name}"},
    {"same", "{{same}}"},  // translates to its own placeholder: untranslated
    {"braces", "{a}{{b}}{"},
};

// The argument whole is the placeholder with its braces. A translation equal to it counts as
// missing, so key "same" with whole "{{same}}" gives nullopt and the caller keeps the placeholder.
std::optional<std::string> Translate(const std::string& key, const std::string& whole) {
  auto found = kTranslations.find(key);
  if (found == kTranslations.end() || found->second == whole) return std::nullopt;
  return found->second;
}

// Filling by replacing every match of the placeholder pattern in turn: the
// reference the split template must agree with.
std::string Reference(std::string_view text, const Value& variables) {
  const utils::PatternsModel& patterns = utils::Patterns();
  const Dict& names = variables.as_dict();
  return patterns.Replace(text, patterns.RE_VIEWS_STRING_VARIABLES,
                          utils::PatternReplacer([&](const utils::PatternMatch& m) -> std::string {
                            const std::string& whole = m.Groups[0];
                            // Group 1 holds the name of a {name} placeholder. A name whose value
                            // is null is still found and goes through ToString; an absent name
                            // keeps the placeholder.
                            if (!m.Groups[1].empty()) {
                              const Value* value = names.find(m.Groups[1]);
                              return value ? utils::ToString(*value) : whole;
                            }
                            // The key is filled before the lookup and the translation after it:
                            // {{greet_{lang}}} gives the key greet_en, then "Hello {name}", then
                            // "Hello Ann".
                            auto raw =
                                Translate(utils::StringVariables(m.Groups[2], variables), whole);
                            return raw ? utils::StringVariables(*raw, variables) : whole;
                          }));
}

const Value& Variables() {
  static const Value variables(Dict{{"name", "Ann"},
                                    {"lang", "en"},
                                    {"a", "<A>"},
                                    {"n", 4.5},
                                    {"flag", true},
                                    {"list", Value::list({"x", 1.0})},
                                    {"nothing", Value()},
                                    {"open", "{name}"}});
  return variables;
}

TEST(PageTemplateTest, FillsAsReplacingEachPlaceholderDoes) {
  const std::vector<std::string> cases = {
      "",
      "no placeholders at all",
      "{name}{name}|{unknown}|{n}|{flag}|{list}|{nothing}|{open}",
      "{{title}} {{greet_{lang}}} {{greet_{other}}} {{missing}} {{same}} {{braces}}",
      "{{{name}}} {{{{title}}}} {name {NAME} {Name} {{TITLE}} {}{{}}",
      "tail {",
      "{{title}",
      "}{name}{",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PageTemplate(text, Translate).Fill(Variables(), Translate),
              Reference(text, Variables()));
  }
}

TEST(PageTemplateTest, AgreesWithTheReferenceOnRandomTemplates) {
  const std::vector<std::string> parts = {
      "{", "}", "{{", "}}",     "name",      "lang",   "title",    "greet_",     "_",      "a",
      "x", " ", "\n", "{name}", "{{title}}", "{lang}", "{{same}}", "{{braces}}", "{open}", "é"};
  // The fixed seed repeats the same 3000 texts on every run, each made of 0 to 23 parts.
  std::mt19937 random(18);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) text += parts[random() % parts.size()];
    SCOPED_TRACE(text);
    ASSERT_EQ(PageTemplate(text, Translate).Fill(Variables(), Translate),
              Reference(text, Variables()));
  }
}

}  // namespace
}  // namespace qim::managers
