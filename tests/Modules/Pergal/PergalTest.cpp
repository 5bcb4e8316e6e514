/*
 * Checks the Pergal engine from the inside out: match records and replacement first, then the
 * registered modules, the analysis loop that chooses between their matches, and finally whole
 * documents sent through Process. Match records hold string views into the searched text, so that
 * text has to outlive them. Small engines are built with Register and then Seal before the first
 * Analyse. What belongs to one rendering, such as nesting depth and ids already given out, travels
 * in a PGLContext and not in the engine. The last tests call the helpers for ids, indentation,
 * escaping and marks directly.
 */
#include "Modules/Pergal/Pergal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qim::pergal {
namespace {

// Rendered blocks are compared byte for byte with this wrapper, so a change to an attribute or its
// order in the renderer has to be made here too.
const std::string kOpen =
    "<div class=\"pgl pergal\" data-dictionary-processed=\"false\" data-menu-processed=\"false\">";
const std::string kClose = "<div class=\"pgl-process-and-loaded\"></div></div>";

std::string Block(const std::string& inner) {
  return kOpen + inner + kClose;
}

// ---- pattern layer ---------------------------------------------------------------

TEST(PergalPatterns, MatchGivesStartAndEndOfTheTrueMatch) {
  const PatternsModel& P = Patterns();
  auto re = CompilePattern(R"((?i)\{([a-z0-9_]+)\})");
  PatternMatch m = P.Match("Hi {name}!", *re);
  ASSERT_TRUE(m.Ok);
  // Entry 0 is the whole match and the captures follow. "Hi " takes bytes 0 to 2, so the six bytes
  // of "{name}" give the half-open span 3 to 9.
  EXPECT_EQ(m.Groups, (std::vector<std::string_view>{"{name}", "name"}));
  EXPECT_EQ(m.Span, (std::vector<int64_t>{3, 9}));
  EXPECT_EQ(m.String, "Hi {name}!");

  // The same text standing earlier without matching does not move the span.
  auto anchored = CompilePattern(R"((?m)^ab)");
  m = P.Match("xab\nab", *anchored);
  ASSERT_TRUE(m.Ok);
  // "ab" also stands at 1, but not at a line start. Looking up the matched text afterwards would
  // wrongly give 1 to 3.
  EXPECT_EQ(m.Span, (std::vector<int64_t>{4, 6}));

  // Offsets count bytes.
  m = P.Match("\xc3\xa9{a}", *re);
  // The accented letter takes two bytes, so the brace stands at 2 although it is the second
  // character.
  EXPECT_EQ(m.Span, (std::vector<int64_t>{2, 5}));

  // The record from the previous match is reused here, so a failed search must leave none of its
  // old groups, span or text behind.
  m = P.Match("no braces", *re);
  EXPECT_FALSE(m.Ok);
  EXPECT_TRUE(m.Groups.empty());
  EXPECT_TRUE(m.Span.empty());
  EXPECT_TRUE(m.String.empty());
}

// A group left out of the match keeps its place as an empty view, so later group numbers do not
// shift. GetByGroup takes the first listed group that is not empty: {1, 2} skips group 1 and gives
// "b". When none qualifies, or the number is past the end as 7 is here, the fallback is returned.
TEST(PergalPatterns, GroupsThatTakeNoPartAreEmpty) {
  auto re = CompilePattern("(a)|(b)");
  PatternMatch m = Patterns().Match("b", *re);
  EXPECT_EQ(m.Groups, (std::vector<std::string_view>{"b", "", "b"}));
  EXPECT_EQ(m.GetByGroup({1, 2}), "b");
  EXPECT_EQ(m.GetByGroup({1}, "none"), "none");
  EXPECT_EQ(m.GetByGroup({7}, "none"), "none");
  EXPECT_EQ(m.Group(9), "");
}

// Group records of every size, held in place or grown onto the heap, keep
// their views through copies, moves and resizing.
TEST(PergalPatterns, GroupRecordsKeepTheirViewsAtEverySize) {
  const std::string text = "abcdefghijklmnopqrstuvwxyz";
  for (size_t n : {0u, 1u, 4u, 5u, 9u, 20u}) {
    std::vector<std::string_view> expected;
    MatchGroups groups;
    for (size_t i = 0; i < n; ++i) {
      expected.push_back(std::string_view(text).substr(i, 2));
      // The largest size is 20, so the last view covers bytes 19 and 20 and stays inside the 26
      // letters.
      groups.emplace_back(text.data() + i, 2);
    }
    EXPECT_EQ(groups, expected) << n;
    MatchGroups copy = groups;
    MatchGroups moved = std::move(copy);
    EXPECT_EQ(moved, expected) << n;
    // Being empty after a move is a promise of MatchGroups itself, which the standard does not
    // make for moved-from objects in general.
    EXPECT_TRUE(copy.empty()) << n;
    copy = moved;
    // Overwriting the source after the assignment shows that the copy has records of its own;
    // shared storage would now show "x" in both.
    moved = MatchGroups{"x"};
    EXPECT_EQ(copy, expected) << n;
    EXPECT_EQ(moved, (std::vector<std::string_view>{"x"})) << n;
    // Growing by three appends empty views and must keep the existing ones, also when the new size
    // no longer fits in place.
    copy.resize(n + 3);
    expected.resize(n + 3);
    EXPECT_EQ(copy, expected) << n;
  }
  // An alternation that leaves most of many groups out.
  auto re = CompilePattern("(a)|(b)|(c)|(d)|(e)|(f)|(g)|(h)");
  PatternMatch m = Patterns().Match("xh", *re);
  ASSERT_TRUE(m.Ok);
  // Eight captures plus the whole match make nine entries, even though seven of the captures are
  // empty.
  EXPECT_EQ(m.Groups.size(), 9u);
  EXPECT_EQ(m.Group(8), "h");
  EXPECT_EQ(m.Group(1), "");
  EXPECT_EQ(m.Span, (MatchSpan{1, 2}));
}

// After each replacement the search starts afresh on the rest of the text, which then counts as a
// new beginning. That is why "^a" turns "aaa" into "bbb", where one pass over the whole text would
// give "baa". A plain replacement is inserted literally, so "$1" is no group reference; a callback
// is the way to use captures.
TEST(PergalPatterns, ReplaceRestartsOnTheRemainder) {
  const PatternsModel& P = Patterns();
  auto vars = CompilePattern(R"((?i)\{([a-z0-9_]+)\})");
  EXPECT_EQ(P.Replace("a {x} b {y}", *vars, std::string_view("?")), "a ? b ?");
  EXPECT_EQ(P.Replace("a {x} b {y}", *vars, std::string_view("$1")), "a $1 b $1");
  EXPECT_EQ(P.Replace("a {x} b {y}", *vars,
                      [](PatternMatch& m) { return std::string(m.Groups[1]) + "!"; }),
            "a x! b y!");
  auto start = CompilePattern("^a");
  EXPECT_EQ(P.Replace("aaa", *start, std::string_view("b")), "bbb");
  EXPECT_EQ(P.Replace("none", *vars, std::string_view("?")), "none");
  // A pattern that can match the empty text still ends.
  auto empty = CompilePattern("x*");
  // The pattern matches empty text before "a" and after "x", yet no dash appears there: only the
  // real "x" is replaced.
  EXPECT_EQ(P.Replace("axb", *empty, std::string_view("-")), "a-b");
}

TEST(PergalPatterns, TrimRemovesBlanksAtBothEnds) {
  EXPECT_EQ(Trim(" \r\t\na b\n\t\r "), "a b");
  EXPECT_EQ(Trim(" \n "), "");
  EXPECT_EQ(Trim(""), "");
}

TEST(PergalPatterns, EnginePatternsUseByteSemantics) {
  // A Latin-1 byte and a UTF-8 sequence are both plain text to [^a-z0-9]+.
  const PatternsModel& P = Patterns();
  // The literal is split because "b" and "c" are hex digits and would otherwise be read as part of
  // the escape before them. The two bytes of the UTF-8 letter fall into one run and give a single
  // dash.
  EXPECT_EQ(P.Replace("a\xe9"
                      "b\xc3\xa9"
                      "c",
                      P.RE_CHARACTERS_NO_ID, std::string_view("-")),
            "a-b-c");
}

// ---- registry ---------------------------------------------------------------------

TEST(PergalRegistry, KeysAndModesInPriorityOrder) {
  auto engine = NewPergal();
  // The order is part of the contract, since it decides between modules that match at the same
  // position. The number is a set of bits: a module with 3 answers requests for 1, 2 or 3, one
  // with 1 is passed over when 3 is asked for, and one with 0 is not picked for running text.
  const std::vector<std::pair<std::string, int>> expected = {{"special_characters", 1},
                                                             {"title", 0},
                                                             {"list", 0},
                                                             {"code_block", 0},
                                                             {"table", 0},
                                                             {"quote", 0},
                                                             {"include", 0},
                                                             {"media", 3},
                                                             {"code_doc", 0},
                                                             {"presentation_links", 0},
                                                             {"code_sample_block", 0},
                                                             {"paragraph", 0},
                                                             {"bold", 3},
                                                             {"italic", 3},
                                                             {"underline", 3},
                                                             {"strike", 3},
                                                             {"code_item", 3},
                                                             {"checkbox", 3},
                                                             {"radio", 3},
                                                             {"tick", 3},
                                                             {"color_sample", 3},
                                                             {"exclude", 1},
                                                             {"link", 1}};
  // This has to stop the test on a mismatch, because the loop below indexes both lists with the
  // same counter.
  ASSERT_EQ(engine->keys.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(engine->keys[i], expected[i].first);
    const PGLModule* module = engine->Module(expected[i].first);
    ASSERT_NE(module, nullptr) << expected[i].first;
    EXPECT_EQ(module->mode, expected[i].second) << expected[i].first;
    EXPECT_FALSE(module->patterns.empty());
  }
  EXPECT_EQ(engine->Module("code_sample_block")->patterns.size(), 2u);
}

TEST(PergalRegistry, BoldAndItalicLeaveTheCharacterBeforeTheStars) {
  auto engine = NewPergal();
  const PGLModule* bold = engine->Module("bold");
  PatternMatch m = bold->pattern_method("a **b** c", bold->patterns);
  ASSERT_TRUE(m.Ok);
  EXPECT_EQ(m.Groups, (std::vector<std::string_view>{"**b**", "b"}));
  // The space at 1 may be needed to recognise the stars but must stay out of the span; a start of
  // 1 would make the rendering swallow it. At the very start of a text there is no such character,
  // and the span begins at 0.
  EXPECT_EQ(m.Span, (std::vector<int64_t>{2, 7}));
  m = bold->pattern_method("**b**", bold->patterns);
  EXPECT_EQ(m.Span, (std::vector<int64_t>{0, 5}));
}

TEST(PergalRegistry, CodeSampleBlockTakesTheFirstClosingTag) {
  auto engine = NewPergal();
  const PGLModule* sample = engine->Module("code_sample_block");
  const std::string text =
      "x <code-sample-block class=\"a\">in</code-sample-block> y </code-sample-block>";
  PatternMatch m = sample->pattern_method(text, sample->patterns);
  ASSERT_TRUE(m.Ok);
  EXPECT_EQ(m.Groups[0], "<code-sample-block class=\"a\">in</code-sample-block>");
  EXPECT_EQ(m.Groups[1], " class=\"a\"");
  EXPECT_EQ(m.Groups[2], "in");
  // Two bytes stand before the tag; the opening tag takes 29, the content 2 and the closing tag
  // 20, which ends the match at 53. Running on to the second closing tag would swallow " y " as
  // content.
  EXPECT_EQ(m.Span, (std::vector<int64_t>{2, 53}));
  EXPECT_FALSE(sample->pattern_method("<code-sample-block>", sample->patterns).Ok);
}

// ---- analysis ---------------------------------------------------------------------

// A small engine whose modules count their searches, to see the selection and
// the match cache at work.
class CountingEngine : public ::testing::Test {
 protected:
  // Registration order matters: "x" comes before "xy" so that a tie between them can be tested.
  // Seal closes the setup before any analysis runs.
  void SetUp() override {
    Add("x", PGL.SUBITEM, "x+");
    Add("y", PGL.SUBITEM, "y");
    Add("xy", PGL.SUBITEM, "xy");
    Add("block", PGL.RAW, "B");
    engine_.Seal();
  }

  void Add(const std::string& key, int mode, const std::string& pattern) {
    // The lambda below keeps this pointer. Entries of a std::map do not move when others are
    // inserted, so it stays valid while further modules are added.
    int* counter = &searches_[key];
    // Giving the module a pattern method of its own is what makes the counts possible: each search
    // passes through the lambda, whether it finds something or not.
    PGLModulePattern record{{pattern}, [counter](std::string_view data, const PatternList& p) {
                              ++*counter;
                              return Patterns().Match(data, *p.front());
                            }};
    engine_.Register(key, NewPGLModule(
                              [key](std::string& out, const Pergal&, const PatternMatch& m, int,
                                    std::string_view, PGLContext&) {
                                // Writing the key next to the matched text lets the expected
                                // strings show which module claimed which bytes.
                                out += "[" + key + ":" + std::string(m.Groups[0]) + "]";
                              },
                              mode, std::move(record)));
  }

  Pergal engine_;
  std::map<std::string, int> searches_;
  PGLContext context_;
};

TEST_F(CountingEngine, EarliestStartWinsAndKeyOrderBreaksTies) {
  // At 1 "x" and "xy" both start: "x" was registered first.
  EXPECT_EQ(engine_.Analyse("axyb", PGL.HTML, PGL.SUBITEM, "", context_), "a[x:x][y:y]b");
  // Position comes before registration order: "y" starts at 1 and "x" at 2, so "y" is rendered
  // first although it was registered later.
  EXPECT_EQ(engine_.Analyse("ayxx", PGL.HTML, PGL.SUBITEM, "", context_), "a[y:y][x:xx]");
}

TEST_F(CountingEngine, ModesSelectModules) {
  // Block-level analysis uses every module; running text only those whose mode
  // holds every requested bit.
  EXPECT_EQ(engine_.Analyse("B x", PGL.HTML, PGL.RAW, "", context_), "[block:B] [x:x]");
  EXPECT_EQ(engine_.Analyse("B x", PGL.HTML, PGL.SUBITEM, "", context_), "B [x:x]");
  // No module here carries the second bit, so none is selected and even the "x" stays plain text.
  EXPECT_EQ(engine_.Analyse("B x", PGL.HTML, PGL.SUBITEM | PGL.LINKED, "", context_), "B x");
}

TEST_F(CountingEngine, CachedMatchesAreNotSearchedAgain) {
  // "y" is found once and kept while "x" matches pass before it; a module that
  // found nothing is not tried again.
  EXPECT_EQ(engine_.Analyse("x x x x y", PGL.HTML, PGL.RAW, "", context_),
            "[x:x] [x:x] [x:x] [x:x] [y:y]");
  EXPECT_EQ(searches_["y"], 2);  // found once, searched again only after it was used
  EXPECT_EQ(searches_["xy"], 1);
  EXPECT_EQ(searches_["block"], 1);
  // Four searches find the matches at 0, 2, 4 and 6, and a fifth on the remaining " y" finds
  // nothing.
  EXPECT_EQ(searches_["x"], 5);
}

TEST_F(CountingEngine, UnclaimedTextIsCopiedAsItStands) {
  EXPECT_EQ(engine_.Analyse("<b>&amp;\n\n", PGL.HTML, PGL.SUBITEM, "", context_), "<b>&amp;\n\n");
  EXPECT_EQ(engine_.Analyse("", PGL.HTML, PGL.SUBITEM, "", context_), "");
}

// "z*" matches the empty text in front of "a". If the analysis moved on by the length of the match
// alone, it would stay at 0 forever.
TEST(PergalAnalyse, EmptyMatchesMakeProgress) {
  Pergal engine;
  engine.Register("empty", NewPGLModule(MatchedText, PGL.SUBITEM, "z*"));
  engine.Seal();
  PGLContext context;
  EXPECT_EQ(engine.Analyse("abz", PGL.HTML, PGL.SUBITEM, "", context), "abz");
}

TEST(PergalAnalyse, NestingDepthIsBounded) {
  // A module that analyses its own match again: without the bound this would
  // never end.
  Pergal engine;
  engine.Register("self", NewPGLModule(
                              [](std::string& out, const Pergal& e, const PatternMatch& m,
                                 int language, std::string_view path, PGLContext& context) {
                                out += "(";
                                // The nested call appends to the same output and passes on the
                                // same context, which is how the depth is counted across levels.
                                e.AnalyseInto(out, m.Groups[0], language, PGL.SUBITEM, path,
                                              context);
                                out += ")";
                              },
                              PGL.SUBITEM, "a"));
  engine.Seal();
  PGLContext context;
  std::string out = engine.Analyse("a", PGL.HTML, PGL.SUBITEM, "", context);
  // Once the bound is reached the text is copied unrendered, so the innermost "a" survives between
  // one pair of parentheses for each level.
  EXPECT_EQ(out, std::string(kMaxAnalyseDepth, '(') + "a" + std::string(kMaxAnalyseDepth, ')'));
  // Each level must take back its own step; a leftover would shorten the nesting open to the next
  // analysis with this context.
  EXPECT_EQ(context.depth, 0);
}

// ---- documents ----------------------------------------------------------------------

class PergalDocument : public ::testing::Test {
 protected:
  // Process returns the page and its options as a pair; these tests compare just the page unless
  // they call Process themselves.
  std::string Html(const std::string& data, int language = PGL.HTML) {
    return engine_->Process(data, language, "/tmp/doc.md").first;
  }
  std::shared_ptr<Pergal> engine_ = NewPergal();
};

TEST_F(PergalDocument, TextOutsideBlocksPassesThrough) {
  // Outside a block neither headings nor special characters are touched: the "#" stays and the "&"
  // is not escaped.
  EXPECT_EQ(Html("# Title\n\n<b>raw</b> & more"), "# Title\n\n<b>raw</b> & more");
  EXPECT_EQ(Html(""), "");
}

TEST_F(PergalDocument, FencesOpenAndCloseBlocks) {
  struct Case {
    std::string name, input, html;
  };
  // The line break after an opening fence belongs to the block, hence the "\n" before the first
  // paragraph, while the one after a closing fence stays outside. For the code fence case, the
  // three backticks of "```js" end the block and "js" is left over as plain text. Comment marks
  // may open with one word and close with another, and blanks before the closing mark are dropped.
  const std::vector<Case> cases = {
      {"backticks", "a\n```pgl\nText\n```\nb", "a\n" + Block("\n<p>Text</p>") + "\nb"},
      {"pergal word, any case", "```PERGAL\nText\n```", Block("\n<p>Text</p>")},
      {"quotes", "\"\"\"pgl\nText\n\"\"\"", Block("\n<p>Text</p>")},
      {"apostrophes with spaces", "' ' 'pgl\nText\n' ' '", Block("\n<p>Text</p>")},
      {"space after the fence is not part of it", "``` pgl\nText\n```", Block("\n<p>Text</p>")},
      {"spaced fence closed by the same fence", "` ` ` pgl\nText\n` ` `", Block("\n<p>Text</p>")},
      {"unclosed fence runs to the end", "x\n```pgl\nText\n\nMore",
       "x\n" + Block("\n<p>Text</p>\n<p>More</p>")},
      {"a code fence closes a backtick block", "```pgl\nA\n```js\nB\n```\n",
       Block("\n<p>A</p>") + "js\nB\n```\n"},
      {"quote block not closed by backticks", "\"\"\"pgl\nA\n```\n\"\"\"",
       Block("\n<p>A\n```</p>")},
      {"comment marks", "<!-- [[pgl]] -->\nText\n  <!--[[ markdown ]]-->\nafter",
       Block("\n<p>Text</p>") + "\nafter"},
      {"two blocks", "```pgl\nA\n```\nmid\n```pgl\nB\n```",
       Block("\n<p>A</p>") + "\nmid\n" + Block("\n<p>B</p>")},
  };
  for (const auto& c : cases) EXPECT_EQ(Html(c.input), c.html) << c.name;
}

TEST_F(PergalDocument, BlocksAreCommonIndentationFree) {
  // The shared four spaces are taken off before the analysis, so the heading stands at a line
  // start as it would without indentation.
  EXPECT_EQ(Html("```pgl\n    ## Head\n\n    text\n```"),
            Block("\n<h2 class=\"pgl-title\" id=\"Head\" title=\"Head\" "
                  "data-test=\"jojo\"><span>Head</span></h2><p>text</p>"));
}

TEST_F(PergalDocument, WithoutHtmlBlocksRenderEmpty) {
  // With no output language set the block vanishes, but the line breaks on both sides of it
  // remain.
  EXPECT_EQ(Html("a\n```pgl\nText\n```\nb", 0), "a\n\nb");
}

TEST_F(PergalDocument, OptionsBlockIsReadAndRemoved) {
  auto [html, options] = engine_->Process(
      "before\n```pgl-options\ntitle = Hello\na=b=c\nno equals here\ntitle=Again\n x = 1 \n```"
      "\nafter",
      PGL.HTML, "");
  EXPECT_EQ(html, "before\n\nafter");
  // A line is split at its first "=", so "a=b=c" gives the value "b=c". Keys and values are
  // trimmed, a line without "=" is skipped, and the later "title" replaces the earlier one.
  EXPECT_EQ(options, (PGLOptions{{"title", "Again"}, {"a", "b=c"}, {"x", "1"}}));

  // Only the first block is read; an unclosed one stays in the text.
  std::tie(html, options) =
      engine_->Process("```pergal-options\nk=1\n```\n```pgl-options\nk=2\n```", PGL.HTML, "");
  EXPECT_EQ(options, (PGLOptions{{"k", "1"}}));
  std::tie(html, options) = engine_->Process("```pgl-options\nk=1\n", PGL.HTML, "");
  EXPECT_TRUE(options.empty());
}

TEST_F(PergalDocument, BlankLinesBetweenBlocksStay) {
  // One of the three line breaks goes with the paragraph and the other two stay, just as two
  // breaks leave one.
  EXPECT_EQ(Html("```pgl\nA\n\n\nB\n```"), Block("\n<p>A</p>\n\n<p>B</p>"));
}

TEST_F(PergalDocument, HeadingIdsAreUniquePerRenderingAndStable) {
  // Both headings ask for the id "Intro". The second gets "Intro-2", while its title and text stay
  // unchanged; ids remembered by the engine between calls would make the next rendering start at
  // "Intro-3".
  const std::string doc = "```pgl\n## Intro\n\n## Intro\n\ntext\n```";
  const std::string expected = Block(
      "\n<h2 class=\"pgl-title\" id=\"Intro\" title=\"Intro\" data-test=\"jojo\">"
      "<span>Intro</span></h2><h2 class=\"pgl-title\" id=\"Intro-2\" title=\"Intro\" "
      "data-test=\"jojo\"><span>Intro</span></h2><p>text</p>");
  EXPECT_EQ(Html(doc), expected);
  EXPECT_EQ(Html(doc), expected);  // the same on every request

  // Concurrent renderings share nothing.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // Each thread writes to its own element, and the vector is sized beforehand and never resized,
    // so the references stay valid. The results are read only after every thread has been joined.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) result = engine_->Process(doc, PGL.HTML, "").first;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

// ---- shared operations ----------------------------------------------------------------

TEST(PergalOperations, IdsAreCleanAndUnique) {
  auto engine = NewPergal();
  PGLContext context;
  EXPECT_EQ(engine->Id("Hello World!", context), "Hello-World");
  EXPECT_EQ(engine->Id("Hello World!", context), "Hello-World-2");
  EXPECT_EQ(engine->Id("Hello World", context), "Hello-World-3");
  // Suffixed ids count as taken too: this text cleans to "Hello-World-2", which the second call
  // already gave out, so it gets a further "-2".
  EXPECT_EQ(engine->Id("Hello World 2", context), "Hello-World-2-2");
  // The cleaned text is "-Hola-". The leading dash goes and the trailing one stays, whereas "Hello
  // World!" has no leading dash and loses its trailing one.
  EXPECT_EQ(engine->Id("\xc2\xa1Hola!", context), "Hola-");
  EXPECT_EQ(engine->Id("-a-", context), "a-");
  EXPECT_EQ(engine->Id("", context), "");
  // "!" cleans to the empty id, which the call before has already used, so just the suffix is
  // left.
  EXPECT_EQ(engine->Id("!", context), "-2");
  engine->ResetIds(context);
  EXPECT_EQ(engine->Id("Hello World", context), "Hello-World");
}

// The smallest indentation of the lines is removed from all of them. A tab counts as one
// character, so "\ta" and "  b" share one; empty lines do not lower the minimum, but a line of
// three blanks counts as three.
TEST(PergalOperations, RemoveDefaultTabulations) {
  EXPECT_EQ(PGLRemoveDefaultTabulations("    a\n    b\n  c"), "  a\n  b\nc");
  EXPECT_EQ(PGLRemoveDefaultTabulations("\ta\n  b"), "a\n b");
  EXPECT_EQ(PGLRemoveDefaultTabulations("  a\n\n\n  b\n"), "a\n\n\nb\n");
  EXPECT_EQ(PGLRemoveDefaultTabulations("  a\r\n   b"), "a\r\n b");
  EXPECT_EQ(PGLRemoveDefaultTabulations("   \n     a"), "\n  a");  // a blank line counts
  EXPECT_EQ(PGLRemoveDefaultTabulations("a\n  b"), "a\n  b");
  EXPECT_EQ(PGLRemoveDefaultTabulations("\n\n"), "\n\n");
}

TEST(PergalOperations, FilterHtmlSpecialCharacters) {
  // Quotes are left alone, and an entity already in the text is escaped again. Filtering the same
  // text twice therefore changes it twice.
  EXPECT_EQ(FilterHTMLSpecialCharacters("a < b && c > \"d\" '&amp;'"),
            "a &lt; b &amp;&amp; c &gt; \"d\" '&amp;amp;'");
}

TEST(PergalOperations, MarkReplaceAndRestoreMarks) {
  const PatternsModel& P = Patterns();
  auto quoted = CompilePattern(R"("[^"]*")");
  std::vector<std::string> fragments;
  std::string text = "f(\"a\", \"b\")";
  for (;;) {
    PatternMatch m = P.Match(text, *quoted);
    if (!m.Ok) break;
    // The match views the old text, so it is of no use after this assignment and a new one is made
    // on each pass. The mark holds no quote, which lets the loop end, and its number is the index
    // of the stored fragment.
    text = MarkReplace(text, m, fragments);
  }
  EXPECT_EQ(text, "f(###@&&_0_&&@###, ###@&&_1_&&@###)");
  EXPECT_EQ(fragments, (std::vector<std::string>{"\"a\"", "\"b\""}));
  EXPECT_EQ(RestoreMarks(text, fragments), "f(\"a\", \"b\")");

  // A fragment that holds an earlier mark is restored in full.
  auto wrapped = CompilePattern(R"(<[^<>]*>)");
  fragments.clear();
  text = "<x> <y>";
  text = MarkReplace(text, P.Match(text, *wrapped), fragments);
  text = "[" + text + "]";
  PatternMatch all = P.Match(text, *CompilePattern(R"(\[.*\])"));
  // Fragment 1 now contains mark 0, so restoring has to look for marks inside what it has just put
  // back.
  text = MarkReplace(text, all, fragments);
  EXPECT_EQ(text, "###@&&_1_&&@###");
  EXPECT_EQ(RestoreMarks(text, fragments), "[<x> <y>]");

  EXPECT_EQ(MarkReplace("abc", PatternMatch{}, fragments), "abc");
}

TEST(PergalOperations, RestoreMarksIsBounded) {
  // A fragment holding its own mark, marks out of range, and fragments that
  // multiply each other.
  EXPECT_EQ(RestoreMarks("<###@&&_0_&&@###>", {"a###@&&_0_&&@###b"}), "<ab>");
  // With one fragment, index 5 points at nothing, and the longer number does not fit an integer
  // type; both marks vanish without an error.
  EXPECT_EQ(RestoreMarks("###@&&_5_&&@###|###@&&_99999999999999999999999_&&@###", {"x"}), "|");
  std::vector<std::string> fragments{"ab"};
  for (int i = 1; i < 64; ++i) {
    const std::string mark = "###@&&_" + std::to_string(i - 1) + "_&&@###";
    fragments.push_back(mark + mark);
  }
  // Each fragment holds the one before it twice, so a full expansion would contain "ab" 2^63
  // times. The output must stay below 1 MiB, and marks that were not expanded may not be left in
  // it.
  std::string out = RestoreMarks("###@&&_63_&&@###", fragments);
  EXPECT_LT(out.size(), 1u << 20);
  EXPECT_EQ(out.find("###@&&_"), std::string::npos);
}

}  // namespace
}  // namespace qim::pergal
