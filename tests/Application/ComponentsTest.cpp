#include "Application/Components.hpp"

#include <gtest/gtest.h>

#include <string>

#include "Application/Attributes.hpp"
#include "Application/Qim.hpp"
#include "Utils/Utils.hpp"

namespace qim::application {
namespace {

Value JSON(std::string_view text) {
  auto value = utils::JSONDecode(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

class ComponentsTest : public ::testing::Test {
 protected:
  // The renderer as start-up builds it, with no configuration at all.
  ComponentsTest()
      : qim(NewQim(Value(), std::make_shared<models::WaitGroup>())),
        components(std::dynamic_pointer_cast<Components>(qim.Components)) {}
  // The HTML of a JSON list of component items.
  std::string Render(std::string_view items) const {
    return components->Set(JSON(items).as_list());
  }

  models::QimModel qim;
  std::shared_ptr<Components> components;
};

TEST_F(ComponentsTest, SetRendersElements) {
  struct Case {
    const char* items;  // JSON list of items
    const char* html;
  };
  const Case cases[] = {
      {R"j([])j", ""},
      {R"j([["br"]])j", "<br />"},
      {R"j([["p", null, "x"]])j", "<p>x</p>"},
      {R"j([["p"]])j", "<p></p>"},
      {R"j([["p"], ["br"], ["hr"]])j", "<p></p><br /><hr />"},
      // Self-closing is decided by the exact tag; children are dropped.
      {R"j([["img", {"src": "a.png"}, "lost"]])j", R"j(<img src="a.png" />)j"},
      {R"j([["IMG", {"src": "a.png"}]])j", R"j(<IMG src="a.png"></IMG>)j"},
      // Text children are written unescaped.
      {R"j([["b", null, "<em>x</em> & y"]])j", "<b><em>x</em> & y</b>"},
      // Children of other kinds go through ToString.
      {R"j([["i", null, 5]])j", "<i>5</i>"},
      {R"j([["i", null, true]])j", "<i>true</i>"},
      {R"j([["i", null, {"b": "<", "a": 1}]])j", R"j(<i>{"a":1,"b":"\u003c"}</i>)j"},
      // A single item as children, an item list, an empty item list.
      {R"j([["div", null, ["span", {"class": "a"}, "x"]]])j",
       R"j(<div><span class="a">x</span></div>)j"},
      {R"j([["ul", null, [["li", null, "a"], ["li", null, "b"]]]])j",
       "<ul><li>a</li><li>b</li></ul>"},
      {R"j([["div", null, []]])j", "<div></div>"},
      {R"j([["div", null, [["p", null, [["b", null, [["i", null, "deep"]]]]]]]])j",
       "<div><p><b><i>deep</i></b></p></div>"},
      // Attributes: "build" is never written, "built" is an ordinary key.
      {R"j([["div", {"id": "a", "Build": "x", "built": true}]])j",
       R"j(<div id="a" data-built="true"></div>)j"},
      {R"j([["a", [{"href": "/"}, {"target": "_blank"}], "home"]])j",
       R"j(<a href="/" target="_blank">home</a>)j"},
      // Values past the third, and a tag that is not a text.
      {R"j([["p", null, "x", "ignored"]])j", "<p>x</p>"},
      {R"j([[5, {"id": "a"}]])j", R"j(< id="a"></>)j"},
      {R"j([[]])j", "<></>"},
      // A list child whose items are not all lists is one item.
      {R"j([["div", null, [["b"], "x"]]])j", "<div><></></div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.items), c.html) << c.items;
}

TEST_F(ComponentsTest, SetExpandsBuilders) {
  const std::string empty_image =
      R"j(<span class="image" data-status="unloaded" data-sources="[]" data-i="0"><img /><span></span></span>)j";
  struct Case {
    const char* items;
    std::string html;
  };
  const Case cases[] = {
      {R"j([["image", {"src": "c.png"}]])j",
       R"j(<span class="image" data-status="unloaded" data-sources="WyJjLnBuZyJd" data-i="0"><img /><span></span></span>)j"},
      // A builder's arguments come from a list; its children are not used.
      {R"j([["image", [{"src": "c.png", "id": "x"}, "second"], "lost"]])j",
       R"j(<span class="image" data-status="unloaded" data-sources="WyJjLnBuZyJd" data-i="0" id="x"><img /><span></span></span>)j"},
      // No argument, or a null one: the image of an empty description.
      {R"j([["image"]])j", empty_image},
      {R"j([["image", []]])j", empty_image},
      // "built" turns the builder off.
      {R"j([["image", {"src": "c.png", "built": true}]])j",
       R"j(<image src="c.png" data-built="true"></image>)j"},
      {R"j([["image", [{"src": "c.png"}, {"built": false}], "x"]])j",
       R"j(<image src="c.png" data-built="false">x</image>)j"},
      // Builders nested in children.
      {R"j([["div", null, [["image", {"src": "c.png"}], ["p", null, "t"]]]])j",
       R"j(<div><span class="image" data-status="unloaded" data-sources="WyJjLnBuZyJd" data-i="0"><img /><span></span></span><p>t</p></div>)j"},
      {R"j([["main_menu", ["/a"]]])j",
       R"j(<nav class="main-menu"><ul><li><a href="/a"><span data-icon=""></span><span data-i18n=""></span></a></li></ul></nav>)j"},
      {R"j([["licenses", [["gplv3"]]]])j",
       R"j(<span class="licenses"><a class="license gpl-v3" href="https://www.gnu.org/licenses/gpl-3.0.txt" target="_blank" title="GPLv3"><span class="text">GPLv3</span><span class="image" data-status="unloaded" data-sources="WyJodHRwczovL3d3dy5nbnUub3JnL2dyYXBoaWNzL2dwbHYzLTg4eDMxLnBuZyJd" data-i="0" alt="GPLv3"><img /><span></span></span></a></span>)j"},
      {R"j([["licenses"]])j", R"j(<span class="licenses"></span>)j"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.items), c.html) << c.items;
}

TEST_F(ComponentsTest, GetItemSplitsItems) {
  const ComponentItem full = Components::GetItem(JSON(R"j(["p", {"id": "a"}, "x", 9])j"));
  EXPECT_EQ(full.tag, "p");
  EXPECT_EQ(full.attributes, JSON(R"j({"id": "a"})j"));
  EXPECT_EQ(full.children, Value("x"));
  for (const char* item : {R"j([])j", R"j([7])j", R"j("p")j", R"j(null)j"}) {
    const ComponentItem parts = Components::GetItem(JSON(item));
    EXPECT_EQ(parts.tag, "") << item;
    EXPECT_TRUE(parts.attributes.is_null()) << item;
    EXPECT_TRUE(parts.children.is_null()) << item;
  }
}

TEST_F(ComponentsTest, ImageBuildsALazySpan) {
  struct Case {
    const char* inputs;
    const char* html;
  };
  const Case cases[] = {
      {R"j({"src": "https://cdn.example/a.png", "class": "dark"})j",
       R"j(<span class="image dark" data-status="unloaded" data-sources="WyJodHRwczovL2Nkbi5leGFtcGxlL2EucG5nIl0=" data-i="0"><img /><span></span></span>)j"},
      // The first present key of images, sources, image, source, src wins.
      {R"j({"src": "c.png", "image": "x.png", "images": ["a.png", "b.png"]})j",
       R"j(<span class="image" data-status="unloaded" data-sources="WyJhLnBuZyIsImIucG5nIl0=" data-i="0"><img /><span></span></span>)j"},
      {R"j({"sources": null, "src": "c.png"})j",
       R"j(<span class="image" data-status="unloaded" data-sources="[]" data-i="0"><img /><span></span></span>)j"},
      {R"j({"source": [["a.png"], "b.png", 5]})j",
       R"j(<span class="image" data-status="unloaded" data-sources="WyJhLnBuZyIsImIucG5nIl0=" data-i="0"><img /><span></span></span>)j"},
      // A list of texts stands for the sources.
      {R"j(["a.png", "b.png"])j",
       R"j(<span class="image" data-status="unloaded" data-sources="WyJhLnBuZyIsImIucG5nIl0=" data-i="0"><img /><span></span></span>)j"},
      // Classes: "class" first, else "classes"; duplicates and bad pieces go.
      {R"j({"classes": "wide image  x<y"})j",
       R"j(<span class="image wide" data-status="unloaded" data-sources="[]" data-i="0"><img /><span></span></span>)j"},
      {R"j({"class": ["a", "b"], "classes": "c"})j",
       R"j(<span class="image a b" data-status="unloaded" data-sources="[]" data-i="0"><img /><span></span></span>)j"},
      // Reserved keys cannot be overridden; other keys follow in order.
      {R"j({"id": "p", "status": "loaded", "data_status": "x", "data_i": 5, "data_sources": "y", "alt": "A"})j",
       R"j(<span class="image" data-status="unloaded" data-sources="[]" data-i="0" id="p" alt="A"><img /><span></span></span>)j"},
      // A list of dictionaries is merged, the later winning.
      {R"j([{"src": "a.png", "alt": "1"}, {"alt": "2"}])j",
       R"j(<span class="image" data-status="unloaded" data-sources="WyJhLnBuZyJd" data-i="0" alt="2"><img /><span></span></span>)j"},
      {R"j(5)j",
       R"j(<span class="image" data-status="unloaded" data-sources="[]" data-i="0"><img /><span></span></span>)j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(components->Set({components->Image(JSON(c.inputs))}), c.html) << c.inputs;
  }
}

// The HTML of a main menu holding the given entries' li elements.
std::string Menu(const std::string& entries) {
  return R"j(<nav class="main-menu"><ul>)j" + entries + "</ul></nav>";
}

TEST_F(ComponentsTest, MainMenuWithoutTranslations) {
  struct Case {
    const char* entries;  // JSON list of menu entries
    std::string html;
  };
  const Case cases[] = {
      {R"j([])j", Menu("")},
      // A plain value is the link alone.
      {R"j(["/about"])j",
       Menu(
           R"j(<li><a href="/about"><span data-icon=""></span><span data-i18n=""></span></a></li>)j")},
      {R"j([7])j",
       Menu(R"j(<li><a href="7"><span data-icon=""></span><span data-i18n=""></span></a></li>)j")},
      // Link and name: the label is the (empty) translation key.
      {R"j([["/", null, "home"]])j",
       Menu(
           R"j(<li><a href="/" target="_self" data-i18n="home" data-i18n-without="true" title=""><span data-icon="home"></span><span data-i18n="home"></span></a></li>)j")},
      // Without a translation the key itself is the label.
      {R"j([["/docs", "_blank", "docs", "Documentation"]])j",
       Menu(
           R"j(<li><a href="/docs" target="_blank" data-i18n="docs" data-i18n-without="true" title="Documentation"><span data-icon="docs"></span><span data-i18n="docs">Documentation</span></a></li>)j")},
      // A label with no name still gives a title; non-texts count as absent.
      {R"j([["/x", 5, null, "Extra"]])j",
       Menu(
           R"j(<li><a href="/x" target="_self" title="Extra"><span data-icon=""></span><span data-i18n="">Extra</span></a></li>)j")},
      {R"j([["/y"]])j",
       Menu(
           R"j(<li><a href="/y" target="_self"><span data-icon=""></span><span data-i18n=""></span></a></li>)j")},
      // An entry without a text link leads nowhere: no href.
      {R"j([[null, "_self", "home"], []])j",
       Menu(
           R"j(<li><a target="_self" data-i18n="home" data-i18n-without="true" title=""><span data-icon="home"></span><span data-i18n="home"></span></a></li><li><a target="_self"><span data-icon=""></span><span data-i18n=""></span></a></li>)j")},
      // A null entry is an empty link.
      {R"j([null])j",
       Menu(R"j(<li><a><span data-icon=""></span><span data-i18n=""></span></a></li>)j")},
      // Entries keep their order; values are not escaped beyond quotes.
      {R"j(["/a?x=1&y=2", "/b\"c"])j",
       Menu(
           R"j(<li><a href="/a?x=1&y=2"><span data-icon=""></span><span data-i18n=""></span></a></li><li><a href="L2IiYw=="><span data-icon=""></span><span data-i18n=""></span></a></li>)j")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(components->Set({components->CreateMainMenu(JSON(c.entries).as_list())}), c.html)
        << c.entries;
    // The builder passes its arguments on as the entries.
    EXPECT_EQ(components->Set({Value::list({"main_menu", JSON(c.entries)})}), c.html) << c.entries;
  }
}

TEST(MainMenuTest, LabelsComeFromTranslations) {
  const models::QimModel qim =
      NewQim(Dict{{"i18n", JSON(R"j({"english": {"home": "Home page", "menu_docs": ["Do", "cs"]},
                             "spanish": {"contact": "Contacto", "home": "Inicio"}})j")}},
             std::make_shared<models::WaitGroup>());
  struct Case {
    const char* entry;  // JSON menu entry
    const char* html;
  };
  const Case cases[] = {
      // The name has a translation in the selected language.
      {R"j(["/", null, "home"])j",
       R"j(<li><a href="/" target="_self" data-i18n="home" data-i18n-without="true" title="Home page"><span data-icon="home"></span><span data-i18n="home">Home page</span></a></li>)j"},
      // The translation key comes before the name.
      {R"j(["/docs", "_self", "docs", "menu_docs"])j",
       R"j(<li><a href="/docs" target="_self" data-i18n="docs" data-i18n-without="true" title="Docs"><span data-icon="docs"></span><span data-i18n="docs">Docs</span></a></li>)j"},
      // Only another language has it.
      {R"j(["/contact", null, "contact"])j",
       R"j(<li><a href="/contact" target="_self" data-i18n="contact" data-i18n-without="true" title="Contacto"><span data-icon="contact"></span><span data-i18n="contact">Contacto</span></a></li>)j"},
      // Nothing translates: the key as written.
      {R"j(["/faq", null, "faq", "Questions"])j",
       R"j(<li><a href="/faq" target="_self" data-i18n="faq" data-i18n-without="true" title="Questions"><span data-icon="faq"></span><span data-i18n="faq">Questions</span></a></li>)j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qim.Components->Set({qim.Components->CreateMainMenu({JSON(c.entry)})}), Menu(c.html))
        << c.entry;
  }
}

}  // namespace
}  // namespace qim::application
