#include "Modules/Pergal/Inline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MarkupRender.hpp"

namespace qim::pergal {
namespace {

using testing::Blocks;
using testing::LinkText;
using testing::RenderCase;
using testing::Running;

const std::string kChecked = " checked";
const std::string kDisabled = " disabled";

std::string Control(const std::string& class_type, const std::string& input_type,
                    const std::string& icon, const std::string& state) {
  return "<label class=\"pgl-icon " + class_type + "\"><input type=\"" + input_type +
         "\" readonly onclick=\"return false;\"" + state + " /><span data-icon=\"" + icon +
         "\"></span></label>";
}

std::string Checkbox(const std::string& state) {
  return Control("checkbox", "checkbox", "checkbox", state);
}
std::string Radio(const std::string& state) {
  return Control("radio-button", "radio", "radio_button", state);
}
std::string Tick(const std::string& state) {
  return Control("tick", "checkbox", "tick", state);
}

std::string ColorSample(const std::string& color) {
  return "<span class=\"pgl-color-sample\" style=\"background-color:" + color + "\" title=\"" +
         color + "\"><span data-sample=\"" + color + "\"></span><span class=\"color\">" + color +
         "</span></span>";
}

TEST(PergalInline, TextMarks) {
  const std::vector<RenderCase> cases = {
      {"a **b** c", "a <b>b</b> c"},
      {"**b**", "<b>b</b>"},
      {"x**b**", "x<b>b</b>"},
      {"**a*b**", "<b>a*b</b>"},
      {"**a***", "<b>a*</b>"},
      {"*i*", "<i>i</i>"},
      {"a *i* b", "a <i>i</i> b"},
      {"***x***", "<b><i>x</i></b>"},
      {"*a **b** c*", "<i>a <b>b</b> c</i>"},
      {"**line one\nline two**", "<b>line one\nline two</b>"},
      {"__u__", "<u>u</u>"},
      {"__a_b__", "<u>a_b</u>"},
      {"~~s~~", "<del>s</del>"},
      {"~~a~b~~", "<del>a~b</del>"},
      {"``c``", "<code>c</code>"},
      {"``a`b``", "<code>a`b</code>"},
      // The content of inline code is running text: marks render, nothing
      // is escaped.
      {"``**b**``", "<code><b>b</b></code>"},
      {"``a < b``", "<code>a < b</code>"},
      // Not marks: unclosed or empty.
      {"**open", "**open"},
      {"____", "____"},
      {"a ~~ b", "a ~~ b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Running(c.input), c.html) << c;
}

TEST(PergalInline, MarksNestInMarks) {
  const std::vector<RenderCase> cases = {
      {"**a __b ~~c~~__**", "<b>a <u>b <del>c</del></u></b>"},
      {"__*i* and ``k``__", "<u><i>i</i> and <code>k</code></u>"},
      {"~~[x] done~~", "<del>" + Checkbox(kChecked) + " done</del>"},
      {"**\\*not italic\\***", "<b>*not italic*</b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Running(c.input), c.html) << c;
}

TEST(PergalInline, Escapes) {
  const std::vector<RenderCase> cases = {
      {"\\(", "("},
      {"\\{", "{"},
      {"\\[", "["},
      {"\\*", "*"},
      {"\\\\", "\\"},
      // Any other character keeps its backslash.
      {"\\a\\_", "\\a\\_"},
      // The escape wins at the start; the bold pattern cannot use the
      // escaped star, so the italic match of the same pass is used.
      {"\\**b**", "*<i>b</i>*"},
      // What an escape gives is not analysed again.
      {"\\[x] \\[\\[#fff]]", "[x] [[#fff]]"},
      // One escaped bracket of two leaves a bracketed link.
      {"\\[[#fff]]",
       "[<a href=\"#fff\" target=\"_self\" title=\"#fff\" data-protocol=\"http\">#fff</a>]"},
      {"\\*\\*not bold\\*\\*", "**not bold**"},
      // A backslash before the stars keeps them from opening a mark.
      {"a\\**b**", "a*<i>b</i>*"},
  };
  for (const auto& c : cases) EXPECT_EQ(Running(c.input), c.html) << c;
}

TEST(PergalInline, FormControls) {
  const std::vector<RenderCase> cases = {
      {"[x]", Checkbox(kChecked)},
      {"[X]", Checkbox(kChecked)},
      {"[-]", Checkbox(kDisabled)},
      {"[ ]", Checkbox("")},
      {"(x)", Radio(kChecked)},
      {"(X)", Radio(kChecked)},
      {"(-)", Radio(kDisabled)},
      {"( )", Radio("")},
      {"{w}", Tick(kDisabled)},
      {"{W}", Tick(kDisabled)},
      {"{v}", Tick(kChecked)},
      {"{V}", Tick(kChecked)},
      {"{x}", Tick("")},
      {"{X}", Tick("")},
      {"a [x] b ( ) c", "a " + Checkbox(kChecked) + " b " + Radio("") + " c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Running(c.input), c.html) << c;
  EXPECT_EQ(Running("[x]"),
            "<label class=\"pgl-icon checkbox\"><input type=\"checkbox\" readonly "
            "onclick=\"return false;\" checked /><span data-icon=\"checkbox\"></span></label>");
}

TEST(PergalInline, ColorSamplesAndExclusions) {
  const std::vector<RenderCase> cases = {
      {"[[#ff0000]]",
       "<span class=\"pgl-color-sample\" style=\"background-color:#ff0000\" title=\"#ff0000\">"
       "<span data-sample=\"#ff0000\"></span><span class=\"color\">#ff0000</span></span>"},
      {"[[#ABC]]", ColorSample("#ABC")},
      {"[[#aabbccdd]]", ColorSample("#aabbccdd")},
      {"[[color dark blue]]", ColorSample("dark blue")},
      {"[[COLOR\tred]]", ColorSample("red")},
      // Two digits are no colour: the bracketed link form takes the text.
      {"[[#ab]]",
       "<a href=\"[#ab\" target=\"_self\" title=\"[#ab\" data-protocol=\"http\">[#ab</a>]"},
      {"[[!**raw** <i>]]", "<span class=\"pgl-excluded\">**raw** <i></span>"},
      {"[[!a]b\nc [x] ]]", "<span class=\"pgl-excluded\">a]b\nc [x] </span>"},
      {"x [[!]] y", "x <span class=\"pgl-excluded\"></span> y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Running(c.input), c.html) << c;
}

TEST(PergalInline, InsideLinkTextEscapesAndExclusionsStayText) {
  const std::vector<RenderCase> cases = {
      {"a \\*b", "a \\*b"},
      {"[[!x]]", "[[!x]]"},
      {"**b** [x] [[#fff]]", "<b>b</b> " + Checkbox(kChecked) + " " + ColorSample("#fff")},
      // The content of a mark is running text again, even inside a link.
      {"**\\*b**", "<b>*b</b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkText(c.input), c.html) << c;
  EXPECT_EQ(Running("[a \\*b](p.html )"),
            "<a href=\"p.html\" target=\"_self\" title=\"a \\*b\" data-protocol=\"http\">a "
            "\\*b</a>");
}

TEST(PergalInline, EscapeAtTheStartOfABlockStandsBeforeTheParagraph) {
  EXPECT_EQ(Blocks("\\*a **b**"), "*<p>a <b>b</b></p>");
  EXPECT_EQ(Blocks("text **bold**"), "<p>text <b>bold</b></p>");
}

TEST(PergalInline, NothingWithoutTheHTMLLanguage) {
  EXPECT_EQ(Running("a **b** *c* __d__ ~~e~~ ``f`` [x] (x) {v} [[#fff]] [[!g]] \\* h", 0),
            "a" + std::string(12, ' ') + "h");
}

TEST(PergalInline, BoldOrItalicLeavesTheCharacterBeforeTheStarsOutside) {
  const PGLModule* bold = testing::Engine().Module("bold");
  ASSERT_NE(bold, nullptr);
  PatternMatch m = BoldOrItalicModelMethod("ab **c** d", bold->patterns);
  ASSERT_TRUE(m.Ok);
  EXPECT_EQ(m.Groups, (std::vector<std::string_view>{"**c**", "c"}));
  EXPECT_EQ(m.Span, (std::vector<int64_t>{3, 8}));
  m = BoldOrItalicModelMethod("**c**", bold->patterns);
  EXPECT_EQ(m.Span, (std::vector<int64_t>{0, 5}));
  EXPECT_FALSE(BoldOrItalicModelMethod("\\**c*", bold->patterns).Ok);
}

// More than a mebibyte of marks that never close, or that nest as deep as the
// text allows, must render and end.
TEST(PergalInline, HostileMarksFinish) {
  constexpr size_t kSize = (1 << 20) + 3;
  for (const char* unit : {"**a", "*", "__a", "~~a", "``a", "\\", "[[!a", "[[#", "{", "a*b**"}) {
    std::string text;
    while (text.size() < kSize) text += unit;
    const std::string html = Running(text);
    EXPECT_FALSE(html.empty()) << unit;
  }
  // Unclosed: the text comes back as it is.
  std::string open = "**" + std::string(kSize, 'a');
  EXPECT_EQ(Running(open), open);
  open = std::string(kSize, '_') + "a_";
  EXPECT_EQ(Running(open), open);

  // Stars alone nest italic in italic as deep as the engine lets analyses
  // nest, each level over the whole text, so this one is kept smaller.
  const std::string stars(kSize / 8, '*');
  const std::string html = Running(stars);
  EXPECT_EQ(html.rfind("<i><i><i>", 0), 0u);
  size_t opened = 0;
  size_t closed = 0;
  for (size_t at = html.find("<i>"); at != std::string::npos; at = html.find("<i>", at + 1)) {
    ++opened;
  }
  for (size_t at = html.find("</i>"); at != std::string::npos; at = html.find("</i>", at + 1)) {
    ++closed;
  }
  EXPECT_EQ(opened, closed);
}

}  // namespace
}  // namespace qim::pergal
