/*
 * Checks how lines that start with a list mark become nested HTML lists. The fixture renders a
 * text through the engine and compares it with exact HTML, so attribute order and the place of
 * closing tags matter. The tables go from flat lists to nested ones and to texts whose first item
 * is already indented. Two helpers that build the start and deployed attributes are also called
 * directly, which shows the rules behind the larger results.
 */
#include "Modules/Pergal/Lists.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qim::pergal {
namespace {

struct Case {
  std::string name, input, html;
};

// These constants cover lists without start or type. A start attribute stands before data-deployed
// and a type after it, so the cases that have one spell out the whole tag.
const std::string UL = "<ul class=\"pgl-list\" data-deployed=\"null\">";
const std::string OL = "<ol class=\"pgl-list\" data-deployed=\"null\">";
const std::string CLOSED =
    "<ul class=\"pgl-list\" data-deployed=\"false\" data-list-unprocessed=\"true\">";
const std::string OPEN =
    "<ul class=\"pgl-list\" data-deployed=\"true\" data-list-unprocessed=\"true\">";

class PergalLists : public ::testing::Test {
 protected:
  std::string Render(const std::string& text) {
    PGLContext context;
    return engine_->Analyse(text, PGL.HTML, PGL.RAW, "", context);
  }
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(Render(c.input), c.html) << c.name;
  }
  std::shared_ptr<Pergal> engine_ = NewPergal();
};

TEST_F(PergalLists, FlatLists) {
  Check({
      {"unordered", "- a\n- b\n", UL + "<li>a</li><li>b</li></ul>"},
      {"last line needs no break", "- a\n- b", UL + "<li>a</li><li>b</li></ul>"},
      {"star and plus", "* a\n+ b\n", UL + "<li>a</li><li>b</li></ul>"},
      {"numbered", "1. a\n2. b\n",
       "<ol class=\"pgl-list\" start=\"1\" data-deployed=\"null\"><li>a</li><li>b</li></ol>"},
      {"numbered from three", "3. c\n",
       "<ol class=\"pgl-list\" start=\"3\" data-deployed=\"null\"><li>c</li></ol>"},
      {"lettered", "a. x\nb. y\n",
       "<ol class=\"pgl-list\" data-deployed=\"null\" type=\"a\"><li>x</li><li>y</li></ol>"},
      {"letter outside the types", "B. x\n", OL + "<li>x</li></ol>"},
      {"roman", "iv. x\n",
       "<ol class=\"pgl-list\" data-deployed=\"null\" type=\"i\"><li>x</li></ol>"},
      {"a word and a period", "Note. text\n", OL + "<li>text</li></ol>"},
      {"a capitalised word", "Important. text\n",
       "<ol class=\"pgl-list\" data-deployed=\"null\" type=\"I\"><li>text</li></ol>"},
      {"hash is ordered", "# Title\n", OL + "<li>Title</li></ol>"},
      {"kinds mix in an open list", "1. a\n- b\n",
       "<ol class=\"pgl-list\" start=\"1\" data-deployed=\"null\"><li>a</li><li>b</li></ol>"},
      {"item blanks trimmed", "-   a  \n-\tb\n", UL + "<li>a</li><li>b</li></ul>"},
      {"empty item", "-\n- b\n", UL + "<li></li><li>b</li></ul>"},
      {"CRLF and CR", "- a\r\n- b\r- c\r\n", UL + "<li>a</li><li>b</li><li>c</li></ul>"},
      {"a heading line after items is an item", "- a\n# Head\n\n",
       UL + "<li>a</li><li>Head</li></ul>\n"},
      {"an empty line ends the list", "- a\n\n- b\n",
       UL + "<li>a</li></ul>\n" + UL + "<li>b</li></ul>"},
      {"text without a mark ends the list", "- a\nplain\n", UL + "<li>a</li></ul><p>plain</p>"},
      {"a single line without break is text", "- a", "<p>- a</p>"},
      {"star text is a list item", "*italic* text\n", UL + "<li>italic* text</li></ul>"},
      {"Latin-1 bytes", "- caf\xe9\n", UL + "<li>caf\xe9</li></ul>"},
  });
}

TEST_F(PergalLists, NestedLists) {
  // A nested list stands inside the item above it, whose closing tag must wait until the inner
  // list ends. That item's mark sets the state: minus closed, plus open, star or number null. For
  // depths 0, 4 and 2 the third line fits neither open level, so the list at 4 is closed and the
  // item joins the list at 0.
  Check({
      {"under a dash: closed", "- Fruits\n  - apple\n",
       UL + "<li>Fruits" + CLOSED + "<li>apple</li></ul></li></ul>"},
      {"under a plus: open", "+ Fruits\n  - apple\n",
       "<ul class=\"pgl-list\" data-deployed=\"null\"><li>Fruits" + OPEN +
           "<li>apple</li></ul></li></ul>"},
      {"under a star: not collapsible", "* Fruits\n  - apple\n",
       UL + "<li>Fruits" + UL + "<li>apple</li></ul></li></ul>"},
      {"under a number: not collapsible", "1. Fruits\n  - apple\n",
       "<ol class=\"pgl-list\" start=\"1\" data-deployed=\"null\"><li>Fruits" + UL +
           "<li>apple</li></ul></li></ol>"},
      {"repeated marks nest like indentation", "- a\n-- b\n",
       UL + "<li>a" + CLOSED + "<li>b</li></ul></li></ul>"},
      {"a tab counts as one", "- a\n\t- b\n", UL + "<li>a" + CLOSED + "<li>b</li></ul></li></ul>"},
      {"ordered inside, back out", "- a\n  1. b\n- c\n",
       UL + "<li>a<ol class=\"pgl-list\" start=\"1\" data-deployed=\"false\" "
            "data-list-unprocessed=\"true\"><li>b</li></ol></li><li>c</li></ul>"},
      {"a depth between levels joins the shallower", "- a\n    - b\n  - c\n",
       UL + "<li>a" + CLOSED + "<li>b</li></ul></li><li>c</li></ul>"},
      {"three levels closed at the end", "- a\n  - b\n    + c\n",
       UL + "<li>a" + CLOSED + "<li>b" + CLOSED + "<li>c</li></ul></li></ul></li></ul>"},
      {"state follows the previous mark", "- a\n+ b\n  - c\n",
       UL + "<li>a</li><li>b" + OPEN + "<li>c</li></ul></li></ul>"},
      {"siblings in a nested list", "- a\n  - b\n  - c\n- d\n",
       UL + "<li>a" + CLOSED + "<li>b</li><li>c</li></ul></li><li>d</li></ul>"},
  });
}

// An outer item without text is opened to hold the deeper list, and a later item at depth 0 joins
// that outer list. The inner list is open, the same state list_deployed gives for a level with an
// empty mark.
TEST_F(PergalLists, FirstItemDeeperThanTheOutermostLevel) {
  // The outermost list is opened too, so the closing tags have their openings.
  Check({
      {"two-symbol mark", "-- a\n- b\n",
       UL + "<li>" + OPEN + "<li>a</li></ul></li><li>b</li></ul>"},
      {"bold at the start of a line", "**bold** text\n",
       UL + "<li>" + OPEN + "<li>bold** text</li></ul></li></ul>"},
  });
}

TEST_F(PergalLists, StartAndDeployedHelpers) {
  // A start attribute needs a numeric mark and false as the first argument; the final period is
  // dropped from the value.
  EXPECT_EQ(list_start(false, "12."), " start=\"12\"");
  EXPECT_EQ(list_start(true, "12."), "");
  EXPECT_EQ(list_start(false, "a."), "");
  EXPECT_EQ(list_start(false, "#"), "");
  EXPECT_EQ(list_start(false, ""), "");

  const std::string null = " data-deployed=\"null\"";
  const std::string closed = " data-deployed=\"false\" data-list-unprocessed=\"true\"";
  const std::string open = " data-deployed=\"true\" data-list-unprocessed=\"true\"";
  // With 0 as the last argument the state is null even for a minus. Above 0, a minus as the second
  // argument closes the list even on a plus level, yet a star level stays null. An empty second
  // argument leaves the choice to the level's mark: minus gives closed, while an empty mark or +-
  // gives open.
  EXPECT_EQ(list_deployed(NewPGLListLevel(0, 'u', "-"), "-", 0), null);
  EXPECT_EQ(list_deployed(NewPGLListLevel(0, 'u', "-"), "-", 1), closed);
  EXPECT_EQ(list_deployed(NewPGLListLevel(0, 'u', "+"), "+", 1), open);
  EXPECT_EQ(list_deployed(NewPGLListLevel(0, 'u', "+"), "-", 1), closed);
  EXPECT_EQ(list_deployed(NewPGLListLevel(0, 'u', "-"), "", 2), closed);
  EXPECT_EQ(list_deployed(NewPGLListLevel(0, 'u', "*"), "-", 1), null);
  EXPECT_EQ(list_deployed(NewPGLListLevel(0, 'u', ""), "", 1), open);
  EXPECT_EQ(list_deployed(NewPGLListLevel(0, 'u', "+-"), "", 1), open);
}

TEST_F(PergalLists, NothingWithoutHtml) {
  PGLContext context;
  EXPECT_EQ(engine_->Analyse("- a\n- b\n", 0, PGL.RAW, "", context), "");
}

}  // namespace
}  // namespace qim::pergal
