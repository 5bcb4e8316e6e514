#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "MarkupRender.hpp"
#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {
namespace {

TEST(PergalStartMethods, LazyPatternTextMakesEveryRepetitionLazy) {
  EXPECT_EQ(LazyPatternText(R"((?m)^(([^\r\n]+(\n|\r\n|\r)?)+))"),
            R"((?m)^(([^\r\n]+?(\n|\r\n|\r)??)+?))");
  EXPECT_EQ(LazyPatternText(R"((?i)\[{2}(\#[a-f0-9]{3,8})\]{2})"),
            R"((?i)\[{2}?(\#[a-f0-9]{3,8}?)\]{2}?)");
  // Escapes, classes, group openings and lazy repetitions stay as they are.
  EXPECT_EQ(LazyPatternText(R"(\\([\(\{\[\*\\])\{x*?[]a]?[^]?*]+(?:b))"),
            R"(\\([\(\{\[\*\\])\{x*?[]a]??[^]?*]+?(?:b))");
}

// Every module that is ranked by its start alone must start where its full
// match does, or the analysis would render something else.
TEST(PergalStartMethods, StartsAgreeWithTheFullMatch) {
  const Pergal& engine = testing::Engine();
  std::mt19937 random(11);
  const std::string alphabet = "*_~`[]()!\\#=-+>|\"'@:/.{}<xa 1\n";
  std::vector<std::string> texts = {"a **b** c",       "\\**b**",      "***x***",
                                    "*a **b** c*",     "[x] (x) {v}",  "[[#fff]] [[!x]]",
                                    "# T\n\nx",        "- a\n- b\n",   "'''js\nx\n'''",
                                    "[[@A.b(int c)]]", "https://x.org"};
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int j = 0; j < length; ++j) text.push_back(alphabet[random() % alphabet.size()]);
    texts.push_back(text);
  }
  for (const auto& key : engine.keys) {
    const PGLModule* module = engine.Module(key);
    ASSERT_NE(module, nullptr);
    if (!module->start_method) continue;
    for (const auto& text : texts) {
      const PatternMatch match = module->pattern_method(text, module->patterns);
      const int64_t start = module->start_method(text, module->patterns);
      ASSERT_EQ(start, match.Ok ? match.Start() : -1) << key << " on " << text;
    }
  }
}

}  // namespace
}  // namespace qim::pergal
