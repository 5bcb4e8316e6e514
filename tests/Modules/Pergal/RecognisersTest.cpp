// Hand-written recognisers against the patterns they stand for: over many
// random texts each must return exactly the match (groups, span, subject)
// that the pattern method gives with the registered pattern.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "MarkupRender.hpp"
#include "Modules/Pergal/CodeBlocks.hpp"
#include "Modules/Pergal/CodeDocs.hpp"
#include "Modules/Pergal/Headings.hpp"
#include "Modules/Pergal/Inline.hpp"
#include "Modules/Pergal/Links.hpp"
#include "Modules/Pergal/Lists.hpp"
#include "Modules/Pergal/Tables.hpp"

namespace qim::pergal {
namespace {

// Random texts over alphabet, up to max_length bytes, a few fixed ones first.
std::vector<std::string> RandomTexts(std::string_view alphabet, size_t count, size_t max_length,
                                     std::vector<std::string> texts) {
  // The fixed seed repeats the same texts in every run, so a failure can be reproduced. The
  // standard fixes the output of mt19937, and taking remainders instead of a library distribution
  // keeps the texts equal across standard libraries too.
  std::mt19937 random(18);
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    // Lengths run from 0 to max_length inclusive. The alphabet must not be empty, or the remainder
    // below divides by zero; a character listed twice is drawn twice as often, as the star in
    // "**a\\\n ", which comes up in 2 of 6 draws.
    const size_t length = random() % (max_length + 1);
    for (size_t j = 0; j < length; ++j) text.push_back(alphabet[random() % alphabet.size()]);
    texts.push_back(std::move(text));
  }
  return texts;
}

// Flattens a match into text, so that one comparison covers the verdict, the span and the groups
// in order, and a failure prints both sides readably. A failed match gives "no match" whatever its
// other fields hold.
std::string Describe(const PatternMatch& m) {
  if (!m.Ok) return "no match";
  std::string out = "[" + std::to_string(m.Start()) + "," + std::to_string(m.End()) + ")";
  for (const auto& group : m.Groups) out += " «" + std::string(group) + "»";
  return out;
}

// The search that modules reading group 0 alone make with their pattern.
PatternMatch GroupZero(std::string_view data, const PatternList& patterns) {
  // Uses the first pattern of the list alone. The signature is that of PatternMethod, so this can
  // stand as the reference in the table of cases.
  return Patterns().Match(data, *patterns.front(), 1);
}

// One module to check: key finds it in the engine, reference computes the expected match from the
// module's own patterns, and alphabet supplies the random texts.
struct RecogniserCase {
  std::string key;
  PatternMethod reference;
  // A view, so the characters must outlive the case; string literals do.
  std::string_view alphabet;
};

TEST(PergalRecognisers, ReturnWhatTheirPatternReturns) {
  const Pergal& engine = testing::Engine();
  // Several keys come twice with different alphabets. A smaller one crowds the marks together:
  // "*a\\" has three characters, so stars, escapes and their collisions turn up far more often
  // than with spaces and line breaks mixed in.
  const std::vector<RecogniserCase> cases = {
      {"bold", BoldOrItalicModelMethod, "**a\\\n "},
      {"italic", BoldOrItalicModelMethod, "**a\\\n "},
      {"bold", BoldOrItalicModelMethod, "*a\\"},
      {"italic", BoldOrItalicModelMethod, "*a\\"},
      {"paragraph", GroupZero, "a \r\n"},
      {"paragraph", GroupZero, "a\r\n"},
      {"list", GroupZero, "-*#+1a.Z \t\r\nx"},
      {"list", GroupZero, "-1a. \n"},
      {"title", GroupZero, "#= \t\r\na"},
      {"title", GroupZero, "=a\n"},
  };
  // Every case runs through all of these, so a text written for lists also goes through bold and
  // title, where both sides must agree even if nothing matches. The \xe9 is a lone high byte, not
  // valid UTF-8.
  const std::vector<std::string> fixed = {"",
                                          "*",
                                          "**",
                                          "***",
                                          "****",
                                          "*a*",
                                          "**a**",
                                          "***a***",
                                          "\\**a**",
                                          "a\\*b*",
                                          "*a**",
                                          "*a**b",
                                          "**a*b**",
                                          "a*b**",
                                          "*a *b* c*",
                                          "**a***",
                                          "****a*",
                                          "*\n*",
                                          "\\*\\*",
                                          "\r\ra\n",
                                          "\r\na\rb\r\n\nc",
                                          "\n\r\n a\r\r",
                                          "a\n\n",
                                          "- a\n- b",
                                          "x\n1. a\r\n  b. c\r\rd",
                                          "- a",
                                          "ab.\n\t#x\n",
                                          "12a. x\n",
                                          "\xe9. a\n- b\n"};
  for (const auto& c : cases) {
    const PGLModule* module = engine.Module(c.key);
    ASSERT_NE(module, nullptr);
    for (const auto& text : RandomTexts(c.alphabet, 20000, 24, fixed)) {
      const PatternMatch expected = c.reference(text, module->patterns);
      // Both sides get the same text and the same pattern list, so any difference comes from the
      // method itself.
      const PatternMatch found = module->pattern_method(text, module->patterns);
      ASSERT_EQ(Describe(found), Describe(expected)) << c.key << " on «" << text << "»";
      // Describe leaves the fields of a failed match out, so span and subject are compared on
      // their own, for failed matches as well.
      ASSERT_EQ(found.Span, expected.Span);
      // Compares addresses, not characters: the subject must view the very text passed in. A view
      // of an equal copy would pass a comparison by content and could dangle later.
      ASSERT_EQ(found.String.data(), expected.String.data());
      ASSERT_EQ(found.String.size(), expected.String.size());
    }
  }
}

TEST(PergalRecognisers, ItemMarksAreFoundAsTheirPatternFindsThem) {
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {"",
                                          "###@&&_0_&&@###",
                                          "a###@&&_12_&&@###b###@&&_3_&&@###",
                                          "###@&&__&&@###",
                                          "####@&&_7_&&@####",
                                          "###@&&_1###@&&_2_&&@###",
                                          "###@&&_1_&&@##"};
  // Random drawing hardly ever spells a mark such as ###@&&_0_&&@###, 15 characters in exact
  // order, so these texts are mostly near misses. Keep whole marks among the fixed texts, or the
  // span and digit checks below have next to nothing to run on.
  for (const auto& text : RandomTexts("#@&_019x", 40000, 40, fixed)) {
    const PatternMatch expected = P.Match(text, *PGL.item_mark.pattern);
    size_t start = 0, end = 0;
    std::string_view digits;
    const bool found = FindItemMark(text, start, end, digits);
    ASSERT_EQ(found, expected.Ok) << "«" << text << "»";
    // Without a match the out parameters carry no result, so they are compared only after a find.
    if (!found) continue;
    // The finder counts in size_t and the match in int64_t; the cast avoids comparing signed with
    // unsigned.
    EXPECT_EQ(static_cast<int64_t>(start), expected.Start()) << "«" << text << "»";
    EXPECT_EQ(static_cast<int64_t>(end), expected.End()) << "«" << text << "»";
    EXPECT_EQ(std::string(digits), expected.Group(1)) << "«" << text << "»";
  }
}

// Checks only the verdict and the span. The fixed texts nest one kind of bracket or quote in
// another, where a finder that stops at the wrong closing character would give a different end.
TEST(PergalRecognisers, SubArgumentsAreFoundAsTheirPatternFindsThem) {
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {"",   "<>",     "<a>",     "\"\"",
                                          "''", "<a<b>>", "\"a'b\"", "'<a>'"};
  for (const auto& text : RandomTexts("<>\"'a ", 40000, 24, fixed)) {
    const PatternMatch expected = P.Match(text, P.RE_CODE_DOC_SUBARGUMENTS);
    size_t start = 0, end = 0;
    const bool found = FindSubArgument(text, start, end);
    ASSERT_EQ(found, expected.Ok) << "«" << text << "»";
    if (!found) continue;
    EXPECT_EQ(static_cast<int64_t>(start), expected.Start()) << "«" << text << "»";
    EXPECT_EQ(static_cast<int64_t>(end), expected.End()) << "«" << text << "»";
  }
}

// The reader splits a signature into named fields, and each field must equal one numbered group of
// the pattern. Groups 1, 4, 8 and 10 have no field and are not compared.
TEST(PergalRecognisers, CodeDocSignaturesAreReadAsTheirPatternReadsThem) {
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {"",
                                          "A.f",
                                          "[int] A.f(a, b)",
                                          "[int]A.f",
                                          "[] A.f",
                                          "[x]  \t?!=&*A.b:c(d) e) f",
                                          "?!=&A.b",
                                          "**.x",
                                          "=.x",
                                          "[int] =.x",
                                          "A.b.c:d.e",
                                          "A. b",
                                          "A.b = 3",
                                          "A.b=\t 3\n4",
                                          "A.b(c",
                                          "A.b(c\n)d)",
                                          "A:(b)",
                                          ".a.b",
                                          "A.b[c]",
                                          "\xe9.\xe8(\xff)"};
  // Few random texts hold an owner, a separator and a name in the right order, so the count is
  // high; lowering it thins out the texts that reach the group checks.
  for (const auto& text : RandomTexts("[]()!?=&*:.a \t\n\xe9", 200000, 16, fixed)) {
    const PatternMatch expected = P.Match(text, P.RE_CODE_DOC);
    // Declared inside the loop, so no field of an earlier text can be left over and pass for a
    // result of this one.
    CodeDocSignature found;
    ASSERT_EQ(ReadCodeDocSignature(text, found), expected.Ok) << "«" << text << "»";
    if (!expected.Ok) continue;
    // The numbers depend on the parentheses of RE_CODE_DOC: adding or removing a capturing group
    // there shifts every later number in this table.
    const std::pair<std::string_view, int> groups[] = {
        {found.return_type, 2}, {found.marks, 3},     {found.owner, 5}, {found.separator, 6},
        {found.name, 7},        {found.arguments, 9}, {found.value, 11}};
    for (const auto& [group, number] : groups) {
      // Compared as strings, so an optional part that is absent and one that is present but empty
      // count as equal.
      EXPECT_EQ(std::string(group), expected.Group(number))
          << "group " << number << " of «" << text << "»";
    }
  }
}

TEST(PergalRecognisers, CodeDocArgumentsAreReadAsTheirPatternReadsThem) {
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {"",           "int a", "!?&*int a", "?\tb", "int a=1",
                                          "int a =\n1", "=a b",  "a=b c=d",   "** a", "x y z"};
  // The b stands before \xe9 on purpose of syntax: a hex escape takes in all hex digits that
  // follow it, so "\xe9b" would be read as one oversized escape instead of two characters.
  for (const auto& text : RandomTexts("!?&*=a \t\nb\xe9", 200000, 12, fixed)) {
    const PatternMatch expected = P.Match(text, P.RE_CODE_DOC_ARGUMENTS);
    CodeDocArgument found;
    ASSERT_EQ(ReadCodeDocArgument(text, found), expected.Ok) << "«" << text << "»";
    if (!expected.Ok) continue;
    // Group 4 is passed over: it has no field in CodeDocArgument.
    const std::pair<std::string_view, int> groups[] = {
        {found.marks, 1}, {found.typed, 2}, {found.name, 3}, {found.default_value, 5}};
    for (const auto& [group, number] : groups) {
      EXPECT_EQ(std::string(group), expected.Group(number))
          << "group " << number << " of «" << text << "»";
    }
  }
}

// Unlike the other readers, this one has to accept every line, even an empty one, and its pattern
// has to span the whole text. A line that is no list item is therefore no failure; the groups
// alone tell the two apart.
TEST(PergalRecognisers, ListLinesAreReadAsTheirPatternReadsThem) {
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {"",      " ",    "\t- a", "-",       "--- a", "12. a",
                                          "12 a",  "a. b", "ab.c",  "1a. b",   "a1.",   "#+-*x",
                                          "Iv. x", "  9.", "x.y.",  "\xc9. a", "\xff.", "K. k"};
  // The alphabet has no \r or \n, which is what allows the test to demand a match for each text.
  // Adding one would break the ASSERT_TRUE checks below.
  for (const auto& text : RandomTexts(" \t-*#+.19azIK\xe9\xff", 40000, 12, fixed)) {
    const PatternMatch expected = P.Match(text, P.RE_LIST_LINE);
    ListLineGroups groups;
    ASSERT_TRUE(ReadListLine(text, groups)) << "«" << text << "»";
    ASSERT_TRUE(expected.Ok) << "«" << text << "»";
    EXPECT_EQ(expected.Start(), 0) << "«" << text << "»";
    EXPECT_EQ(expected.End(), static_cast<int64_t>(text.size())) << "«" << text << "»";
    // The order here is that of the pattern's groups, since the loop below pairs element i with
    // group i + 1; group 0 is the whole match.
    const std::vector<std::string_view> found = {groups.indentation, groups.mark, groups.symbols,
                                                 groups.key, groups.text};
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(std::string(found[i]), expected.Group(i + 1))
          << "group " << i + 1 << " of «" << text << "»";
    }
  }
  ListLineGroups groups;
  // The reader takes a single line: a break inside the text, or even a lone \r at its end, makes
  // it refuse. Callers have to cut the text into lines first.
  EXPECT_FALSE(ReadListLine("- a\n- b", groups));
  EXPECT_FALSE(ReadListLine("- a\r", groups));
}

// The expected pattern lets whitespace before a fence run over several lines, so the match may
// begin on a blank line above it. In "a```\n\f```" the first fence is not at a line start; the
// match begins at 5, with the form feed, and ends at 9.
TEST(PergalRecognisers, ClosingFencesAreFoundAsTheirPatternsFindThem) {
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fences = {"\"\"\"", "\" \"\"", "\"\" \"", "\" \" \"",
                                           "'''",    "' ' '",   "```",     "` ` `"};
  const std::vector<std::string> fixed = {
      "",      "```",      "a\n```",  " \t\n\n  ```x", "a```\n\f```",
      "\r```", "\r\n ```", "``\n```", "\v```",         "` `\n` ` `"};
  for (const auto& fence : fences) {
    // Compiled once for each fence, outside the loop over texts. In RE2, \s leaves out the
    // vertical tab, so "\v```" is no closing fence, and ^ with (?m) holds after \n but not after
    // \r; a hand-written finder has to keep both rules.
    const auto pattern = CompilePattern("(?m)^\\s*" + RE2::QuoteMeta(fence));
    for (const auto& text : RandomTexts(" \t\n\r\f\v\"'`a", 30000, 14, fixed)) {
      const PatternMatch expected = P.Match(text, *pattern);
      int64_t start = -1, end = -1;
      ASSERT_EQ(FindClosingFence(text, fence, start, end), expected.Ok)
          << fence << " in «" << text << "»";
      if (!expected.Ok) continue;
      EXPECT_EQ(start, expected.Start()) << fence << " in «" << text << "»";
      EXPECT_EQ(end, expected.End()) << fence << " in «" << text << "»";
    }
  }
}

TEST(PergalRecognisers, IdTextIsTheReplaceOfItsPattern) {
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {"", "a", "-", "A b", "  x--y  ", "\xe9t\xe9", "Zz09"};
  // The high bytes \xe9, \xdf and \xff would be letters to a locale-aware test such as isalnum
  // under some locales; what counts here is the pattern's verdict on them.
  for (const auto& text : RandomTexts("aZk09 -_\xe9\xdf\xff\t", 30000, 12, fixed)) {
    EXPECT_EQ(ReplaceNonIdRuns(text), P.Replace(text, P.RE_CHARACTERS_NO_ID, "-"))
        << "«" << text << "»";
  }
}

// Rebuilds the expected text by cutting each piece that RE_LINES matches, while RemoveIndentation
// does the same without a pattern. The texts mix \r, \n and \r\n, so both have to agree on what
// ends a line.
TEST(PergalRecognisers, IndentationIsRemovedAsTheLinesPatternCutsIt) {
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {"", "  a\n  b", "a\rb\n c", "\r\n  x\r\r y", "\n\n"};
  for (const auto& text : RandomTexts(" \t\r\na", 30000, 14, fixed)) {
    // With 0 each line is replaced by itself, so the text has to come back unchanged. The larger
    // values also exceed the length of some lines.
    for (size_t indentation = 0; indentation < 4; ++indentation) {
      const std::string expected = P.Replace(text, P.RE_LINES, [&](PatternMatch& line) {
        const std::string_view whole = line.Groups[0];
        // The limit is needed because substr throws when the start lies past the end. The cut
        // counts characters of any kind, not just blanks: 3 off "  a" leaves nothing.
        return std::string(whole.substr(std::min(indentation, whole.size())));
      });
      EXPECT_EQ(RemoveIndentation(text, indentation), expected)
          << indentation << " off «" << text << "»";
    }
  }
}

TEST(PergalRecognisers, TableRowsAndCellsAreFoundAsTheirPatternsFindThem) {
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {"",
                                          "|",
                                          "a|b",
                                          "x\n| a | b\n",
                                          "x\r| a\r\n|b",
                                          "|| \"a|b\" | 'c|d'",
                                          "| \"open",
                                          "| \"a\\\\\"b\" c",
                                          "| \"a\\\"b\"",
                                          "| 'a\nb' c\n\n| d",
                                          "|\"\\\\",
                                          "|'\\\\'"};
  // Quotes, backslashes and line breaks are in the alphabet because a bar inside quotes need not
  // end a cell, and an escaped quote need not end the quoted part.
  for (const auto& text : RandomTexts("|\"'\\\r\n a", 60000, 16, fixed)) {
    const PatternMatch row = P.Match(text, P.RE_TABLE_LINE);
    size_t start = 0, end = 0;
    const bool found_row = FindTableLine(text, start, end);
    ASSERT_EQ(found_row, row.Ok) << "row in «" << text << "»";
    // No continue on a text without a row: the search for a cell is checked on its own and still
    // has to run.
    if (found_row) {
      EXPECT_EQ(static_cast<int64_t>(start), row.Start()) << "row in «" << text << "»";
      EXPECT_EQ(static_cast<int64_t>(end), row.End()) << "row in «" << text << "»";
    }
    // Searches the whole text again, not the row found above, so start and end are simply reused
    // for the second finder.
    const PatternMatch cell = P.Match(text, P.RE_TABLE_ITEM);
    size_t bars = 0;
    // bars is the position where the cell's first group ends and its second begins: [start, bars)
    // is group 1 and [bars, end) is group 2.
    const bool found_cell = FindTableItem(text, start, bars, end);
    ASSERT_EQ(found_cell, cell.Ok) << "cell in «" << text << "»";
    if (!found_cell) continue;
    EXPECT_EQ(static_cast<int64_t>(start), cell.Start()) << "cell in «" << text << "»";
    EXPECT_EQ(static_cast<int64_t>(end), cell.End()) << "cell in «" << text << "»";
    EXPECT_EQ(text.substr(start, bars - start), cell.Group(1)) << "cell in «" << text << "»";
    EXPECT_EQ(text.substr(bars, end - bars), cell.Group(2)) << "cell in «" << text << "»";
  }
}

TEST(PergalRecognisers, LineStartSearchesFindWhatTheUnanchoredSearchFinds) {
  const Pergal& engine = testing::Engine();
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {"",
                                          "# a\n\n",
                                          "x\n## a\r\n\r\n",
                                          "x\r# a\n\n",
                                          "= a =\n\n",
                                          "```\nx\n```",
                                          "a\n\" \" \" b\n\" \" \"",
                                          "''' x '''",
                                          "[|\n| a\n|]",
                                          "> a\n> b",
                                          " > a\n>",
                                          "[[include a]]",
                                          "x\n[[@a.b]]",
                                          "[[\"\"\" a \"\"\"]]",
                                          "[x\n[[include b]]"};
  // Counts the modules that were really compared. If none had line_starts, the loop would skip
  // them all and the test would pass without checking anything.
  size_t checked = 0;
  for (const auto& key : engine.keys) {
    const PGLModule* module = engine.Module(key);
    // An empty set means that the module is not searched by line starts, so there is nothing to
    // compare.
    if (module->line_starts.empty()) continue;
    ++checked;
    const RE2& pattern = *module->patterns.front();
    for (const auto& text : RandomTexts("#= \"'`[|]>\n\r@a", 20000, 16, fixed)) {
      int64_t start = -1, end = -1, expected_start = -1, expected_end = -1;
      // Both searches use the same pattern and differ only in the places they try. A character
      // left out of line_starts or line_seconds therefore shows up here as a match lost or found
      // too late. Extend those sets whenever a pattern gains a new way to begin.
      const bool found =
          FindAtLineStarts(text, pattern, module->line_starts, start, end, module->line_seconds);
      const bool expected = P.Find(text, pattern, expected_start, expected_end);
      ASSERT_EQ(found, expected) << key << " on «" << text << "»";
      if (!found) continue;
      EXPECT_EQ(start, expected_start) << key << " on «" << text << "»";
      EXPECT_EQ(end, expected_end) << key << " on «" << text << "»";
    }
  }
  EXPECT_GT(checked, 0u);

  // The options block, block marks and the closing fences of blocks.
  const std::vector<std::string> blocks = {"```pgl-options\na=b\n```", "x\n ``` pgl\n```",
                                           "\" \" \" pergal", "<!-- [[pgl]] -->",
                                           "a\n\n  \t\'\'\'\n"};
  // Takes its options from a registered pattern, so that it reads bytes and flags as the engine's
  // own patterns do.
  const RE2 closing("(?m)^\\s*" + RE2::QuoteMeta(std::string(3, '\'')), P.RE_BLOCK_MARK.options());
  // RE_BLOCK_MARK comes twice, so kClosingFirsts has to cover the beginnings of a block mark as
  // well as those of a closing fence. Pointers are used because RE2 objects cannot be copied.
  const std::pair<const RE2*, std::string_view> searches[] = {{&P.RE_OPTIONS, kOptionsFirsts},
                                                              {&P.RE_BLOCK_MARK, kBlockMarkFirsts},
                                                              {&P.RE_BLOCK_MARK, kClosingFirsts},
                                                              {&closing, kClosingFirsts}};
  for (const auto& [pattern, firsts] : searches) {
    // Holds the letters of pgl, pergal and options, so that beginnings of these words come up as
    // well as the fences.
    for (const auto& text : RandomTexts(" \t\n\r\v\f`'\"<!-[]pglergaoptins=", 40000, 20, blocks)) {
      int64_t start = -1, end = -1, expected_start = -1, expected_end = -1;
      const bool found = FindAtLineStarts(text, *pattern, firsts, start, end);
      const bool expected = P.Find(text, *pattern, expected_start, expected_end);
      ASSERT_EQ(found, expected) << pattern->pattern() << " on «" << text << "»";
      if (!found) continue;
      EXPECT_EQ(start, expected_start) << pattern->pattern() << " on «" << text << "»";
      EXPECT_EQ(end, expected_end) << pattern->pattern() << " on «" << text << "»";
    }
  }
}

TEST(PergalRecognisers, AddressKindsAreTheirPatternsVerdicts) {
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {
      "",          "+",     "12345",    "+1234 5678", " 1234", "a@b.c",
      "a@b.",      "a@.c",  "@b.c",     "a@b.c-d",    "A@b.c", "a@b@c.d",
      "a.b@c.d.e", "http:", "HTTP://x", "a_b-c:x",    ":x",    "x\xe9:y"};
  for (const auto& text : RandomTexts("+ 19a.z@_-:ZH\xe9/", 60000, 14, fixed)) {
    // The three checks are independent, and each function gets each text, including those meant
    // for the others.
    EXPECT_EQ(IsPhoneNumber(text), P.Match(text, P.RE_PHONE_NUMBER).Ok) << "«" << text << "»";
    EXPECT_EQ(IsEmailAddress(text), P.Match(text, P.RE_EMAIL_ADDRESS).Ok) << "«" << text << "»";
    // LinkProtocol answers with an empty string when there is no protocol, so a failed match is
    // turned into one before comparing.
    const PatternMatch protocol = P.Match(text, P.RE_PROTOCOL);
    EXPECT_EQ(std::string(LinkProtocol(text)), protocol.Ok ? protocol.Group(1) : "")
        << "«" << text << "»";
  }
  // Long runs of digits and spaces around the limits.
  for (size_t n = 0; n < 26; ++n) {
    for (const std::string& text : {std::string(n, '7'), "+" + std::string(n, ' ')}) {
      EXPECT_EQ(IsPhoneNumber(text), P.Match(text, P.RE_PHONE_NUMBER).Ok) << "«" << text << "»";
    }
  }
}

// FindAtCandidates tries the pattern only at places the module's candidates name, and may stop at
// a bound. It is checked in one go and then in pieces; both ways must end at the match of the
// plain search.
TEST(PergalRecognisers, CandidateSearchesFindWhatTheUnanchoredSearchFinds) {
  const Pergal& engine = testing::Engine();
  const PatternsModel& P = Patterns();
  const std::vector<std::string> fixed = {"",
                                          "[x]",
                                          "a (x) [[#fff]] {v}",
                                          "[a](b \"c\")",
                                          "xhttps://a.b",
                                          "abcdefghij://x",
                                          "ab://x",
                                          "a.b-c_d@e.fg",
                                          "@a.b",
                                          "x@y@z.c",
                                          "http://x@y.z",
                                          "HTTP://X",
                                          "\\[ \\*",
                                          "__a__ ~~b~~ ``c``",
                                          "((!image x))",
                                          "[[!x]]"};
  // Used for the widths of the pieces alone; RandomTexts has a generator of its own, so changing
  // the widths leaves the texts as they are.
  std::mt19937 random(7);
  size_t checked = 0;
  for (const auto& key : engine.keys) {
    const PGLModule* module = engine.Module(key);
    if (!module->candidates) continue;
    ++checked;
    const RE2& pattern = *module->patterns.front();
    for (const auto& text :
         RandomTexts("[]()!{}\\_~`:/@.-aZ9x #Ks\xe9\nwXVcCiI*", 20000, 24, fixed)) {
      int64_t expected_start = -1, expected_end = -1;
      const bool expected = P.Find(text, pattern, expected_start, expected_end);
      int64_t start = -1, end = -1;
      size_t next = 0;
      // Starting at 0 without a bound covers the whole text, so the verdict must equal that of the
      // plain search directly.
      const bool found = FindAtCandidates(text, pattern, module->candidates, 0,
                                          std::string_view::npos, start, end, next);
      ASSERT_EQ(found, expected) << key << " on «" << text << "»";
      if (found) {
        EXPECT_EQ(start, expected_start) << key << " on «" << text << "»";
        EXPECT_EQ(end, expected_end) << key << " on «" << text << "»";
      }
      // The same search made piecewise, as the engine makes it: each piece
      // starts where the ones before ruled every match out.
      size_t clear = 0;
      for (;;) {
        // Pieces are 0 to 5 bytes wide. An empty piece may leave next where it was; the loop then
        // draws another width and goes on.
        const size_t bound = clear + random() % 6;
        if (FindAtCandidates(text, pattern, module->candidates, clear, bound, start, end, next)) {
          // A find in any piece has to be the first match of the whole text, not merely some
          // match.
          ASSERT_TRUE(expected) << key << " on «" << text << "»";
          EXPECT_EQ(start, expected_start) << key << " on «" << text << "»";
          EXPECT_EQ(end, expected_end) << key << " on «" << text << "»";
          break;
        }
        // A failed piece must have cleared everything up to its bound, or up to the end of a
        // shorter text; otherwise the caller would make no progress or trust a gap.
        ASSERT_GE(next, std::min(bound, text.size())) << key << " on «" << text << "»";
        if (expected) {
          // next may run past the bound but not past the start of the match. With a match at 7 and
          // a bound of 5, next may be 5, 6 or 7; with 8 the following piece would start behind the
          // match and lose it.
          ASSERT_GE(expected_start, static_cast<int64_t>(next)) << key << " on «" << text << "»";
        }
        // Once the whole text is ruled out, the plain search must have found nothing either.
        if (next >= text.size()) {
          ASSERT_FALSE(expected) << key << " on «" << text << "»";
          break;
        }
        // Goes on from next, not from bound, so that places already ruled out are not tried again.
        clear = next;
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

// Modules that read their groups out of the whole match must read what the
// pattern's groups hold.
TEST(PergalRecognisers, GroupsReadOutOfTheWholeMatchAreThePatternsGroups) {
  const Pergal& engine = testing::Engine();
  const PatternsModel& P = Patterns();
  const RE2& title = *engine.Module("title")->patterns.front();
  const std::vector<std::string> fixed = {
      "# a\n\n", "## \n\n",       "##\n\n",   "#\t \n\r\n",    "= a =\n\n",     "== \t==\n\n",
      "= =\r\r", "####### x\n\n", "=  =\n\n", "###### \t\n\n", "== a b ==\n\n", "=a=\n\n"};
  size_t matched = 0;
  for (const auto& text : RandomTexts("#= \tab\r\n", 60000, 14, fixed)) {
    const PatternMatch m = P.Match(text, title);
    if (!m.Ok) continue;
    ++matched;
    std::string_view content;
    // Gets the whole match only, returns the number of marks and sets content to the text of the
    // title.
    const size_t marks = ReadTitleMatch(m.Group(0), content);
    // The two forms of a title have groups of their own, 1 and 2 or 3 and 4, and those of the form
    // not taken are empty. Falling back from an empty group 2 to group 4 is right even for a first
    // form with empty text, since both are empty then.
    EXPECT_EQ(marks, m.Group(1).empty() ? m.Group(3).size() : m.Group(1).size())
        << "«" << text << "»";
    EXPECT_EQ(std::string(content), m.Group(2).empty() ? m.Group(4) : m.Group(2))
        << "«" << text << "»";
  }
  // Makes sure that the loop compared something: with a pattern that hardly matches these texts,
  // the checks above would hardly run.
  EXPECT_GT(matched, 100u);

  const RE2& color = *engine.Module("color_sample")->patterns.front();
  // One generator serves all the sections from here on, so an extra draw in one changes the texts
  // of those after it, and with them the counts compared with the lower limits.
  std::mt19937 random(3);
  matched = 0;
  for (const auto& inside :
       RandomTexts("#aF09 \t\r\nx]", 40000, 10, {"", " ", "\t", "#fff", "  x"})) {
    // Half of the texts open with "[[#" and a quarter with each spelling of the word; the second
    // draw is made only when the first gives 0.
    const std::string text = std::string(random() % 2   ? "[[#"
                                         : random() % 2 ? "[[COLOR"
                                                        : "[[color") +
                             inside + "]]";
    const PatternMatch m = P.Match(text, color);
    if (!m.Ok) continue;
    ++matched;
    EXPECT_EQ(std::string(ReadColorSampleMatch(m.Group(0))), m.GetByGroup({2, 3}))
        << "«" << text << "»";
  }
  EXPECT_GT(matched, 100u);

  const RE2& link = *engine.Module("link")->patterns.front();
  // Whole pieces instead of single bytes, because random bytes would seldom build a link; six of
  // these can spell [a](b.c). One and two backslashes are separate pieces, so escaped and
  // unescaped closing marks both come up.
  const std::vector<std::string_view> pieces = {"[",    "]", "(",   ")",    "\"", "'",   "\\",
                                                "\\\\", " ", "\t",  "\n",   "a",  "b.c", "1234",
                                                "5",    "+", "://", "http", "@",  "x",   "Te"};
  matched = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const size_t count = random() % 12;
    for (size_t j = 0; j < count; ++j) text += pieces[random() % pieces.size()];
    const PatternMatch m = P.Match(text, link);
    if (!m.Ok) continue;
    ++matched;
    const LinkGroups groups = ReadLinkMatch(m.Group(0));
    // Each field can come from several forms of a link, with a group for each. ReadLinkMatch sees
    // no groups and has to tell the form from the text alone.
    EXPECT_EQ(std::string(groups.address), m.GetByGroup({4, 11, 14})) << "«" << text << "»";
    EXPECT_EQ(std::string(groups.text), m.GetByGroup({2, 13})) << "«" << text << "»";
    EXPECT_EQ(std::string(groups.title), m.GetByGroup({6, 8, 10})) << "«" << text << "»";
  }
  EXPECT_GT(matched, 1000u);

  // Code blocks: the first of the six forms' head and body groups that holds
  // anything.
  const RE2& fence = *engine.Module("code_block")->patterns.front();
  const std::vector<std::string_view> fence_pieces = {"\"\"\"", "\" \" \"", "'''", "' ' '", "```",
                                                      "` ` `",  "\"",       "'",   "`",     " ",
                                                      "\n",     "\r",       "js",  "x"};
  // Head and body groups of each form. The numbers 5 and 10 are left out, as they hold neither,
  // and the table has to follow the pattern if its groups change.
  const std::pair<int, int> fence_groups[] = {{1, 2}, {3, 4}, {6, 7}, {8, 9}, {11, 12}, {13, 14}};
  matched = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    const size_t count = random() % 10;
    for (size_t j = 0; j < count; ++j) text += fence_pieces[random() % fence_pieces.size()];
    const PatternMatch m = P.Match(text, fence);
    if (!m.Ok) continue;
    ++matched;
    std::pair<std::string, std::string_view> expected;
    for (const auto& [head, body] : fence_groups) {
      // A form with both groups empty either took no part or holds nothing. If that goes for all
      // six, expected stays a pair of empty strings, without the default name.
      if (m.Group(head).empty() && m.Group(body).empty()) continue;
      // A block with a body but no head gets the name "unamed", spelled exactly as
      // GetCodeBlockData has to return it. The body is a view into text, which outlives the
      // comparison.
      expected = {std::string(m.Group(head).empty() ? "unamed" : m.Group(head)), m.Group(body)};
      for (char& c : expected.first)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      break;
    }
    // Carries group 0 alone, so GetCodeBlockData has to work head and body out of the text and
    // cannot lean on the pattern's groups.
    PatternMatch whole;
    whole.Groups = {m.Group(0)};
    whole.Ok = true;
    EXPECT_EQ(GetCodeBlockData(whole), expected) << "«" << text << "»";
  }
  EXPECT_GT(matched, 1000u);

  // Quotes: the marker's type and text, and the quoted text.
  const RE2& quote = *engine.Module("quote")->patterns.front();
  const std::vector<std::string_view> quote_pieces = {
      ">", " ", "\t", "[!", "]", "[", "x", "note", "\n", "\r\n", "\r", "@Bob", "?", "a b"};
  matched = 0;
  for (int i = 0; i < 100000; ++i) {
    // Starts with the quote sign, so that the texts begin the way a quote does; up to nine pieces
    // follow.
    std::string text = ">";
    const size_t count = random() % 10;
    for (size_t j = 0; j < count; ++j) text += quote_pieces[random() % quote_pieces.size()];
    const PatternMatch m = P.Match(text, quote);
    if (!m.Ok) continue;
    ++matched;
    const QuoteGroups groups = ReadQuoteMatch(m.Group(0));
    // Type, text and body are groups 2, 4 and 5. A quote without a marker has to give an empty
    // type and text, as the groups do.
    EXPECT_EQ(std::string(groups.type), m.Group(2)) << "«" << text << "»";
    EXPECT_EQ(std::string(groups.text), m.Group(4)) << "«" << text << "»";
    EXPECT_EQ(std::string(groups.body), m.Group(5)) << "«" << text << "»";
  }
  EXPECT_GT(matched, 1000u);

  // Code documents: the signature between "[[@" and "]]".
  const RE2& code_doc = *engine.Module("code_doc")->patterns.front();
  const std::vector<std::string_view> doc_pieces = {"[[@", "]]", "]", "[", "@", "a", " ", "\n"};
  matched = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    const size_t count = random() % 10;
    for (size_t j = 0; j < count; ++j) text += doc_pieces[random() % doc_pieces.size()];
    const PatternMatch m = P.Match(text, code_doc);
    if (!m.Ok) continue;
    ++matched;
    const std::string_view whole = m.Group(0);
    // Takes off the 3 characters of "[[@" and the 2 of "]]", 5 in all: "[[@a]]" has 6, which
    // leaves 1, the "a".
    EXPECT_EQ(std::string(whole.substr(3, whole.size() - 5)), m.Group(1)) << "«" << text << "»";
  }
  EXPECT_GT(matched, 1000u);

  for (const char* key : {"checkbox", "radio", "tick"}) {
    const RE2& control = *engine.Module(key)->patterns.front();
    for (int open = 0; open < 3; ++open) {
      // Tries every byte value between each pair of brackets, so no random texts are needed. The
      // counter is an int because an 8-bit one would wrap around before 256 and the loop would not
      // end.
      for (int byte = 0; byte < 256; ++byte) {
        const std::string text =
            std::string(1, "[({"[open]) + static_cast<char>(byte) + "])}"[open];
        const PatternMatch m = P.Match(text, control);
        if (!m.Ok) continue;
        PatternMatch whole;
        whole.Groups = {m.Group(0)};
        whole.Span = m.Span;
        whole.Ok = true;
        const std::string html = check_html_module(key, whole);
        // A filled group 1 means disabled, and it wins: checked is expected only when group 1 is
        // empty and group 2 is not. With both empty, neither word may appear in the HTML.
        EXPECT_EQ(html.find(" disabled") != std::string::npos, !m.Group(1).empty())
            << key << " «" << text << "»";
        EXPECT_EQ(html.find(" checked") != std::string::npos,
                  m.Group(1).empty() && !m.Group(2).empty())
            << key << " «" << text << "»";
      }
    }
  }
}

}  // namespace
}  // namespace qim::pergal
