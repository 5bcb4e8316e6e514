// Pathological documents: each must render, completely and soon, without
// exhausting the stack or memory.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class PergalHostile : public ::testing::Test {
 protected:
  std::string Html(const std::string& body) {
    return engine_->Process("\"\"\"pgl\n" + body + "\n\"\"\"", PGL.HTML, "").first;
  }
  std::shared_ptr<Pergal> engine_ = NewPergal();
  std::string html_;
};

TEST_F(PergalHostile, OneMebibyteLine) {
  const std::string line(1 << 20, 'a');
  const std::string html = Html(line);
  EXPECT_NE(html.find("<p>" + line + "</p>"), std::string::npos);
}

TEST_F(PergalHostile, OneMebibyteOfMarkCharacters) {
  // Stars, brackets, quotes and fences that never pair up as a module wants.
  for (const std::string piece : {"*", "[", "(", "\"", "`", "|", "> ", "#", "-"}) {
    const std::string html = Html(Repeat(piece, (1 << 20) / piece.size()));
    EXPECT_NE(html.find("pgl-process-and-loaded"), std::string::npos) << piece;
  }
}

TEST_F(PergalHostile, DeepListMarks) {
  // One item nested 100 000 levels deep by its mark, then a sawtooth of
  // indentation that opens and closes levels all along.
  std::string html = Html("- a\n" + std::string(100000, '-') + " deep\n- b\n");
  EXPECT_EQ(Count(html, "<ul"), 2u);
  EXPECT_EQ(Count(html, "</ul>"), 2u);

  std::string saw;
  for (int i = 0; i < 100000; ++i) saw += std::string(static_cast<size_t>(i % 10), ' ') + "- x\n";
  html = Html(saw);
  EXPECT_EQ(Count(html, "<ul"), Count(html, "</ul>"));
  EXPECT_EQ(Count(html, "<li>"), 100000u);
}

TEST_F(PergalHostile, UnclosedFencesAndQuotes) {
  // Block marks that open without closing, code fences that never close, a
  // table whose quote never closes, and a quote that runs to the end.
  std::string html = engine_->Process(Repeat("```pgl\n", 50000), PGL.HTML, "").first;
  EXPECT_EQ(Count(html, "pgl-process-and-loaded"), 25000u);

  html = Html("```js\n" + Repeat("code line\n", 100000));
  EXPECT_NE(html.find("code line"), std::string::npos);

  html = Html("[|\n| \"" + Repeat("cell | text\n", 100000) + "|]");
  EXPECT_EQ(html.find("pgl-table"), std::string::npos);

  html = Html("> " + Repeat("quoted line\n", 100000));
  EXPECT_EQ(Count(html, "<blockquote"), 1u);
}

TEST_F(PergalHostile, LargeTablesAndLists) {
  html_ = Html("[|\n" + Repeat("| a | 'b' | \"c\" |\n", 50000) + "|]");
  EXPECT_EQ(Count(html_, "<tr>"), 50000u);

  html_ = Html("[|\n" + Repeat("|= h\n", 20000) + "|]");
  EXPECT_EQ(Count(html_, "<th>h</th>"), 40000u);
}

TEST_F(PergalHostile, ManyEqualHeadings) {
  const std::string html = Html(Repeat("# A\n\n", 20000) + "end");
  EXPECT_NE(html.find("id=\"A-20000\""), std::string::npos);
  EXPECT_EQ(html.find("id=\"A-20001\""), std::string::npos);
}

// Documents of 1 MiB made of one repeated shape each: marks that nest to the
// depth limit, marks that keep overtaking each other's cached matches, and
// marks that open without closing. Each must render completely, with output
// of a size in proportion to its input; how fast is measured by the
// benchmark (Hostile/<shape> in bench/PergalBench.cpp), not here.
struct HostileShape {
  std::string name;
  std::function<std::string()> body;
};

std::ostream& operator<<(std::ostream& out, const HostileShape& shape) {
  return out << shape.name;
}

constexpr size_t kMebibyte = 1 << 20;

std::string Fill(const std::string& piece) {
  return Repeat(piece, (kMebibyte + piece.size() - 1) / piece.size());
}

const std::vector<HostileShape> kShapes = {
    {"LetterThenStars", [] { return "a" + std::string(kMebibyte, '*'); }},
    {"StarsAroundALetter",
     [] { return std::string(kMebibyte / 2, '*') + "a" + std::string(kMebibyte / 2, '*'); }},
    {"StarLetterSpace", [] { return Fill("*a "); }},
    {"CheckboxThenParenthesis", [] { return Fill("[x]("); }},
    {"LinkOpenings", [] { return Fill("[a]("); }},
    {"EscapesAtALineStart", [] { return Fill("\\*"); }},
    {"EscapedBracketLines", [] { return Fill("\\[x\n"); }},
    {"MediaAtALineStart", [] { return Fill("((!image a.png))"); }},
    {"MediaLines", [] { return Fill("((!icon i.svg))\n"); }},
    {"CodeDocQuotes", [] { return "[[@A.f(T" + Fill("\"\"") + " x)]]"; }},
};

class PergalHostileShape : public ::testing::TestWithParam<HostileShape> {};

TEST_P(PergalHostileShape, RendersWithOutputInProportion) {
  auto engine = NewPergal();
  const std::string body = GetParam().body();
  const std::string html = engine->Process("\"\"\"pgl\n" + body + "\n\"\"\"", PGL.HTML, "").first;
  EXPECT_NE(html.find("pgl-process-and-loaded"), std::string::npos);
  EXPECT_LT(html.size(), 64 * body.size() + 4096);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PergalHostileShape, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<HostileShape>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace qim::pergal
