/*
 * Renders signature blocks such as [[@A.f(int a)]] through the markup engine and compares the HTML
 * with expected text: a legend, a division of description spans and a table with one row per
 * accepted argument. Span and Row build expected pieces, while Rows and Count cut pieces out of
 * the real output so that a test can look at the arguments alone. Two further tests hold
 * ProtectSubArguments against a plain repeated replacement, on chosen and on seeded random texts,
 * and feed inputs of a mebibyte or more through the whole path.
 */
#include "Modules/Pergal/CodeDocs.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "MarkupRender.hpp"

namespace qim::pergal {
namespace {

using testing::Blocks;

// The same row stands in both the head and the foot of the table, so an expected block contains it
// twice. Its cells carry no data-i18n-without attribute, unlike the body cells that Row builds.
const std::string kHeader =
    "<tr><th data-i18n=\"name\" title=\"Name\">Name</th><th data-i18n=\"required\" "
    "title=\"Required\">Required</th><th data-i18n=\"nullable\" "
    "title=\"Nullable\">Nullable</th><th data-i18n=\"typed\" title=\"Typed\">Typed</th><th "
    "data-i18n=\"default_value\" title=\"Default value\">Default value</th></tr>";

// The value goes in as given, so callers pass it in its output form, for example with angle
// brackets already escaped. css and key are separate because they can differ: a return type has
// the class return-type but the key return. Spans without data-i18n-without, such as the required
// flag of an argument, cannot be built here and are written out by hand.
std::string Span(const std::string& css, const std::string& key, const std::string& title,
                 const std::string& value) {
  return "<span class=\"" + css + "\" data-i18n=\"" + key +
         "\" data-i18n-without=\"true\" title=\"" + title + "\">" + value + "</span>";
}

// Nothing is escaped here either: typed and default_value must already look as they do in the
// output. An argument without a default passes an empty string, which leaves the last cell empty
// but present.
std::string Row(const std::string& name, bool required, bool nullish, const std::string& typed,
                const std::string& default_value) {
  return "<tr><td data-i18n=\"name\" data-i18n-without=\"true\" title=\"Name\">" + name +
         "</td><td data-i18n=\"required\" data-i18n-without=\"true\" title=\"Required\">" +
         (required ? "True" : "False") +
         "</td><td data-i18n=\"nullish\" data-i18n-without=\"true\" title=\"Nullish\">" +
         (nullish ? "True" : "False") +
         "</td><td data-i18n=\"typed\" data-i18n-without=\"true\" title=\"Typed\">" + typed +
         "</td><td data-i18n=\"default_value\" data-i18n-without=\"true\" "
         "title=\"Default value\">" +
         default_value + "</td></tr>";
}

// The description and the first body row are spelled out in full, so the markup that Span and Row
// produce elsewhere is pinned by literal text at least once. The exclamation mark has two meanings
// in this input: before the owner it makes the access private, before an argument type it makes
// the argument required. Only a therefore gets the required span, and only b, with its default of
// 5, gets the default_value span.
TEST(PergalCodeDocs, MethodWithArguments) {
  EXPECT_EQ(
      Blocks("[[@[int] !MyClass.method(!string a, int b = 5)]]"),
      "<fieldset class=\"pgl-code-doc\" data-arguments-l=\"2\"><legend>MyClass.method</legend>"
      "<div class=\"description\">"
      "<span class=\"return-type\" data-i18n=\"return\" data-i18n-without=\"true\" "
      "title=\"Return\">int</span>"
      "<span class=\"environment\" data-i18n=\"environment\" data-i18n-without=\"true\" "
      "title=\"Environment\">object</span>"
      "<span class=\"access\" data-i18n=\"access\" data-i18n-without=\"true\" "
      "title=\"Access\">private</span>"
      "<span class=\"full-method\" data-i18n=\"method\" data-i18n-without=\"true\" "
      "title=\"Method\">MyClass.method</span>"
      "<span class=\"arguments\" data-i18n=\"arguments\" data-i18n-without=\"true\" "
      "title=\"Arguments\">"
      "<span class=\"argument\"><span class=\"required\" data-i18n=\"required\" "
      "title=\"Required\">Required</span>"
      "<span class=\"typed\" data-i18n=\"typed\" data-i18n-without=\"true\" "
      "title=\"Typed\">string</span>"
      "<span class=\"name\" data-i18n=\"name\" data-i18n-without=\"true\" "
      "title=\"Name\">a</span></span>"
      "<span class=\"argument\"><span class=\"typed\" data-i18n=\"typed\" "
      "data-i18n-without=\"true\" title=\"Typed\">int</span>"
      "<span class=\"name\" data-i18n=\"name\" data-i18n-without=\"true\" "
      "title=\"Name\">b</span>"
      "<span class=\"default_value\" data-i18n=\"default_value\" title=\"Default "
      "value\">5</span></span></span>"
      "</div><div class=\"pgl-table definition\"><table><thead>" +
          kHeader +
          "</thead><tbody>"
          "<tr><td data-i18n=\"name\" data-i18n-without=\"true\" title=\"Name\">a</td>"
          "<td data-i18n=\"required\" data-i18n-without=\"true\" title=\"Required\">True</td>"
          "<td data-i18n=\"nullish\" data-i18n-without=\"true\" title=\"Nullish\">False</td>"
          "<td data-i18n=\"typed\" data-i18n-without=\"true\" title=\"Typed\">string</td>"
          "<td data-i18n=\"default_value\" data-i18n-without=\"true\" title=\"Default "
          "value\"></td></tr>" +
          Row("b", false, false, "int", "5") + "</tbody><tfoot>" + kHeader +
          "</tfoot></table></div></fieldset>");
}

// Covers the part before the argument list. A dot between owner and name gives the environment
// object and a colon gives static, yet both are shown with a dot, so Math:max becomes Math.max. No
// access mark means global, a question mark protected and an exclamation mark private; a missing
// return type is shown as void.
TEST(PergalCodeDocs, DescriptionOfTheElement) {
  struct Case {
    std::string input;
    std::string description;  // the description division's spans
    std::string legend;
  };
  const std::string object = Span("environment", "environment", "Environment", "object");
  // Left open on purpose: each case appends its own method name and the closing tag.
  const std::string full =
      "<span class=\"full-method\" data-i18n=\"method\" "
      "data-i18n-without=\"true\" title=\"Method\">";
  auto ret = [](const std::string& type) { return Span("return-type", "return", "Return", type); };
  auto access = [](const std::string& a) { return Span("access", "access", "Access", a); };
  auto reference = [](const std::string& kind) {
    return Span("reference", "reference", "Reference", kind);
  };
  const std::string constant = Span("constant", "constant", "Constant", "constant");
  // The order of the joined spans is part of the expectation: reference, return type, constant,
  // environment, access, method, default value. Optional ones are simply absent. Parentheses may
  // be missing too, and the argument count is then 0 just as with an empty pair.
  const std::vector<Case> cases = {
      {"[[@Util.run()]]", ret("void") + object + access("global") + full + "Util.run</span>",
       "Util.run"},
      {"[[@Math:max()]]",
       ret("void") + Span("environment", "environment", "Environment", "static") +
           access("global") + full + "Math.max</span>",
       "Math.max"},
      {"[[@?&Cls.m]]",
       reference("reference") + ret("void") + object + access("protected") + full + "Cls.m</span>",
       "Cls.m"},
      {"[[@*!Cls.m]]",
       reference("pointer") + ret("void") + object + access("private") + full + "Cls.m</span>",
       "Cls.m"},
      {"[[@[Map<K, V>] a.b.c ]]",
       ret("Map&lt;K, V&gt;") + object + access("global") + full + "a.b.c</span>", "a.b.c"},
      {"[[@=Math.ANSWER = 42]]",
       ret("void") + constant + object + access("global") + full + "Math.ANSWER</span>" +
           Span("default-value", "default_value", "Default value", "42"),
       "Math.ANSWER"},
      // The default value is written as matched.
      {"[[@Cfg.limit = a < b ]]",
       ret("void") + object + access("global") + full + "Cfg.limit</span>" +
           Span("default-value", "default_value", "Default value", "a < b"),
       "Cfg.limit"},
  };
  // All cases are free of arguments, so the count of 0 and the empty table body are fixed here and
  // only the legend and the description vary.
  for (const auto& c : cases) {
    EXPECT_EQ(Blocks(c.input),
              "<fieldset class=\"pgl-code-doc\" data-arguments-l=\"0\"><legend>" + c.legend +
                  "</legend><div class=\"description\">" + c.description +
                  "</div><div class=\"pgl-table definition\"><table><thead>" + kHeader +
                  "</thead><tbody></tbody><tfoot>" + kHeader + "</tfoot></table></div></fieldset>")
        << c.input;
  }
}

// The rows of the table body of one rendered block.
std::string Rows(const std::string& html) {
  // Both tags are looked up before cutting, since substr throws when its start is npos. Returning
  // the whole output instead makes the failed comparison show what was rendered.
  const size_t start = html.find("<tbody>");
  const size_t end = html.find("</tbody>");
  if (start == std::string::npos || end == std::string::npos) return "no table: " + html;
  // 7 is the length of the opening tbody tag, so the result starts right after it and ends before
  // the closing tag.
  return html.substr(start + 7, end - start - 7);
}

// Reads the digits between the quotes of the data-arguments-l attribute as text, so a block with
// two arguments yields "2". The word none means that no signature block was rendered, which keeps
// that case apart from a count of "0".
std::string Count(const std::string& html) {
  const std::string key = "data-arguments-l=\"";
  const size_t start = html.find(key);
  if (start == std::string::npos) return "none";
  return html.substr(start + key.size(), html.find('"', start + key.size()) - start - key.size());
}

TEST(PergalCodeDocs, Arguments) {
  struct Case {
    std::string input;
    std::string count;
    std::string rows;
  };
  const std::vector<Case> cases = {
      // Commas inside angle brackets and quotes do not split arguments.
      {"[[@A.f(Map< string , int > m, string s = \"a,b\", char c = 'x,y')]]", "3",
       Row("m", false, false, "Map&lt;string, int&gt;", "") +
           Row("s", false, false, "string", "\"a,b\"") + Row("c", false, false, "char", "'x,y'")},
      {"[[@A.f(Map<List<int>, Set<K,V>> m = make<T>(), int n)]]", "2",
       Row("m", false, false, "Map&lt;List&lt;int&gt;, Set&lt;K, V&gt;&gt;", "make&lt;T&gt;()") +
           Row("n", false, false, "int", "")},
      // Pieces without a blank between type and name are skipped.
      {"[[@A.f(a, int b,)]]", "1", Row("b", false, false, "int", "")},
      {"[[@A.f(?!int c, !?int d)]]", "2",
       Row("c", true, true, "int", "") + Row("d", true, true, "int", "")},
      {"[[@A.f(int a,\n    int b)]]", "2",
       Row("a", false, false, "int", "") + Row("b", false, false, "int", "")},
      // The name gets its protected text back, like type and default value.
      {"[[@A.f(string 'n,m')]]", "1", Row("'n,m'", false, false, "string", "")},
      // Mark texts written by the document itself never show.
      {"[[@A.f(T ###@&&_7_&&@### x)]]", "1", Row("x", false, false, "T", "")},
      {"[[@A.f()]]", "0", ""},
  };
  // Count and rows are checked separately because a wrongly split argument can change either one.
  // The search for ###@ makes sure that no placeholder is left anywhere in the output, including
  // the description spans that Rows does not cover.
  for (const auto& c : cases) {
    const std::string html = Blocks(c.input);
    EXPECT_EQ(Count(html), c.count) << c.input;
    EXPECT_EQ(Rows(html), c.rows) << c.input;
    EXPECT_EQ(html.find("###@"), std::string::npos) << c.input;
  }

  // The reference kind of an argument appears in its description span and not in the table row, so
  // this part searches the full output instead of using Rows.
  const std::string html = Blocks("[[@A.f(&int a, *int b = 2)]]");
  EXPECT_NE(html.find("<span class=\"argument\">" +
                      Span("reference", "reference", "Reference", "reference") +
                      Span("typed", "typed", "Typed", "int") + Span("name", "name", "Name", "a") +
                      "</span>"),
            std::string::npos)
      << html;
  // The default value span has no data-i18n-without attribute, so Span cannot supply it.
  EXPECT_NE(html.find("<span class=\"argument\">" +
                      Span("reference", "reference", "Reference", "pointer") +
                      Span("typed", "typed", "Typed", "int") + Span("name", "name", "Name", "b") +
                      "<span class=\"default_value\" data-i18n=\"default_value\" "
                      "title=\"Default value\">2</span></span>"),
            std::string::npos)
      << html;
}

TEST(PergalCodeDocs, WhatIsNotASignature) {
  // Without an owner and a name the block stays as written.
  EXPECT_EQ(Blocks("[[@nothing here]]"), "[[@nothing here]]");
  // The name and the parentheses are there, but nothing stands before the dot as owner.
  EXPECT_EQ(Blocks("[[@.run()]]"), "[[@.run()]]");
  // The block must begin a line.
  EXPECT_EQ(Blocks("see [[@A.b()]]").find("pgl-code-doc"), std::string::npos);
  EXPECT_EQ(Blocks("[[@A.b()]]", 0), "");
}

// The definition: replace the leftmost match, search again from the start.
std::string ProtectByDefinition(std::string text, std::vector<std::string>& fragments) {
  // Scans the text again after every replacement, so its cost grows with the number of matches
  // times the length. That is fine for the short texts compared here, but not for inputs like
  // those of HostileSignaturesFinish.
  const PatternsModel& P = Patterns();
  for (;;) {
    PatternMatch match = P.Match(text, P.RE_CODE_DOC_SUBARGUMENTS);
    if (!match.Ok) return text;
    text = MarkReplace(text, match, fragments);
  }
}

TEST(PergalCodeDocs, SubArgumentsAreProtectedAsByRepeatedReplacement) {
  const std::vector<std::string> fixed = {
      "Map<List<int>, Set<K,V>> m",
      "<a \"b\" c>",
      "\"x<y\" >",
      "<a \"x<y\" >",
      "'a\"b' \"c'd\"",
      "<<<>>>",
      "a < b > c",
      "<a <b> 'c> d' e>",
      "\"",
      "",
      "no marks at all",
  };
  // The two calls fill separate vectors, and comparing these afterwards checks the number, the
  // content and the order of the fragments. Equal marked text alone would not show a fragment
  // stored wrongly.
  for (const auto& text : fixed) {
    std::vector<std::string> expected_fragments;
    std::vector<std::string> fragments;
    EXPECT_EQ(ProtectSubArguments(text, fragments), ProtectByDefinition(text, expected_fragments))
        << text;
    EXPECT_EQ(fragments, expected_fragments) << text;
  }
  // The fixed seed gives the same texts in every run, so a failure can be repeated. Taking the
  // remainder instead of using a standard distribution also keeps them equal across library
  // implementations.
  std::mt19937 random(7);
  // Mostly characters that open, close or separate, so that short texts of 0 to 23 characters
  // often nest or overlap. Without # and @ in it, a random text cannot contain a mark of its own.
  const std::string alphabet = "<>\"'a, ";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    std::vector<std::string> expected_fragments;
    std::vector<std::string> fragments;
    ASSERT_EQ(ProtectSubArguments(text, fragments), ProtectByDefinition(text, expected_fragments))
        << text;
    ASSERT_EQ(fragments, expected_fragments) << text;
    // Emptied first so that the marks made next refer to this call's fragments alone. Restoring
    // them must then give back the exact input.
    fragments.clear();
    const std::string marked = ProtectSubArguments(text, fragments);
    EXPECT_EQ(RestoreMarks(marked, fragments), text) << text;
  }
}

TEST(PergalCodeDocs, HostileSignaturesFinish) {
  // 524288 repetitions; with two characters each, the quoted texts alone come to 1048576 bytes. No
  // time is measured, so a step with quadratic cost would show as a test that hardly ends.
  constexpr size_t kCount = 1 << 19;
  // Half a million quoted texts in one argument.
  std::string quotes;
  for (size_t i = 0; i < kCount; ++i) quotes += "\"\"";
  std::string html = Blocks("[[@A.f(T" + quotes + " x)]]");
  EXPECT_EQ(Count(html), "1");
  EXPECT_EQ(Rows(html), Row("x", false, false, "T" + quotes, ""));

  // Angle brackets nested half a million deep.
  std::string nested;
  for (size_t i = 0; i < kCount; ++i) nested += "<a";
  nested += std::string(kCount, '>');
  html = Blocks("[[@A.f(T" + nested + " x)]]");
  EXPECT_EQ(Count(html), "1");
  EXPECT_EQ(html.find("###@"), std::string::npos);
  // Looks only at the outermost levels, which is enough to see that nested fragments were put back
  // as escaped text.
  EXPECT_NE(html.find("T&lt;a&lt;a&lt;a"), std::string::npos);

  // Unclosed ones, and a million commas.
  html = Blocks("[[@A.f(" + std::string(kCount, '<') + std::string(kCount, '\'') + " x)]]");
  EXPECT_EQ(Count(html), "1");
  // The pieces between the commas are empty and are skipped, which leaves int x as the single
  // argument.
  html = Blocks("[[@A.f(" + std::string(2 * kCount, ',') + "int x)]]");
  EXPECT_EQ(Count(html), "1");
}

}  // namespace
}  // namespace qim::pergal
