/*
 * Renders small texts with the complete engine and compares the exact HTML of titles, paragraphs
 * and quotes, line breaks between blocks included. Most tests hand a table of named cases to the
 * fixture, which renders them one by one with a shared engine but a new context for each. Since
 * the other modules take part as well, a line that fails to be a title can come out as a list item
 * or a paragraph.
 */
#include "Modules/Pergal/Headings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qim::pergal {
namespace {

// The name is only printed when a case fails.
struct Case {
  std::string name, input, html;
};

class PergalHeadings : public ::testing::Test {
 protected:
  // A new context for each text keeps cases independent: several of them expect the plain id
  // Intro, which must not become Intro-2 because an earlier case used it.
  std::string Render(const std::string& text) {
    PGLContext context;
    return engine_->Analyse(text, PGL.HTML, PGL.RAW, "", context);
  }
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(Render(c.input), c.html) << c.name;
  }
  // The test framework builds a new fixture for each test, so the engine is shared by the cases of
  // one test but not between tests.
  std::shared_ptr<Pergal> engine_ = NewPergal();
};

// The id is passed in rather than derived, so the tests state outright how a title turns into an
// id. Title and inner text are inserted without escaping.
std::string H(int level, const std::string& id, const std::string& title,
              const std::string& inner) {
  const std::string n = std::to_string(level);
  return "<h" + n + " class=\"pgl-title\" id=\"" + id + "\" title=\"" + title +
         "\" data-test=\"jojo\"><span>" + inner + "</span></h" + n + ">";
}

// A title needs two line breaks after it; with one or none the line goes to another block type.
// Six is the deepest level, so a seventh hash stays in the text. In ids, a run of other characters
// becomes one hyphen and none remains at the ends: the tags, blanks and ampersand of the markup
// case leave em-x-em-y.
TEST_F(PergalHeadings, Titles) {
  Check({
      {"hash form", "## Intro\n\n", H(2, "Intro", "Intro", "Intro")},
      {"no blank after the hashes", "#Intro\n\n", H(1, "Intro", "Intro", "Intro")},
      {"equals form keeps blanks before the closing run", "== Intro ==\n\n",
       H(2, "Intro", "Intro ", "Intro ")},
      {"closing run length need not match", "=== A =\n\n", H(3, "A", "A ", "A ")},
      {"seven hashes", "####### Seven\n\n", H(6, "Seven", "# Seven", "# Seven")},
      {"all the line breaks are taken", "# A\n\n\n\nrest", H(1, "A", "A", "A") + "<p>rest</p>"},
      {"CRLF breaks", "# A\r\n\r\nrest", H(1, "A", "A", "A") + "<p>rest</p>"},
      {"content as written", "# <em>x</em> & y\n\n",
       H(1, "em-x-em-y", "<em>x</em> & y", "<em>x</em> & y")},
      {"Latin-1 bytes", "# Caf\xe9 au lait\n\n",
       H(1, "Caf-au-lait", "Caf\xe9 au lait", "Caf\xe9 au lait")},
      {"a single break: hash line is a list item", "# Title\n",
       "<ol class=\"pgl-list\" data-deployed=\"null\"><li>Title</li></ol>"},
      {"a single break: equals line is a paragraph", "= Title =\n", "<p>= Title =</p>"},
      {"last line without break", "# Title", "<p># Title</p>"},
  });
}

// All three titles must be in one text, because numbering starts over with each call of Render.
// The first keeps the plain id and the second gets 2.
TEST_F(PergalHeadings, RepeatedTitlesGetNumberedIds) {
  EXPECT_EQ(Render("# Intro\n\n# Intro\n\n# Intro\n\n"), H(1, "Intro", "Intro", "Intro") +
                                                             H(1, "Intro-2", "Intro", "Intro") +
                                                             H(1, "Intro-3", "Intro", "Intro"));
}

// A paragraph runs up to an empty line and takes one line break with it. Four breaks between a and
// b therefore leave three in the output.
TEST_F(PergalHeadings, Paragraphs) {
  Check({
      {"lines stay together", "line one\nline two\n\nnext",
       "<p>line one\nline two</p>\n<p>next</p>"},
      {"blanks at both ends removed", "  text  \n", "<p>text</p>"},
      {"a heading line after text belongs to the paragraph", "text\n## Head\n\n",
       "<p>text\n## Head</p>\n"},
      {"a list line after text belongs to the paragraph", "text\n- item\n", "<p>text\n- item</p>"},
      {"a quote line after text belongs to the paragraph", "text\n> q\n", "<p>text\n> q</p>"},
      {"a line of spaces is not empty", "a\n   \nb", "<p>a\n   \nb</p>"},
      {"blank lines between blocks stay", "a\n\n\n\nb", "<p>a</p>\n\n\n<p>b</p>"},
      {"markup is not escaped", "<b>&</b>", "<p><b>&</b></p>"},
  });
}

TEST_F(PergalHeadings, Quotes) {
  // Stops before the closing bracket of the tag, so that a case can add data-quote-type or close
  // it directly.
  const std::string open = "<blockquote class=\"pgl-quote\"";
  Check({
      {"plain", "> plain", open + "><div class=\"text\">plain</div></blockquote>"},
      {"mapped type", "> [!?] Why?",
       open + " data-quote-type=\"ask\"><div class=\"quote-type\"><span data-icon=\"ask\"></span>"
              "</div><div class=\"text\"> Why?</div></blockquote>"},
      {"type with its name", "> [!note Read this] text",
       open + " data-quote-type=\"note\"><div class=\"quote-type\"><span data-icon=\"note\"></span>"
              "<span class=\"quote-type-name\">Read this</span></div><div class=\"text\"> "
              "text</div></blockquote>"},
      {"hash is a note", "> [!#]",
       open + " data-quote-type=\"note\"><div class=\"quote-type\"><span data-icon=\"note\"></span>"
              "</div><div class=\"text\"></div></blockquote>"},
      {"keys are exact", "> [!q] x",
       open + " data-quote-type=\"q\"><div class=\"quote-type\"><span data-icon=\"q\"></span>"
              "</div><div class=\"text\"> x</div></blockquote>"},
      {"other mapped types", "> [!!]\n\n> [!>]\n\n> [!Q]",
       open +
           " data-quote-type=\"warning\"><div class=\"quote-type\"><span "
           "data-icon=\"warning\"></span></div><div class=\"text\"></div></blockquote>\n\n" +
           open +
           " data-quote-type=\"answer\"><div class=\"quote-type\"><span "
           "data-icon=\"answer\"></span></div><div class=\"text\"></div></blockquote>\n\n" +
           open +
           " data-quote-type=\"comment\"><div class=\"quote-type\"><span "
           "data-icon=\"comment\"></span></div><div class=\"text\"></div></blockquote>"},
      {"user", "> [!@Editor] Hello",
       open + " data-quote-type=\"@Editor\"><div class=\"quote-type\"><span "
              "data-avatar=\"editor\"></span><span class=\"user\">editor</span></div><div "
              "class=\"text\"> Hello</div></blockquote>"},
      {"user without type text written", "> [!@Ann Admin] Hi",
       open + " data-quote-type=\"@Ann\"><div class=\"quote-type\"><span "
              "data-avatar=\"ann\"></span><span class=\"user\">ann</span></div><div "
              "class=\"text\"> Hi</div></blockquote>"},
      {"continuation lines as they stand, up to an empty line", "> a\n> b\nc\n\nd",
       open + "><div class=\"text\">a\n> b\nc\n</div></blockquote>\n<p>d</p>"},
  });
}

// Render always asks for HTML, so the engine is called directly with 0. The blocks are still
// recognised and consume their breaks: the title takes both of its own, the paragraph one of two,
// and the remaining one is the whole output.
TEST_F(PergalHeadings, NothingWithoutHtml) {
  PGLContext context;
  EXPECT_EQ(engine_->Analyse("# A\n\ntext\n\n> q", 0, PGL.RAW, "", context), "\n");
}

}  // namespace
}  // namespace qim::pergal
