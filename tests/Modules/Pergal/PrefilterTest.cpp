// The two shortcuts of Analyse must agree exactly with the modules' own
// pattern methods: the combined search rules out only modules whose pattern
// method finds nothing in the text, and a plain search that finds the span
// first gets, once its groups are worked out, the very record the full
// search gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {
namespace {

// Pieces of every construct, hostile ones included, to build texts from.
const std::vector<std::string> kPieces = {"**",
                                          "*",
                                          "[",
                                          "]",
                                          "(",
                                          ")",
                                          "((!image x.png))",
                                          "((!video https://youtu.be/a \"t\"))",
                                          "[[",
                                          "]]",
                                          "\\",
                                          "\\*",
                                          "`",
                                          "``",
                                          "```",
                                          "```js\n",
                                          "\"\"\"",
                                          "'''",
                                          "> ",
                                          "> [!?] ",
                                          "> [!note Hi] ",
                                          "- ",
                                          "-- ",
                                          "+ ",
                                          "  - ",
                                          "1. ",
                                          "a. ",
                                          "|",
                                          "[|",
                                          "|]\n",
                                          "|^ ",
                                          "|= ",
                                          "# ",
                                          "## ",
                                          "=== ",
                                          "\n",
                                          "\n\n",
                                          "\r\n",
                                          "\r",
                                          " ",
                                          "\t",
                                          "word",
                                          "http://x.y/z",
                                          "HTTPS://A.B/c",
                                          "a@b.cc",
                                          "{v}",
                                          "{W}",
                                          "[x]",
                                          "[ ]",
                                          "(X)",
                                          "__",
                                          "~~",
                                          "<code-sample-block class=\"a b\">",
                                          "</CODE-sample-block>",
                                          "[[include x.md]]",
                                          "[[#fff]]",
                                          "[[color red]]",
                                          "[[!raw **x**]]",
                                          "[[@public Foo.bar(int a=1)]]",
                                          "[[\"\"\"http://a.b/c\"\"\"]]",
                                          "(a b)",
                                          "[a](b c)",
                                          "[+33 123 456 Call]",
                                          "\"",
                                          "'",
                                          "<",
                                          "&",
                                          "\xe9",
                                          std::string(1, '\0')};

// The fixed seed gives the same texts on every run, so a failure can be repeated. The short texts
// at the front cover the empty input and simple cases that random mixing may miss.
std::vector<std::string> Texts() {
  std::vector<std::string> texts = {"", "x", "\n", "**b**", "a *b* c", "# T\n\n", "- a\n- b\n"};
  std::mt19937 random(11);
  for (int i = 0; i < 600; ++i) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 40);
    // Pieces are appended by their stored length, so the single zero byte in the list gets into
    // the texts as well. Neighbouring pieces can join into constructs that are not in the list,
    // such as "*" and "**" into three stars.
    for (int j = 0; j < count; ++j) text += kPieces[random() % kPieces.size()];
    texts.push_back(std::move(text));
  }
  // The example site's documents, whole.
  const std::filesystem::path examples = std::filesystem::path(QIM_SOURCE_DIR) / "example";
  // This throws when the directory does not exist, so the tests cannot quietly run without the
  // documents.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(examples)) {
    if (entry.path().extension() != ".md") continue;
    // Binary mode keeps line endings as they are in the file; translating "\r\n" would hide
    // differences between the two searches.
    std::ifstream in(entry.path(), std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return texts;
}

TEST(PergalPrefilter, RulesOutExactlyTheModulesThatFindNothing) {
  auto engine = NewPergal();
  const auto texts = Texts();
  std::vector<char> unused;
  // A false return means no verdict was given, so a caller must then search every module itself
  // instead of reading the vector.
  EXPECT_FALSE(engine->MayMatch("x", PGL.RAW, unused)) << "block level has no combined search";
  // Modes 1 to 3 are the non-empty combinations of the two mode bits.
  for (int mode = 1; mode < 4; ++mode) {
    const auto& active = engine->Active(mode);
    for (const auto& text : texts) {
      std::vector<char> may;
      ASSERT_TRUE(engine->MayMatch(text, mode, may)) << "mode " << mode;
      // Verdicts are matched to modules by position alone: may[i] speaks about active[i]. A
      // different size would make the loop below compare the wrong pairs or read past the end.
      ASSERT_EQ(may.size(), active.size());
      for (size_t i = 0; i < active.size(); ++i) {
        const PGLModule& module = *active[i];
        // The module's own method on the whole text is the reference answer.
        const bool found = module.pattern_method(text, module.patterns).Ok;
        if (module.prefilter) {
          // Equality is asked for in both directions. A wrong 0 would lose a match in the
          // rendering, while a wrong 1 would merely cost a useless search.
          EXPECT_EQ(may[i] != 0, found)
              << "mode " << mode << ", module " << i << ", text «" << text << "»";
        } else {
          EXPECT_TRUE(may[i]) << "a module without prefilter is always searched";
        }
      }
    }
  }
}

TEST(PergalPrefilter, SpanFirstThenGroupsGivesTheFullMatch) {
  auto engine = NewPergal();
  const PatternsModel& P = Patterns();
  const auto texts = Texts();
  for (const PGLModule* module : engine->Active(PGL.RAW)) {
    // The two-step search relies on the first pattern alone, so it is compared just for modules
    // that are marked for it.
    if (!module->plain_search) continue;
    const RE2& pattern = *module->patterns.front();
    for (const auto& text : texts) {
      // Every suffix start a remaining text can have.
      for (size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 7) {
        // The step is 1 + size / 7: a text of 70 bytes is cut at 0, 11, 22 and so on up to 66, and
        // one shorter than 7 bytes at each byte. The empty text is not cut at all. A cut may fall
        // inside a construct or between "\r" and "\n", as it can when an earlier match has been
        // consumed.
        const std::string_view rest = std::string_view(text).substr(cut);
        PatternMatch full = P.Match(rest, pattern);
        int64_t start = -1, end = -1;
        // Both searches must agree on whether there is a match before their records can be
        // compared; without one, start and end carry no span to work from.
        ASSERT_EQ(P.Find(rest, pattern, start, end), full.Ok) << pattern.pattern();
        if (!full.Ok) continue;
        // Positions are relative to the suffix, so the same view has to be passed to both steps.
        // Handing over the whole text would shift the span by the size of the cut.
        PatternMatch lazy = P.MatchFound(rest, pattern, start, end);
        EXPECT_EQ(lazy.Groups, full.Groups) << pattern.pattern() << " on «" << rest << "»";
        EXPECT_EQ(lazy.Span, full.Span);
        // Comparing the pointers is stricter than comparing the text: the record must view the
        // very bytes that were searched, not an equal copy elsewhere.
        EXPECT_EQ(lazy.String.data(), full.String.data());
        EXPECT_EQ(lazy.String.size(), full.String.size());
        EXPECT_TRUE(lazy.Ok);
      }
    }
  }
}

TEST(PergalPrefilter, OnlyModulesThatAskForItAreFiltered) {
  // A pattern method of its own may find matches its first pattern does not:
  // such a module is always searched.
  Pergal engine;
  engine.Register("plain", NewPGLModule(MatchedText, PGL.SUBITEM, "a"));
  engine.Register("own", NewPGLModule(MatchedText, PGL.SUBITEM,
                                      PGLModulePattern{
                                          {"never"}, [](std::string_view data, const PatternList&) {
                                            PatternMatch m;
                                            // A new record counts as no match, so returning it
                                            // untouched is how a pattern method reports that it
                                            // found nothing.
                                            if (data.empty()) return m;
                                            m.String = data;
                                            // Groups and span must describe the same bytes: here
                                            // the first byte, from 0 to 1.
                                            m.Groups = {data.substr(0, 1)};
                                            m.Span = {0, 1};
                                            m.Ok = true;
                                            return m;
                                          }}));
  engine.Seal();
  std::vector<char> may;
  // Neither "a" nor "never" occurs in "bcd". The first module can be ruled out by that, but the
  // second would still match "b", so judging it by its pattern would lose a match.
  ASSERT_TRUE(engine.MayMatch("bcd", PGL.SUBITEM, may));
  // The verdicts stand in registration order: 0 for "plain" and 1 for "own".
  EXPECT_EQ(may, (std::vector<char>{0, 1}));
}

}  // namespace
}  // namespace qim::pergal
