#include "Application/Attributes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "Utils/Utils.hpp"

namespace qim::application {
namespace {

Value JSON(std::string_view text) {
  auto value = utils::JSONDecode(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

class AttributesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Attributes> attributes = NewAttributes(models::QimModel{});
};

TEST_F(AttributesTest, ConstructorSetsStandardLists) {
  EXPECT_EQ(attributes->WithoutValues(), (std::vector<std::string>{"disabled", "readonly"}));
  EXPECT_EQ(attributes->Normals(),
            (std::vector<std::string>{"src", "class", "title", "id", "alt", "target", "href",
                                      "style", "lang", "type", "name", "placeholder", "min", "max",
                                      "value", "step", "disabled", "readonly"}));
}

TEST_F(AttributesTest, CreateWritesNamesAndValues) {
  struct Case {
    const char* input;  // JSON
    const char* expected;
  };
  const Case cases[] = {
      // Insertion order, one space before each piece.
      {R"({"id": "main", "data_role": "menu"})", R"( id="main" data-role="menu")"},
      {R"({"data_role": "menu", "id": "main"})", R"( data-role="menu" id="main")"},
      // Event attributes become data attributes.
      {R"({"onclick": "go(event);"})", R"( data-onclick="go(event);")"},
      {R"({"OnLoad": "x"})", R"( data-onload="x")"},
      // Name normalisation: runs of other characters become one hyphen,
      // then lower case.
      {R"({"data_i18n_without": true})", R"( data-i18n-without="true")"},
      {R"({"Data.Value": "v"})", R"( data-value="v")"},
      {R"({"CLASS": "a"})", R"( class="a")"},
      {R"({"a  b": 1})", R"( data-a-b="1")"},
      {R"({"caf\u00e9": 1})", R"( data-caf-="1")"},
      {R"({"x\"><script>": "y"})", R"( data-x-script-="y")"},
      {R"({"": "e"})", R"( data-="e")"},
      // aria- keeps its name; short names take the prefix.
      {R"({"aria_label": "Close"})", R"( aria-label="Close")"},
      {R"({"x": "1"})", R"( data-x="1")"},
      {R"({"data": "1"})", R"( data-data="1")"},
      {R"({"src": "a.png", "alt": "A"})", R"( src="a.png" alt="A")"},
      // Null values: bare names, except without_values.
      {R"({"hidden": null})", " data-hidden"},
      {R"({"disabled": null})", R"( disabled="null")"},
      {R"({"readonly": null, "value": null})", R"( readonly="null" value)"},
      {R"({"disabled": true, "readonly": false})", R"( disabled="true" readonly="false")"},
      // Values through ToString.
      {R"({"min": 0, "max": 2.5, "step": 1e21})",
       R"( min="0" max="2.5" step="1000000000000000000000")"},
      {R"({"data_o": {"b": 1, "a": 2}})", R"( data-o="eyJhIjoyLCJiIjoxfQ==")"},
      // A value with a double quote anywhere is written as Base64.
      {R"({"title": "say \"hi\""})", R"( title="c2F5ICJoaSI=")"},
      {R"({"data_sources": ["a.png"]})", R"( data-sources="WyJhLnBuZyJd")"},
      {R"({"data_sources": []})", R"( data-sources="[]")"},
      // Other characters are written unchanged.
      {R"({"title": "<b> & 'x'"})", R"( title="<b> & 'x'")"},
      // Lists are walked in order, nested lists too; repeated names repeat.
      {R"([{"id": "a"}, [{"class": "b"}, {"id": "c"}]])", R"( id="a" class="b" id="c")"},
      // Anything else gives nothing.
      {R"({})", ""},
      {R"([])", ""},
      {R"("id")", ""},
      {R"(5)", ""},
      {R"(null)", ""},
      {R"([1, "x", null])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attributes->Create(JSON(c.input)), c.expected) << c.input;
  }
}

TEST_F(AttributesTest, CreateFiltersByNormalisedName) {
  struct Case {
    const char* input;
    const char* included;
    const char* excluded;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"Build": 1, "id": "a"})", "null", R"("build")", R"( id="a")"},
      {R"({"build": 1, "built": true})", "null", R"("build")", R"( data-built="true")"},
      // Filters compare before the prefix is added.
      {R"({"role": "x", "id": "a"})", R"("role")", "null", R"( data-role="x")"},
      {R"({"role": "x", "id": "a"})", "null", R"(["role"])", R"( id="a")"},
      // An underscore in a filter never matches: names have hyphens.
      {R"({"data_x": 1})", R"("data_x")", "null", ""},
      {R"({"data_x": 1})", R"("data-x")", "null", R"( data-x="1")"},
      // Filters given as nested lists, with values that are not names.
      {R"({"a": 1, "b": 2, "c": 3})", R"([["a", 5], "c", "not a name"])", "null",
       R"( data-a="1" data-c="3")"},
      // Filters that reduce to nothing filter nothing.
      {R"({"a": 1})", R"(["bad name", 3])", R"("")", R"( data-a="1")"},
      // Exclusion wins over inclusion.
      {R"({"a": 1, "b": 2})", R"(["a", "b"])", R"("a")", R"( data-b="2")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attributes->Create(JSON(c.input), JSON(c.included), JSON(c.excluded)), c.expected)
        << c.input << " included " << c.included << " excluded " << c.excluded;
  }
}

TEST_F(AttributesTest, ProcessReportsWhetherAValueIsWritten) {
  std::vector<std::tuple<std::string, std::string, bool>> seen;
  attributes->process(JSON(R"({"hidden": null, "disabled": null, "id": 7})"), Value(), Value(),
                      [&](const std::string& name, const std::string& value, bool has_value) {
                        seen.emplace_back(name, value, has_value);
                      });
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, bool>>{
                      {"data-hidden", "", false}, {"disabled", "null", true}, {"id", "7", true}}));
}

TEST(JoinClassesTest, JoinsSplitsAndDeduplicates) {
  struct Case {
    List sets;
    const char* expected;
  };
  const Case cases[] = {
      {{"image", "a  b a"}, "image a b"},
      {{"image", 5.0}, "image"},
      {{"image", Value()}, "image"},
      {{"image", Dict{{"a", 1.0}}}, "image"},
      {{"image", Value::list({"dark", "wide"})}, "image dark wide"},
      // A list holding anything but texts contributes nothing.
      {{"image", Value::list({"dark", 1.0})}, "image"},
      // Tabs do not split; a piece with a tab is dropped.
      {{"a\tb c"}, "c"},
      {{"  lead trail  "}, "lead trail"},
      {{"x<y", "ok", "b\"q"}, "ok"},
      {{"dup", Value::list({"dup", "other"})}, "dup other"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinClasses(c.sets), c.expected) << utils::ToString(Value(c.sets));
  }
}

}  // namespace
}  // namespace qim::application
