/*
 * Builds application models from small dictionaries of settings and checks the attributes, classes
 * and paths that come out. Most cases are rows of a table: an entry goes through
 * NewApplicationModel, one attribute is read back, and its text is compared with the wanted one.
 * The fixture supplies the Qim model that the constructor needs, and the remaining tests look at
 * whole attribute sets, rendered HTML or the separation between a model and the copy it hands out.
 */
#include "Models/ApplicationModel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Application/Qim.hpp"
#include "Utils/Utils.hpp"

namespace qim::models {
namespace {

class ApplicationModelTest : public ::testing::Test {
 protected:
  // Builds a new model on every call, so no attribute carries over from one table row to the next.
  Dict Attributes(const Dict& entry) {
    return NewApplicationModel(qim, nullptr, Value(entry)).Attributes;
  }
  // Reports a value that is not a string under the attribute's name. An empty wanted text in the
  // tables therefore means a real empty string, not an absent value or one of another kind.
  std::string Text(const Dict& entry, std::string_view attribute) {
    const Value value = Attributes(entry).get(attribute);
    EXPECT_TRUE(value.is_string()) << attribute;
    return value.as_string();
  }

  // GoogleTest makes a new fixture object for each test, so this is shared by the models of one
  // test but not between tests.
  QimModel qim = application::NewQim(Value(), std::make_shared<WaitGroup>());
};

struct TextCase {
  Dict entry;
  std::string attribute;
  std::string want;
};

// Several keys can feed one attribute, in a fixed order of preference: link beats url for web, and
// application_name beats name for project. A default applies only when the keys are absent:
// charset 5.0 gives an empty text, while no charset gives utf-8. The light and dark logos fall
// back to logo.
TEST_F(ApplicationModelTest, TextAttributesFollowTheirKeys) {
  const std::vector<TextCase> cases = {
      {{{"name", "Site"}, {"application_name", "My Site"}}, "project", "My Site"},
      {{{"project", "P"}}, "project", "P"},
      {{{"name", 5.0}, {"project", "P"}}, "project", ""},  // a present key decides
      {{{"url", "https://u"}, {"link", "https://l"}}, "web", "https://l"},
      {{{"web", "https://w"}}, "web", "https://w"},
      {{{"git", "g"}, {"application_git", "ag"}}, "git", "ag"},
      {{{"snake", "s"}}, "snake", "s"},
      {{{"logo", "/images/logo.png"}}, "logo", "/images/logo.png"},
      {{{"logo", "/images/logo.png"}}, "logo_light", "/images/logo.png"},
      {{{"logo", "/images/logo.png"}}, "logo_dark", "/images/logo.png"},
      {{{"logo", "a"}, {"logo_dark", "d"}}, "logo_dark", "d"},
      {{{"logo", "a"}, {"application_logo_light", "l"}}, "logo_light", "l"},
      {{}, "logo", ""},
      {{}, "charset", "utf-8"},
      {{{"charset", 5.0}}, "charset", ""},
      {{{"charset", "iso-8859-1"}}, "charset", "iso-8859-1"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(utils::ToString(Value(c.entry)) + " " + c.attribute);
    EXPECT_EQ(Text(c.entry, c.attribute), c.want);
  }
}

TEST_F(ApplicationModelTest, LogoSourcesAreEncodedLists) {
  const Dict with = Attributes({{"logo", "/images/logo.png"}, {"logo_dark", "/d.png"}});
  // The wanted text is computed with the same encoder, so this checks which list is encoded rather
  // than the encoding itself.
  EXPECT_EQ(with.get("logo_sources"),
            Value(utils::VariablesEncode(Value::list({"/images/logo.png"}))));
  EXPECT_EQ(with.get("logo_light_sources"), with.get("logo_sources"));
  EXPECT_EQ(with.get("logo_dark_sources"), Value(utils::VariablesEncode(Value::list({"/d.png"}))));
  const Dict without = Attributes({});
  for (const char* name : {"logo_sources", "logo_light_sources", "logo_dark_sources"}) {
    // The literal pins the encoded form, so a change in the encoder's output shows up here.
    EXPECT_EQ(without.get(name), Value("WyIiXQ==")) << name;
  }
}

// A text counts as one item and is not split, while lists are flattened, trimmed and stripped of
// blanks. So the class text "x qim" is not recognised as holding qim and becomes "x qim qim",
// whereas the list x, [qim] has an item equal to qim and stays "x qim". Scripts, styles and
// dictionaries come out as JSON array text, with "<" escaped.
TEST_F(ApplicationModelTest, JoinsClassesAuthorsAndLists) {
  const std::vector<TextCase> cases = {
      {{{"class", "page dark"}}, "class", "page dark qim"},
      {{{"class", Value::list({"page", " dark ", ""})}}, "class", "page dark qim"},
      {{{"class", "qim"}}, "class", "qim"},
      {{{"class", "x qim"}}, "class", "x qim qim"},
      {{{"class", Value::list({"x", Value::list({"qim"})})}}, "class", "x qim"},
      {{}, "class", "qim"},
      {{{"application_class", "a"}, {"class", "b"}}, "class", "a qim"},
      {{{"authors", Value::list({"Ann"})}}, "authors", "Ann"},
      {{{"authors", Value::list({"Ann", "Bob"})}}, "authors", "Ann & Bob"},
      {{{"authors", Value::list({"Ann", "Bob", "Cy"})}}, "authors", "Ann, Bob & Cy"},
      {{{"author", "Ann and Bob"}}, "authors", "Ann and Bob"},
      {{{"author", 3.0}}, "authors", ""},
      {{}, "authors", ""},
      {{{"script", "app.js"}}, "scripts", R"(["app.js"])"},
      {{{"scripts", Value::list({"a.js", " ", Value::list({"b.js"})})}},
       "scripts",
       R"(["a.js","b.js"])"},
      {{}, "scripts", "[]"},
      {{{"application_style", "s.css"}, {"style", "x.css"}}, "styles", R"(["s.css"])"},
      {{{"dictionary", "<en>.json"}}, "dictionaries", R"(["\u003cen\u003e.json"])"},
      {{}, "dictionaries", "[]"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(utils::ToString(Value(c.entry)) + " " + c.attribute);
    EXPECT_EQ(Text(c.entry, c.attribute), c.want);
  }
}

// The comparison is exact and case-sensitive, and a qim already in the list keeps its position.
TEST_F(ApplicationModelTest, SetClassesAppendsQimOnce) {
  EXPECT_EQ(ApplicationModel::SetClasses({}), "qim");
  EXPECT_EQ(ApplicationModel::SetClasses({"a", "b"}), "a b qim");
  EXPECT_EQ(ApplicationModel::SetClasses({"qim", "a"}), "qim a");
  EXPECT_EQ(ApplicationModel::SetClasses({"QIM"}), "QIM qim");
}

TEST_F(ApplicationModelTest, RendersLicencesAndMenuOnce) {
  const Dict single = Attributes({{"license", "gplv3"}});
  // A licence given as plain text adds no entry, yet the HTML still has its empty wrapper.
  EXPECT_EQ(single.get("licenses"), Value(List{}));
  EXPECT_EQ(single.get("licenses_html"), Value(R"(<span class="licenses"></span>)"));

  const Dict listed = Attributes({{"licenses", Value::list({Value::list({"gplv3"}), "text"})}});
  // The plain text leaves an empty list in its place, so the result is as long as the input.
  EXPECT_EQ(listed.get("licenses"), Value::list({Value::list({"gplv3"}), Value(List{})}));
  const std::string html = listed.get("licenses_html").as_string();
  // A search backwards from position 0 can only succeed at the start, which makes this a prefix
  // check.
  EXPECT_EQ(html.rfind(R"(<span class="licenses"><a class="license gpl-v3")", 0), 0u) << html;

  const Value menu = Value::list({"/home", Value::list({"/docs", "_blank", "docs"})});
  const Dict with_menu = Attributes({{"application_menu", menu}, {"menu", Value::list({"/x"})}});
  EXPECT_EQ(with_menu.get("menu"), menu);
  const std::string nav = with_menu.get("menu_html").as_string();
  EXPECT_EQ(nav.rfind(R"(<nav class="main-menu"><ul><li><a href="/home">)", 0), 0u) << nav;
  EXPECT_NE(nav.find(R"(href="/docs")"), std::string::npos) << nav;
  // The menu key loses to application_menu as a whole; the two are not merged.
  EXPECT_EQ(nav.find("/x"), std::string::npos) << nav;

  EXPECT_EQ(Attributes({}).get("menu"), Value(List{}));
}

// Nested lists are flattened, path is preferred to paths, and a value that is neither text nor
// list gives no paths.
TEST_F(ApplicationModelTest, ReadsPaths) {
  struct Case {
    Dict entry;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {{{"paths", Value::list({"site", Value::list({"shared"})})}}, {"site", "shared"}},
      {{{"path", "one"}, {"paths", "two"}}, {"one"}},
      {{{"path", 1.0}}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewApplicationModel(qim, nullptr, Value(c.entry)).Paths, c.paths);
  }
}

TEST_F(ApplicationModelTest, GetAttributesGivesAnIndependentCopy) {
  ApplicationModel app = NewApplicationModel(qim, nullptr, Value(Dict{{"name", "Site"}}));
  Dict copy = app.GetAttributes();
  EXPECT_EQ(copy, app.Attributes);
  // Changes one key and adds another, since either could leak back if the storage were shared.
  copy.set("project", "Changed");
  copy.set("extra", 1.0);
  EXPECT_EQ(app.Attributes.get("project"), Value("Site"));
  EXPECT_FALSE(app.Attributes.contains("extra"));
}

}  // namespace
}  // namespace qim::models
