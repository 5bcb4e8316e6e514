/*
 * Renders short texts through a Pergal engine and compares the HTML exactly with the expected
 * table markup. Cases within a test share the fixture's engine, while each render gets a new
 * PGLContext, so no context state passes between them. Expected tables come from one helper, so a
 * change to the wrapper or section order is made there.
 */
#include "Modules/Pergal/Tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qim::pergal {
namespace {

struct Case {
  std::string name, input, html;
};

// Sections appear even when empty, and empty attributes still leave the space after the tag name,
// giving "<table >".
std::string Table(const std::string& attributes, const std::string& head, const std::string& body,
                  const std::string& foot) {
  return "<div class=\"pgl-table\"><table " + attributes + "><thead>" + head + "</thead><tbody>" +
         body + "</tbody><tfoot>" + foot + "</tfoot></table></div>";
}

class PergalTables : public ::testing::Test {
 protected:
  std::string Render(const std::string& text) {
    PGLContext context;
    return engine_->Analyse(text, PGL.HTML, PGL.RAW, "", context);
  }
  // EXPECT_EQ lets the remaining cases run after a mismatch; the name tells which one failed.
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(Render(c.input), c.html) << c.name;
  }
  std::shared_ptr<Pergal> engine_ = NewPergal();
};

TEST_F(PergalTables, RowsAndCells) {
  // The bars before a cell give its span: "|||c" expects colspan 3. Header rows A and B return in
  // the footer as B, A, ahead of its own row F. In the escaped quote case, the input holds two
  // backslashes before the inner quote and the output one.
  Check({
      {"header and body", "[|\n|^ Item | Count\n| pen | 3\n|]",
       Table("", "<tr><th>Item</th><th>Count</th></tr>", "<tr><td>pen</td><td>3</td></tr>", "")},
      {"attributes as written", "[| class=\"wide\"\n| a\n|]",
       Table("class=\"wide\"", "", "<tr><td>a</td></tr>", "")},
      {"a closing bar gives an empty last cell", "[|\n| a | b |\n|]",
       Table("", "", "<tr><td>a</td><td>b</td><td></td></tr>", "")},
      {"column span", "[|\n|| a | b\n|||c\n|]",
       Table("", "", "<tr><td colspan=\"2\">a</td><td>b</td></tr><tr><td colspan=\"3\">c</td></tr>",
             "")},
      {"a single bar", "[|\n|\n|]", Table("", "", "<tr><td></td></tr>", "")},
      {"mirrored rows and footer", "[|\n|= A\n|= B\n|_ F\n| x\n|]",
       Table("", "<tr><th>A</th></tr><tr><th>B</th></tr>", "<tr><td>x</td></tr>",
             "<tr><th>B</th></tr><tr><th>A</th></tr><tr><th>F</th></tr>")},
      {"quoted cells hold bars", "[|\n| 'x | y' | \"p | q\" | z\n|]",
       Table("", "", "<tr><td>x | y</td><td>p | q</td><td>z</td></tr>", "")},
      {"quoted text over a line break", "[|\n| \"a\nb\" | c\n|]",
       Table("", "", "<tr><td>a\nb</td><td>c</td></tr>", "")},
      {"two quotes give an empty cell", "[|\n| \"\" | ''\n|]",
       Table("", "", "<tr><td></td><td></td></tr>", "")},
      {"mixed quotes are kept", "[|\n| \"a\" 'b'\n|]",
       Table("", "", "<tr><td>\"a\" 'b'</td></tr>", "")},
      {"escaped quote inside quotes", "[|\n| \"a\\\\\"b\" | c\n|]",
       Table("", "", "<tr><td>a\\\"b</td><td>c</td></tr>", "")},
      {"CRLF rows", "[|\r\n|^ H\r\n| d\r\n|]",
       Table("", "<tr><th>H</th></tr>", "<tr><td>d</td></tr>", "")},
      {"empty table", "[|\n|]", Table("", "", "", "")},
      {"Latin-1 bytes", "[|\n| caf\xe9 |\n|]",
       Table("", "", "<tr><td>caf\xe9</td><td></td></tr>", "")},
      {"surrounding text", "before\n\n[|\n| a\n|]\n\nafter",
       "<p>before</p>\n" + Table("", "", "<tr><td>a</td></tr>", "") + "\n\n<p>after</p>"},
  });
}

TEST_F(PergalTables, UnpairedQuotesAreNoTable) {
  // The quote opened before a never closes, so the "|]" after it must not end a table.
  EXPECT_EQ(Render("[|\n| \"a\n|]").find("pgl-table"), std::string::npos);
  // Here the closing "|]" is absent.
  EXPECT_EQ(Render("[|\n| a\n").find("pgl-table"), std::string::npos);
}

TEST_F(PergalTables, NothingWithoutHtml) {
  PGLContext context;
  // Format 0 replaces PGL.HTML, so even a well-formed table must yield an empty string.
  EXPECT_EQ(engine_->Analyse("[|\n| a\n|]", 0, PGL.RAW, "", context), "");
}

}  // namespace
}  // namespace qim::pergal
