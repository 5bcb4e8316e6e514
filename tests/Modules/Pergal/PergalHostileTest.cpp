// Pathological documents: each must render, completely and soon, without
// exhausting the stack or memory.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qim::pergal
