/*
 * Parses route texts into method, URL pattern, target, permissions and options, then matches URLs
 * against the result. Tables pin the exact pattern text and the variables read from a match.
 * MatchURL is compared with a search of the route's own expression over many pairs of route and
 * URL, because the two ways must give the same verdict and the same captured texts. The last tests
 * cover failed matches and the comparison of two routes.
 */
#include "Models/RoutesModel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Utils/Patterns.hpp"

namespace qim::models {
namespace {

using Strings = std::vector<std::string>;

// Option groups shared by the cases below.
Dict Groups() {
  // The cache and cors groups both set X-Group, with different values, so that the parse cases can
  // show which one wins.
  return Dict{
      {"no_cache", Dict{{"Cache-Control", "no-cache"}}},
      {"cache", Dict{{"Cache-Control", "max-age=60"}, {"X-Group", "cache"}}},
      {"cors", Dict{{"Access-Control-Allow-Origin", "*"}, {"X-Group", "cors"}}},
  };
}

struct ParseCase {
  std::string route;
  std::string url;
  Strings variables;
  int64_t type;
  std::string method;
  std::string view;
  std::string path;
  Strings permissions;
  // Kept apart from options because a route that names only unknown groups has empty options,
  // while a route that names no groups has none.
  bool has_options;
  Dict options;
};

// Take "get:/x-{id}.html /Public/x * no_cache". The method is get, {id} becomes a capture of one
// or more characters other than a slash, and the rest of the URL is escaped. The target begins
// with a slash, so it is a path, which adds a final (.*) capture named path. The star stands for
// no permissions, and no_cache selects the options. View and controller routes get no such extra
// capture, so their pattern ends with the URL.
TEST(RoutesModelTest, ParsesRouteStrings) {
  const std::vector<ParseCase> cases = {
      {"get:/ /Public",
       R"((?i)^\/(.*)$)",
       {"path"},
       RouteTypePath,
       "get",
       "",
       "/Public",
       {},
       false,
       {}},
      {"/docs/{page} view_page",
       R"((?i)^\/docs\/([^\/]+)$)",
       {"page"},
       RouteTypeView,
       "",
       "view_page",
       "",
       {},
       false,
       {}},
      {"get:/x-{id}.html /Public/x * no_cache",
       R"((?i)^\/x\-([^\/]+)\.html(.*)$)",
       {"id", "path"},
       RouteTypePath,
       "get",
       "",
       "/Public/x",
       {},
       true,
       Dict{{"Cache-Control", "no-cache"}}},
      {"post:/api/{id} Api:save",
       R"((?i)^\/api\/([^\/]+)$)",
       {"id"},
       RouteTypeController,
       "post",
       "",
       "",
       {},
       false,
       {}},
      {"get:/a.b /Public admin,editor cache,cors",
       R"((?i)^\/a\.b(.*)$)",
       {"path"},
       RouteTypePath,
       "get",
       "",
       "/Public",
       {"admin", "editor"},
       true,
       // The first listed group wins a header that both set.
       Dict{{"Cache-Control", "max-age=60"},
            {"X-Group", "cache"},
            {"Access-Control-Allow-Origin", "*"}}},
      // A word-only target is a view; one with a colon is a controller.
      {"get:/ Public", R"((?i)^\/$)", {}, RouteTypeView, "get", "Public", "", {}, false, {}},
      {"get:/ D:/www", R"((?i)^\/$)", {}, RouteTypeController, "get", "", "", {}, false, {}},
      {"POST:/api /Public",
       R"((?i)^\/api(.*)$)",
       {"path"},
       RouteTypePath,
       "post",
       "",
       "/Public",
       {},
       false,
       {}},
      // Every pattern character is escaped, placeholders become captures.
      {R"(get:/a+b|c(d)[e]^$!?*\:{x_1} v)",
       R"((?i)^\/a\+b\|c\(d\)\[e\]\^\$\!\?\*\\\:([^\/]+)$)",
       {"x_1"},
       RouteTypeView,
       "get",
       "v",
       "",
       {},
       false,
       {}},
      // Names of groups that do not exist give empty, not absent, options.
      {"get:/ /Public a,,b missing,",
       R"((?i)^\/(.*)$)",
       {"path"},
       RouteTypePath,
       "get",
       "",
       "/Public",
       {"a", "", "b"},
       true,
       {}},
      // Several spaces before the target and before the permissions.
      {"get:/   /Public   * cors",
       R"((?i)^\/(.*)$)",
       {"path"},
       RouteTypePath,
       "get",
       "",
       "/Public",
       {},
       true,
       Dict{{"Access-Control-Allow-Origin", "*"}, {"X-Group", "cors"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.route);
    RoutesModel route = NewRoutesModel(c.route, Groups());
    ASSERT_TRUE(route.Ok);
    // Checked before the pointer is used in the lines below.
    ASSERT_TRUE(route.URL);
    EXPECT_TRUE(route.URL->ok());
    EXPECT_EQ(route.URL->pattern(), c.url);
    EXPECT_EQ(route.Variables, c.variables);
    EXPECT_EQ(route.Type, c.type);
    EXPECT_EQ(route.Method, c.method);
    EXPECT_EQ(route.View, c.view);
    EXPECT_EQ(route.Path, c.path);
    EXPECT_EQ(route.Permissions, c.permissions);
    EXPECT_EQ(route.I, 0);
    ASSERT_EQ(route.Options.has_value(), c.has_options);
    if (c.has_options) {
      EXPECT_EQ(*route.Options, Value(c.options));
      // Keys keep the order of the groups as listed.
      Strings got, want;
      // Compares the names in sequence, apart from the values. For "cache,cors" the order is
      // Cache-Control, X-Group, Access-Control-Allow-Origin: the second group adds just the header
      // that the first did not set.
      for (const auto& [k, v] : route.Options->as_dict()) got.push_back(k);
      for (const auto& [k, v] : c.options) want.push_back(k);
      EXPECT_EQ(got, want);
    }
  }
}

// A route has either two fields or four. A missing target, permissions without option groups and a
// fifth field are all refused. Only spaces separate fields, so the text with a tab counts as
// three.
TEST(RoutesModelTest, RejectsTextsThatAreNotRoutes) {
  for (const char* text : {"", "get:/", "/Public", "get:/ /Public admin", "get:/ /Public * a b",
                           "{\"routes\":[]}", "routes.json", "get:/ /Public\t* cors"}) {
    SCOPED_TRACE(text);
    RoutesModel route = NewRoutesModel(text, Groups());
    EXPECT_FALSE(route.Ok);
    // A refused text leaves no expression behind, so Ok has to be checked before URL is
    // dereferenced.
    EXPECT_FALSE(route.URL);
    EXPECT_TRUE(route.Method.empty());
    EXPECT_TRUE(route.Path.empty());
    EXPECT_TRUE(route.View.empty());
    EXPECT_TRUE(route.Variables.empty());
    EXPECT_FALSE(route.Options.has_value());
    EXPECT_EQ(route.Type, RouteTypeUnknown);
  }
}

// The variables are compared only in rows that are expected to match.
struct MatchCase {
  std::string route;
  std::string url;
  bool matches;
  Dict variables;
};

// A placeholder stops at a slash and needs at least one character, so "/docs/" fails. For a path
// route the remainder goes to path: "/docs/a/b" gives page "a" and path "/b". Letter case is
// ignored when matching, yet the variable keeps the case of the URL, as in "Intro". A query is
// ordinary text here and ends up in whichever capture reaches it.
TEST(RoutesModelTest, MatchesURLsAndReadsVariables) {
  const std::vector<MatchCase> cases = {
      {"get:/docs/{page} /Public", "/docs/intro", true, Dict{{"page", "intro"}, {"path", ""}}},
      {"get:/docs/{page} /Public", "/Docs/Intro", true, Dict{{"page", "Intro"}, {"path", ""}}},
      {"get:/docs/{page} /Public", "/docs/a/b", true, Dict{{"page", "a"}, {"path", "/b"}}},
      {"get:/docs/{page} /Public", "/docs", false, {}},
      {"get:/docs/{page} /Public", "/docs/", false, {}},
      {"/a/{b} page", "/a/x/y", false, {}},
      {"/a/{b} page", "/a/x?y=1", true, Dict{{"b", "x?y=1"}}},
      {"/a.b page", "/axb", false, {}},
      {"/a.b page", "/a.b", true, {}},
      {"/a+b page", "/aab", false, {}},
      // The pattern is anchored at both ends.
      {"/a page", "/a/b", false, {}},
      {"/a page", "x/a", false, {}},
      {"get:/ /Public", "/style.css?v=2", true, Dict{{"path", "style.css?v=2"}}},
      // A later variable of the same name wins.
      {"/{a}/{a} v", "/x/y", true, Dict{{"a", "y"}}},
      // Percent-encoded text is matched as received.
      {"/f/{name} v", "/f/a%2Fb", true, Dict{{"name", "a%2Fb"}}},
  };
  const utils::PatternsModel& patterns = utils::Patterns();
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.route + " <- " + c.url);
    RoutesModel route = NewRoutesModel(c.route, {});
    ASSERT_TRUE(route.Ok);
    utils::PatternMatch m = patterns.Match(c.url, *route.URL);
    ASSERT_EQ(m.Ok, c.matches);
    if (c.matches) {
      EXPECT_EQ(route.GetVariables(m), c.variables);
    }
    std::vector<std::string_view> texts;
    // Only the verdict is checked here; the captured texts are compared in the agreement test
    // below.
    EXPECT_EQ(route.MatchURL(c.url, texts), c.matches);
  }
}

// MatchURL answers without the expression where it can; a search of the
// expression is the reference it must agree with, for the route patterns the
// tests and the example site use and for URLs around them.
TEST(RoutesModelTest, MatchURLAgreesWithTheExpression) {
  // The routes mix plain texts, path targets with a free remainder, placeholders followed by more
  // text, escaped pattern characters and bytes beyond ASCII.
  const std::vector<std::string> routes = {
      "get:/ /Public",
      "get:/ /Public * plain",
      "/a page",
      "/a.b page",
      "/a+b page",
      "get:/a.b /Public",
      "get:/css/ /Public/css",
      "get:/images/ /Public/images",
      "get:/json/ /Public/json",
      "get:/media/ /Public/media",
      "get:/Docs/x /Public",
      "/docs/{page} view_page",
      "get:/docs/{page} /Public",
      "get:/docs/{page}/x /Public",
      "get:/d/{x}/ /Public/docs",
      "get:/p/{name}/ /Public",
      "get:/x-{id}.html /Public/x",
      "/{a}/{a} v",
      "post:/api/{id} Api:save",
      "/f/{name} v",
      "get:/\xC9t\xE9/ /Public",
      "get:/\xE9 view",
      "get:/a\\b /Public",
      "get:/[x]/(y)|z$^ /Public",
      "/K page",
      "/s view",
  };
  // Many URLs miss or meet a route by a single detail, such as a final slash, letter case, a line
  // break or a byte beyond ASCII. With "get:/x-{id}.html /Public/x", the URL "/x-1.html.html"
  // could be split in two ways; the expression is greedy, so id is "1.html" and path is empty, and
  // MatchURL has to choose the same. The text with a zero byte is given its length of 7, since a
  // plain literal would end at that byte.
  std::vector<std::string> urls = {
      "",
      "/",
      "//",
      "/a",
      "/A",
      "/a.b",
      "/A.B",
      "/axb",
      "/a/b",
      "/aab",
      "/a+b",
      "/css/",
      "/CSS/site.css",
      "/css",
      "/images/logo.png",
      "/json/Qim.i18n.json?v=1",
      "/Media/a b",
      "/docs/intro",
      "/Docs/Intro",
      "/docs/a/b",
      "/docs/",
      "/docs",
      "/d/x/",
      "/d/x/y",
      "/p/n/",
      "/x-1.html",
      "/x-1.html.html",
      "/x-/.html",
      "/x/y",
      "/api/7",
      "/f/a%2Fb",
      "/\xC9t\xE9/",
      "/\xE9t\xC9/",
      "/\xE9",
      "/\xC9",
      "/a\\b/c",
      "/A\\B",
      "/[x]/(y)|z$^",
      "/[X]/(Y)|Z$^/more",
      "/k",
      "/K",
      "/\xE2\x84\xAA",
      "/s",
      "/S",
      "/\xC5\xBF",
      "/a\n",
      "/\nx",
      "/css/a\nb",
      "/css/a\rb",
      "/docs/a\nb",
      std::string("/css/\0x", 7),
      "/style.css?v=2#top",
      "x/a",
      "/a/",
      "/\xFF\xFE",
  };
  const utils::PatternsModel& patterns = utils::Patterns();
  for (const std::string& text : routes) {
    RoutesModel route = NewRoutesModel(text, {});
    ASSERT_TRUE(route.Ok) << text;
    for (const std::string& url : urls) {
      SCOPED_TRACE(text + " <- " + url);
      const utils::PatternMatch reference = patterns.Match(url, *route.URL);
      std::vector<std::string_view> texts;
      // The verdicts must agree for refused URLs too, and the first disagreement ends the test.
      ASSERT_EQ(route.MatchURL(url, texts), reference.Ok);
      if (!reference.Ok) continue;
      // Group 0 is the whole match, so the reference has one entry more than texts, and text i
      // corresponds to group i + 1.
      ASSERT_EQ(texts.size() + 1, reference.Groups.size());
      for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], reference.Groups[i + 1]);
    }
  }
}

// The route has the variables page and path, but a match that did not succeed gives an empty
// dictionary rather than those names with empty texts.
TEST(RoutesModelTest, VariablesOfAFailedMatchAreLeftOut) {
  RoutesModel route = NewRoutesModel("get:/docs/{page} /Public", {});
  EXPECT_TRUE(route.GetVariables(utils::PatternMatch{}).empty());
}

// Both {page} and {name} turn into the same capture, so routes that differ only there are the
// same. Pattern texts are compared exactly, which keeps "/Docs/{page}" apart from "/docs/{page}"
// even though matching ignores case.
TEST(RoutesModelTest, IsSameComparesMethodAndPatternText) {
  const RoutesModel a = NewRoutesModel("get:/docs/{page} /Public", {});
  struct Case {
    std::string other;
    bool same;
  };
  const std::vector<Case> cases = {
      {"get:/docs/{page} /Other * cors", true},  // the target does not count
      {"GET:/docs/{page} /Other", true},         // methods compare in lower case
      {"get:/docs/{page} view", false},          // a view has no path capture
      {"post:/docs/{page} /Public", false},     {"/docs/{page} /Public", false},
      {"get:/docs/{name} /Public", true},  // names do not change the expression
      {"get:/docs/{page}/x /Public", false},    {"get:/Docs/{page} /Public", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    RoutesModel b = NewRoutesModel(c.other, {});
    ASSERT_TRUE(b.Ok);
    EXPECT_EQ(a.IsSame(b), c.same);
    // Asked from the other side as well, since the answer must not depend on which route is the
    // receiver.
    EXPECT_EQ(b.IsSame(a), c.same);
  }
}

}  // namespace
}  // namespace qim::models
