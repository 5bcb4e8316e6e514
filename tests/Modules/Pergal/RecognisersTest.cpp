// Hand-written recognisers against the patterns they stand for: over many
// random texts each must return exactly the match (groups, span, subject)
// that the pattern method gives with the registered pattern.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "MarkupRender.hpp"
#include "Modules/Pergal/CodeDocs.hpp"
#include "Modules/Pergal/Inline.hpp"

namespace qim::pergal {
namespace {

// Random texts over alphabet, up to max_length bytes, a few fixed ones first.
std::vector<std::string> RandomTexts(std::string_view alphabet, size_t count, size_t max_length,
                                     std::vector<std::string> texts) {
  std::mt19937 random(18);
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    const size_t length = random() % (max_length + 1);
    for (size_t j = 0; j < length; ++j) text.push_back(alphabet[random() % alphabet.size()]);
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string Describe(const PatternMatch& m) {
  if (!m.Ok) return "no match";
  std::string out = "[" + std::to_string(m.Start()) + "," + std::to_string(m.End()) + ")";
  for (const auto& group : m.Groups) out += " «" + group + "»";
  return out;
}

struct RecogniserCase {
  std::string key;
  PatternMethod reference;
  std::string_view alphabet;
};

TEST(PergalRecognisers, ReturnWhatTheirPatternReturns) {
  const Pergal& engine = testing::Engine();
  const std::vector<RecogniserCase> cases = {
      {"bold", BoldOrItalicModelMethod, "**a\\\n "},
      {"italic", BoldOrItalicModelMethod, "**a\\\n "},
      {"bold", BoldOrItalicModelMethod, "*a\\"},
      {"italic", BoldOrItalicModelMethod, "*a\\"},
  };
  const std::vector<std::string> fixed = {"",       "*",      "**",      "***",     "****",
                                          "*a*",    "**a**",  "***a***", "\\**a**", "a\\*b*",
                                          "*a**",   "*a**b",  "**a*b**", "a*b**",   "*a *b* c*",
                                          "**a***", "****a*", "*\n*",    "\\*\\*"};
  for (const auto& c : cases) {
    const PGLModule* module = engine.Module(c.key);
    ASSERT_NE(module, nullptr);
    for (const auto& text : RandomTexts(c.alphabet, 20000, 24, fixed)) {
      const PatternMatch expected = c.reference(text, module->patterns);
      const PatternMatch found = module->pattern_method(text, module->patterns);
      ASSERT_EQ(Describe(found), Describe(expected)) << c.key << " on «" << text << "»";
      ASSERT_EQ(found.Span, expected.Span);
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
  for (const auto& text : RandomTexts("#@&_019x", 40000, 40, fixed)) {
    const PatternMatch expected = P.Match(text, *PGL.item_mark.pattern);
    size_t start = 0, end = 0;
    std::string_view digits;
    const bool found = FindItemMark(text, start, end, digits);
    ASSERT_EQ(found, expected.Ok) << "«" << text << "»";
    if (!found) continue;
    EXPECT_EQ(static_cast<int64_t>(start), expected.Start()) << "«" << text << "»";
    EXPECT_EQ(static_cast<int64_t>(end), expected.End()) << "«" << text << "»";
    EXPECT_EQ(std::string(digits), expected.Group(1)) << "«" << text << "»";
  }
}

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

}  // namespace
}  // namespace qim::pergal
