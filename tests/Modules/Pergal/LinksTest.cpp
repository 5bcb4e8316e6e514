/*
 * Checks how running text becomes anchors in three notations: an address in parentheses with
 * optional text in brackets, an address inside brackets, and a bare address. Each table pairs an
 * input with its exact HTML, mostly built by one helper, so the order of attributes counts as well
 * as their values. Later tests cover marks and links inside link text, output without HTML, and
 * inputs of over a mebibyte that must finish with an exact result.
 */
#include "Modules/Pergal/Links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MarkupRender.hpp"

namespace qim::pergal {
namespace {

using testing::RenderCase;
using testing::Running;

// Title and text are separate arguments because they can differ even when the markup gives no
// title: the title keeps the raw link text, while the visible text is rendered.
std::string Anchor(const std::string& href, const std::string& target, const std::string& title,
                   const std::string& protocol, const std::string& text) {
  return "<a href=\"" + href + "\" target=\"" + target + "\" title=\"" + title +
         "\" data-protocol=\"" + protocol + "\">" + text + "</a>";
}

TEST(PergalLinks, ParenthesisedForm) {
  // The https and ftp addresses get the target _blank, mailto and relative ones _self.
  // data-protocol is lower-cased while href keeps its capitals, and it falls back to http when no
  // scheme is written. A title loses its quotes and outer blanks; without a title the link text
  // serves, and without a text the address does.
  const std::vector<RenderCase> cases = {
      {"[Docs](https://Example.org/a?b=1 )",
       "<a href=\"https://Example.org/a?b=1\" target=\"_blank\" title=\"Docs\" "
       "data-protocol=\"https\">Docs</a>"},
      {"[Docs](HTTPS://example.org )",
       Anchor("HTTPS://example.org", "_blank", "Docs", "https", "Docs")},
      {"[Docs](page.html \"Manual\")", Anchor("page.html", "_self", "Manual", "http", "Docs")},
      {"[Docs](page.html 'Manual')", Anchor("page.html", "_self", "Manual", "http", "Docs")},
      {"[Docs](page.html see this)", Anchor("page.html", "_self", "see this", "http", "Docs")},
      {"[Docs](page.html \t \"  spaced  \"  )",
       Anchor("page.html", "_self", "spaced", "http", "Docs")},
      {"[ Docs ](page.html )", Anchor("page.html", "_self", "Docs", "http", "Docs")},
      // A quoted title keeps its backslash pairs as written.
      {"[D](p \"a \\\\\" b\")", Anchor("p", "_self", "a \\\\\" b", "http", "D")},
      {"(page.html )", Anchor("page.html", "_self", "page.html", "http", "page.html")},
      // Any parenthesised pair of words is a link.
      {"apples (and pears)", "apples " + Anchor("and", "_self", "pears", "http", "and")},
      {"[Mail](mailto:me@example.org )",
       Anchor("mailto:me@example.org", "_self", "Mail", "mailto", "Mail")},
      {"[Files](ftp://host/f.txt )", Anchor("ftp://host/f.txt", "_blank", "Files", "ftp", "Files")},
  };
  for (const auto& c : cases) EXPECT_EQ(Running(c.input), c.html) << c;
}

TEST(PergalLinks, BracketedForm) {
  // In the telephone case the number ends where the words begin: its blanks are removed to give
  // tel:+00123456789, and Call us becomes the text. Where tel: or mailto: is added to an address
  // written without a scheme, data-protocol stays http, unlike the written-out mailto: of the
  // parenthesised form.
  const std::vector<RenderCase> cases = {
      {"[page.html]", Anchor("page.html", "_self", "page.html", "http", "page.html")},
      {"[page.html the page]", Anchor("page.html", "_self", "the page", "http", "the page")},
      {"[+00 123 456 789 Call us]",
       "<a href=\"tel:+00123456789\" target=\"_self\" title=\"Call us\" "
       "data-protocol=\"http\">Call us</a>"},
      {"[12345]", Anchor("tel:12345", "_self", "12345", "http", "12345")},
      {"[me@example.org write]",
       Anchor("mailto:me@example.org", "_self", "write", "http", "write")},
      {"[https://example.org/x Example]",
       Anchor("https://example.org/x", "_blank", "Example", "https", "Example")},
      // Without a blank before ")" the parenthesised form does not match: the
      // brackets make a link of their own and the address a bare one.
      {"[Docs](https://example.org)",
       Anchor("Docs", "_self", "Docs", "http", "Docs") + "(" +
           Anchor("https://example.org", "_blank", "https://example.org", "https",
                  "https://example.org") +
           ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Running(c.input), c.html) << c;
}

TEST(PergalLinks, BareAddresses) {
  // A bare address takes in a final period but stops before a closing angle bracket. Title and
  // text repeat it as written; a recognised mail address gains mailto: in href alone.
  const std::vector<RenderCase> cases = {
      {"see https://example.org/a_b.",
       "see " + Anchor("https://example.org/a_b.", "_blank", "https://example.org/a_b.", "https",
                       "https://example.org/a_b.")},
      {"HTTP://EXAMPLE.ORG",
       Anchor("HTTP://EXAMPLE.ORG", "_blank", "HTTP://EXAMPLE.ORG", "http", "HTTP://EXAMPLE.ORG")},
      {"<https://example.org>", "<" +
                                    Anchor("https://example.org", "_blank", "https://example.org",
                                           "https", "https://example.org") +
                                    ">"},
      {"mail me@example.org now",
       "mail " +
           Anchor("mailto:me@example.org", "_self", "me@example.org", "http", "me@example.org") +
           " now"},
      // Capitals fail the e-mail test: the address is linked as written.
      {"Me@example.org",
       Anchor("Me@example.org", "_self", "Me@example.org", "http", "Me@example.org")},
      {"ab://x", "ab://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Running(c.input), c.html) << c;
}

TEST(PergalLinks, LinkTextIsRenderedWithMarksButNotLinks) {
  const std::vector<RenderCase> cases = {
      {"[**Docs**](page.html )", Anchor("page.html", "_self", "**Docs**", "http", "<b>Docs</b>")},
      {"[*a* __b__ {v}](page.html )",
       Anchor("page.html", "_self", "*a* __b__ {v}", "http",
              "<i>a</i> <u>b</u> <label class=\"pgl-icon tick\"><input type=\"checkbox\" "
              "readonly onclick=\"return false;\" checked /><span "
              "data-icon=\"tick\"></span></label>")},
      // A link written inside a link's text is not made...
      {"[see https://x.org](page.html )",
       Anchor("page.html", "_self", "see https://x.org", "http", "see https://x.org")},
      {"[mail a@b.org](page.html )",
       Anchor("page.html", "_self", "mail a@b.org", "http", "mail a@b.org")},
      // ...but inside bold text that stands in a link's text it is.
      {"[**see https://x.org**](page.html )",
       Anchor("page.html", "_self", "**see https://x.org**", "http",
              "<b>see " +
                  Anchor("https://x.org", "_blank", "https://x.org", "https", "https://x.org") +
                  "</b>")},
  };
  for (const auto& c : cases) EXPECT_EQ(Running(c.input), c.html) << c;
}

TEST(PergalLinks, NothingWithoutTheHTMLLanguage) {
  // Ordinary text still passes with language 0 while both links become empty, so the three blanks
  // that stood around and between them meet.
  EXPECT_EQ(Running("a [Docs](page.html ) https://x.org b", 0), "a   b");
}

TEST(PergalLinks, HostileBracketsFinish) {
  // That is 1,048,579 bytes. Scanning to the end of the text again from each opening bracket would
  // take around 10^12 steps, so such a search would not finish in reasonable time.
  constexpr size_t kSize = (1 << 20) + 3;
  // Brackets and parentheses that never close come back as they are.
  for (const char* unit : {"[", "(", "[a", "(a b", "[[", "((!image a", "[a (b"}) {
    std::string text;
    while (text.size() < kSize) text += unit;
    EXPECT_EQ(Running(text), text) << unit;
  }
  // A mebibyte of small links.
  std::string text;
  std::string html;
  const std::string anchor = Anchor("a", "_self", "a", "http", "a");
  while (text.size() < kSize) {
    // The parenthesis is never closed, so each unit gives one bracketed link followed by a literal
    // parenthesis.
    text += "[a](";
    html += anchor + "(";
  }
  EXPECT_EQ(Running(text), html);
  // One link whose text is a mebibyte of marks.
  std::string marks;
  std::string rendered;
  while (marks.size() < kSize) {
    marks += "ab *c* ";
    rendered += "ab <i>c</i> ";
  }
  // The link text ends in a blank, which is trimmed from both results: Trim takes it off the
  // expected title and substr off the rendered copy.
  EXPECT_EQ(Running("[" + marks + "](page.html )"),
            Anchor("page.html", "_self", std::string(Trim(marks)), "http",
                   rendered.substr(0, rendered.size() - 1)));
}

}  // namespace
}  // namespace qim::pergal
