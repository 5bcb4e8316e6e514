#include "Utils/Patterns.hpp"

#include <gtest/gtest.h>

namespace qim::utils {
namespace {

const PatternsModel& P = Patterns();

TEST(PatternsTest, MatchReportsGroupsAndTruePositions) {
  struct Case {
    std::string text;
    const RE2* pattern;
    std::vector<std::string> groups;
    std::vector<int64_t> span;
  };
  const Case cases[] = {
      {"no braces", &P.RE_STRING_VARIABLES, {}, {}},
      {"Hi {name}!", &P.RE_STRING_VARIABLES, {"{name}", "name"}, {3, 6}},
      // The true position of the match, not the first place its text occurs.
      {"a.md/b.md", &P.RE_EXTENSION, {".md", "md"}, {6, 3}},
      {"\xc3\xa9{a}", &P.RE_STRING_VARIABLES, {"{a}", "a"}, {2, 3}},
      // Byte semantics: any byte that is not a line break is text.
      {"x\xff\xfe/y", &P.RE_PARENT_PATH, {"x\xff\xfe/y", "x\xff\xfe"}, {0, 5}},
      {"/dir/file.md", &P.RE_PARENT_PATH, {"/dir/file.md", "/dir"}, {0, 12}},
      {"dir/", &P.RE_PARENT_PATH, {}, {}},
      // Optional groups that take no part are empty texts, one per group.
      {"GET:/a/{id} index",
       &P.RE_ROUTE,
       {"GET:/a/{id} index", "GET", "/a/{id}", "", "", "index", "", "", ""},
       {0, 17}},
  };
  for (const auto& c : cases) {
    PatternMatch m = P.Match(c.text, *c.pattern);
    EXPECT_EQ(m.Ok, !c.groups.empty()) << c.text;
    EXPECT_EQ(m.Groups, c.groups) << c.text;
    EXPECT_EQ(m.Span, c.span) << c.text;
    EXPECT_EQ(m.String, c.groups.empty() ? "" : c.text) << c.text;
  }
}

TEST(PatternsTest, ReplaceRestartsOnTheRemainingText) {
  auto caret_a = std::make_unique<RE2>("^a", PatternOptions());
  EXPECT_EQ(P.Replace("aaa", *caret_a, "b"), "bbb");
  EXPECT_EQ(P.Replace("a {x} b {y}", P.RE_STRING_VARIABLES, "?"), "a ? b ?");
  EXPECT_EQ(P.Replace("a {x} b {y}", P.RE_STRING_VARIABLES, "$1"), "a $1 b $1");
  EXPECT_EQ(P.Replace("nothing here", P.RE_STRING_VARIABLES, "?"), "nothing here");
  EXPECT_EQ(P.Replace("a {x} b {y}", P.RE_STRING_VARIABLES, nullptr), "a  b ");

  std::vector<std::string> seen;
  std::string out =
      P.Replace("a {x} b {y}", P.RE_STRING_VARIABLES, PatternReplacer([&](const PatternMatch& m) {
                  seen.push_back(m.String);
                  return "<" + m.Groups[1] + ">";
                }));
  EXPECT_EQ(out, "a <x> b <y>");
  // The callback sees the remaining text at each step.
  EXPECT_EQ(seen, (std::vector<std::string>{"a {x} b {y}", " b {y}"}));
}

TEST(PatternsTest, EmptyMatchesStillEnd) {
  auto star = std::make_unique<RE2>("x*", PatternOptions());
  EXPECT_EQ(P.Replace("abc", *star, "-"), "-a-b-c-");
}

}  // namespace
}  // namespace qim::utils
