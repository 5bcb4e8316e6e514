/*
 * Exercises route matching and file serving by calling RoutesManager::Go directly, with no network
 * in between, on a small site written to a temporary directory. SetUp gives each fixture test a
 * new site and framework object; Make turns a settings entry into a route table and an application
 * record, and Ask sends that table a GET request and returns the response map with a flag for an
 * accepted host. The tests then check the code, type, body and headers in that map. Files may be
 * written after Make, since requests read them from disk, but the secrets document must exist
 * before the framework object is built.
 */
#include "Managers/RoutesManager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "../Support/Decoders.hpp"
#include "../Support/EveryText.hpp"
#include "../Support/FileClock.hpp"
#include "../Support/ResponseBody.hpp"
#include "../Support/TLSTestCertificates.hpp"
#include "../Support/TempTree.hpp"
#include "../Support/TestServer.hpp"
#include "Drivers/BodyVariants.hpp"
#include "Drivers/TLSContext.hpp"
#include "Drivers/URLPathDriver.hpp"
#include "Drivers/UnservedFiles.hpp"
#include "Models/ApplicationModel.hpp"
#include "Models/DebugModel.hpp"
#include "Models/RequestModel.hpp"
#include "Utils/Utils.hpp"

namespace qim::managers {
namespace {

// Sets a file's modification time to noon (local time) of a date.
void Touch(const std::string& path, int year, int month, int day) {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so 2024-03-05 is stored as 124, 2 and 5.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = 12;
  // A negative value lets mktime find out whether daylight saving time holds on that date, so the
  // hour stays noon in either season.
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  // File times may count from another epoch than the system clock, so the time point is converted
  // before it is set.
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

using testing::TempTree;

// Mixes placeholders that get filled with ones that must stay as written, so a single rendered
// page shows both outcomes. FillsThePageTemplate compares the whole result.
const char* const kTemplate =
    "<html>{contents}|{version}|{unknown}|{{title}}|{{missing}}|{{greet_{lang}}}|{project}|"
    "{request_domain}|{path}</html>";

// A site with documents, plain files, index files, a template, translations
// and a secrets document inside the served directory.
class RoutesManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed fatal check in SetUp keeps GoogleTest from running the test body, so nothing is
    // written or asked without a directory.
    ASSERT_FALSE(site.Root().empty());
    site.Write("Public/style.css", "body{color:red}");
    // The length is given because byte 8 is a NUL: built from the pointer alone, the string would
    // end after 8 of its 10 bytes.
    site.Write("Public/logo.png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
    site.Write("Public/docs/intro.html", "<p>intro</p>");
    site.Write("Public/page.md", "Hello <b>page</b>");
    // The fenced block at the top sets page options. The newline after its closing fence belongs
    // to the contents, which is why tests expect "\nLatin".
    site.Write("Public/latin.md", "```pgl-options\ncharset=iso-8859-1\ntitle_option=x\n```\nLatin");
    site.Write("Public/notes.md", "lower");
    // This name differs from notes.md in letter case alone, so the fixture needs a file system
    // that keeps the two apart; otherwise this write would replace the lower-case file.
    site.Write("Public/NOTES.MD", "upper");
    site.Write("Public/guide/index.md", "guide md");
    site.Write("Public/guide/index.html", "guide html");
    site.Write("Public/both/index.w.md", "w md");
    site.Write("Public/both/index.md", "plain md");
    site.Write("Public/only/index.htm", "only htm");
    // Writing a file creates the directory around it, which gives a directory that exists but has
    // no index page.
    site.Write("Public/empty/.keep", "");
    site.Write("Public/secrets.json", R"({"token": "s3cr3t"})");
    site.Write("secret.txt", "outside");
    site.Write("HTML/Qim.pergal.html", kTemplate);
    site.Write("HTML/other.html", "other:{contents}");
    // The {version} placeholder shows this date, so it is pinned here to give 20240305 whenever
    // the test runs.
    Touch(site.Path("Public/page.md"), 2024, 3, 5);
    qim = Qim();  // after the files: the secrets document is read at start
  }

  // The framework object with translations and the site's secrets document.
  models::QimModel Qim() {
    // The title translation holds a placeholder of its own, which lets tests see that a translated
    // text is filled again. The key greet_en can be reached through {{greet_{lang}}} when lang is
    // "en".
    Dict inputs{
        {"i18n", Dict{{"english", Dict{{"title", "Welcome to {project}"}, {"greet_en", "Hello"}}}}},
        {"secrets_files", site.Path("Public/secrets.json")},
    };
    return testing::BuildQim(Value(inputs));
  }

  // A route table and the application record of one entry.
  struct App {
    // The record below is built with this same table, so Ask can pass the record's attributes and
    // paths to Go next to the routes they belong to.
    std::shared_ptr<RoutesManager> routes;
    models::ApplicationModel model;
  };
  App Make(Dict entry) {
    // These are defaults: add leaves a key the test has already set, so the name "My <Site>" in
    // FillsThePageTemplate wins over "Site". The empty domain accepts any host, which lets Ask
    // work with whatever host a test passes.
    entry.add("paths", Value::list({site.Root()}));
    entry.add("domains", Value::list({""}));
    entry.add("name", "Site");
    auto routes = NewRoutesManager(qim, Value(entry));
    return {routes, models::NewApplicationModel(qim, routes, Value(entry))};
  }

  std::pair<Dict, bool> Ask(const App& app, const std::string& target,
                            const std::string& host = "localhost:8080") {
    interfaces::HTTPRequest http;
    http.method = "GET";
    http.target = target;
    http.host = host;
    auto request = models::NewRequestModel(http);
    // The attributes become page variables, and the paths are the directories that route and
    // template paths such as /Public are looked up under.
    return app.routes->Go(request, app.model.Attributes, app.model.Paths);
  }

  static int64_t Code(const Dict& response) { return response.get("code").as_int(); }
  // Reads the body in both of its forms, a text for rendered pages and a handler for files sent
  // from disk. An answer without a body reads as empty text, so tables of cases can expect "" for
  // it.
  static std::string Body(const Dict& response) { return testing::ResponseBody(response); }

  // Declared before qim and so destroyed after it: the site outlives the framework object that was
  // set up from its files.
  TempTree site;
  models::QimModel qim;
};

TEST_F(RoutesManagerTest, AcceptsOnlyItsHostNames) {
  struct Case {
    Value domains;
    std::string host;
    bool accepted;
  };
  // The port is cut from the host before the comparison, so "example.org:8080" matches
  // "example.org". Lists may be nested, and a setting that is a number gives no names at all.
  const std::vector<Case> cases = {
      {Value(), "example.org", false},  // no domain setting: nothing accepted
      {Value("example.org"), "example.org:8080", true},
      {Value("example.org"), "Example.org", false},  // letter case counts
      {Value::list({"a.org", Value::list({"example.org"})}), "example.org", true},
      {Value::list({"a.org", ""}), "anything.net", true},  // the empty text accepts all
      {Value(5.0), "example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::ToString(c.domains) + " " + c.host);
    Dict entry{{"paths", Value::list({site.Root()})}, {"routes", "get:/ /Public"}};
    // A null stands for a missing setting, so the key is left out instead of being stored with a
    // null value.
    if (!c.domains.is_null()) entry.set("domains", c.domains);
    auto routes = NewRoutesManager(qim, Value(entry));
    interfaces::HTTPRequest http{"GET", "/style.css", c.host, {}, ""};
    auto [response, accepted] = routes->Go(models::NewRequestModel(http), {}, {site.Root()});
    EXPECT_EQ(accepted, c.accepted);
    // A 502 does not by itself mean a refused host, since an accepted host that matches no route
    // gets it too. That is why the flag is checked separately above.
    EXPECT_EQ(Code(response), c.accepted ? 200 : 502);
  }
}

TEST_F(RoutesManagerTest, PrintsItsDomainsAndTheRequestsAsOneJSONDebugLine) {
  // The names cover what a JSON writer has to treat with care: a quote, markup characters, UTF-8
  // letters and a byte that is not valid UTF-8. The empty name at the end makes the table accept
  // all the hosts below.
  Dict entry{{"routes", "get:/ /Public"},
             {"domains", Value::list({"a\"<b>&", "\xC3\xA9t\xC3\xA9", "bad\xFF", ""})}};
  auto routes = NewRoutesManager(qim, Value(entry));
  // Each request's line names its own host, whichever came just before.
  for (const char* host : {"x\\y\n:80", "other<:1", "x\\y\n:80", ":80", "x\\y\n"}) {
    interfaces::HTTPRequest http{"GET", "/style.css", host, {}, ""};
    const models::RequestModel request = models::NewRequestModel(http);
    ::testing::internal::CaptureStderr();
    routes->Go(request, {}, {site.Root()});
    // Debug lines may still be waiting when Go returns, so they are flushed while stderr is still
    // captured.
    models::DebugFlush();
    const std::string out = ::testing::internal::GetCapturedStderr();
    // The expected text comes from the general encoder. The debug line must therefore match it
    // byte for byte, whatever way the line itself is put together.
    const std::string json = utils::JSONEncode(Value::list(
        {Value::list({"a\"<b>&", "\xC3\xA9t\xC3\xA9", "bad\xFF", ""}), Value(request.Domain)}));
    EXPECT_NE(out.find("(qim::managers::RoutesManager::Go): " + json + "\n"), std::string::npos)
        << out;
  }
}

TEST_F(RoutesManagerTest, LastMatchingRouteDecidesTheCode) {
  // The first route matches as a prefix and serves files, while the other two name views. A
  // request can match several of them, and each match works on the same response in turn.
  App app = Make({{"routes", Value::list({"get:/ /Public", "get:/docs/{page} docs_view",
                                          "post:/api/{id} Api:save"})}});
  struct Case {
    std::string target;
    int64_t code;
    std::string body;
  };
  // For /docs/intro.html the file route sets 200 and the body, then the view route changes the
  // code to 503 and leaves the body. /missing.css matches the file route alone, so its 404 stands.
  const std::vector<Case> cases = {
      {"/style.css", 200, "body{color:red}"},
      // The path route served the file, the view route rewrote the code.
      {"/docs/intro.html", 503, "<p>intro</p>"},
      {"/docs/none.html", 503, ""},
      {"/api/7", 503, ""},  // the method takes no part in matching
      {"/missing.css", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [response, accepted] = Ask(app, c.target);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(Code(response), c.code);
    EXPECT_EQ(Body(response), c.body);
  }
  // With no matching route the host still counts as accepted, but the answer is a bare 502 without
  // a body entry.
  App none = Make({{"routes", "get:/only/{x} view"}});
  auto [response, accepted] = Ask(none, "/style.css");
  EXPECT_TRUE(accepted);
  EXPECT_EQ(Code(response), 502);
  EXPECT_FALSE(response.contains("response"));
}

TEST_F(RoutesManagerTest, SendsFilesWithTheirTypes) {
  App app = Make({{"routes", "get:/ /Public"}});
  auto [css, ok1] = Ask(app, "/style.css");
  EXPECT_EQ(css.get("mime").as_string(), "text/css; charset=utf-8");
  EXPECT_TRUE(css.get("ok").as_bool());
  // Files are sent from the open file, never read into the map.
  ASSERT_TRUE(css.get("response").is_handler());
  EXPECT_TRUE(testing::WrittenResponse(css).file);
  EXPECT_EQ(Body(css), "body{color:red}");

  auto [png, ok2] = Ask(app, "/logo.png");
  EXPECT_EQ(png.get("mime").as_string(), "image/png");
  EXPECT_EQ(Body(png), std::string("\x89PNG\r\n\x1a\n\0\x01", 10));

  // Upper-case ".MD" is no markup document: it is sent as it is.
  auto [upper, ok3] = Ask(app, "/NOTES.MD");
  EXPECT_EQ(Code(upper), 200);
  // The expected type is looked up under the lower-case name, so the type must not depend on the
  // letter case of the extension.
  EXPECT_EQ(upper.get("mime").as_string(), drivers::GetMime("notes.md"));
  EXPECT_EQ(Body(upper), "upper");
}

TEST_F(RoutesManagerTest, TriesIndexFilesInOrder) {
  App app = Make({{"routes", "get:/ /Public"}});
  struct Case {
    std::string target;
    int64_t code;
    std::string mime;
    std::string contains;
  };
  // Markup indexes win over HTML ones, and index.w.md wins over index.md. The type shows which way
  // a page took: rendered pages have no space before "charset", while files sent as they are have
  // one.
  const std::vector<Case> cases = {
      {"/guide/", 200, "text/html;charset=utf-8", "<html>guide md|"},
      {"/guide", 301, "", ""},  // a directory is named with its slash
      {"/both/", 200, "text/html;charset=utf-8", "<html>w md|"},
      {"/only/", 200, "text/html; charset=utf-8", "only htm"},
      {"/empty/", 404, "", ""},
      {"/", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [response, accepted] = Ask(app, c.target);
    EXPECT_EQ(Code(response), c.code);
    EXPECT_EQ(response.get("mime").as_string(), c.mime);
    // An empty text is found at position 0 of any body, so rows that leave this field empty check
    // the code and type alone.
    EXPECT_NE(Body(response).find(c.contains), std::string::npos) << Body(response);
  }
}

TEST_F(RoutesManagerTest, DirectoriesWithoutTheirSlashAreRedirected) {
  App app = Make({{"routes", "get:/ /Public"}});
  struct Case {
    std::string target;
    int64_t code;
    std::string location;
  };
  // Browsers read a Location that starts with two slashes as a host name, and treat a backslash
  // like a slash. The leading run is therefore cut to a single slash: "/\guide" leads to
  // "/guide/".
  const std::vector<Case> cases = {
      {"/guide", 301, "/guide/"},
      {"/guide?lang=en&x=%41", 301, "/guide/?lang=en&x=%41"},  // the query is kept as sent
      {"/empty", 301, "/empty/"},                              // even without an index page
      {"//guide", 301, "/guide/"},  // never a Location that names another host
      {"/\\guide", 301, "/guide/"},
      {"/\\", 301, "/"},
      {"/guide/", 200, ""},
      {"/style.css", 200, ""},  // files are never redirected
      {"/style.css/", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [response, accepted] = Ask(app, c.target);
    EXPECT_EQ(Code(response), c.code);
    const Value& options = response.get("options");
    // Answers that are not redirects have no Location, which reads as empty text and matches the
    // empty field in their rows.
    EXPECT_EQ(options.as_dict().get("Location").as_string(), c.location);
  }
}

TEST_F(RoutesManagerTest, FillsThePageTemplate) {
  // The name holds markup on purpose: application attributes go into the page unescaped, unlike
  // URL variables, which EscapesURLVariablesInPages covers.
  App app = Make({{"routes", "get:/ /Public"}, {"name", "My <Site>"}});
  // The query stays in the path variable but sets no page variable, so lang is unknown here and
  // {{greet_{lang}}} stays as written.
  auto [response, accepted] = Ask(app, "/page.md?lang=en");
  EXPECT_EQ(Code(response), 200);
  EXPECT_EQ(response.get("mime").as_string(), "text/html;charset=utf-8");
  // contents, version (the document's local date), an unknown name kept,
  // a translation with its own placeholder filled, an untranslated key kept,
  // a key built from a variable that is missing kept, the application's
  // attribute, the request domain (the host name) and the raw path variable.
  EXPECT_EQ(Body(response),
            "<html>Hello <b>page</b>|20240305|{unknown}|Welcome to My <Site>|{{missing}}|"
            "{{greet_{lang}}}|My <Site>|localhost|page.md?lang=en</html>");
}

TEST_F(RoutesManagerTest, DocumentOptionsWinOverAttributes) {
  // The template setting is a path below the site's root directory, so this names the
  // HTML/other.html that SetUp wrote.
  App app = Make({{"routes", "get:/ /Public"}, {"pergal_html", "/HTML/other.html"}});
  auto [response, accepted] = Ask(app, "/latin.md");
  EXPECT_EQ(response.get("mime").as_string(), "text/html;charset=iso-8859-1");
  EXPECT_EQ(Body(response), "other:\nLatin");  // the options block is gone
}

// Each layer of page variables replaces the names of the ones before: URL
// variables, then the document's contents and date and the request domain,
// then the application's attributes, then the document's options.
TEST_F(RoutesManagerTest, EachLayerOfPageVariablesWinsOverTheOnesBefore) {
  // The URL variables take the names that later layers also set. For the request below they start
  // as contents=c, version=v, project=p, charset=ch and title_option=t, and all five are replaced;
  // lang=en has no rival, so {{greet_{lang}}} becomes "Hello".
  App app = Make({{"routes",
                   "get:/{contents}/{version}/{project}/{charset}/{title_option}/{lang}/ "
                   "/Public"},
                  {"pergal_html", "/HTML/layers.html"}});
  site.Write("HTML/layers.html",
             "{contents}|{version}|{project}|{charset}|{title_option}|{lang}|{{greet_{lang}}}|"
             "{request_domain}");
  Touch(site.Path("Public/latin.md"), 2023, 1, 2);
  for (int i = 0; i < 2; ++i) {  // rendered, then from the page cache
    auto [response, accepted] = Ask(app, "/c/v/p/ch/t/en/latin.md");
    EXPECT_EQ(Code(response), 200);
    EXPECT_EQ(response.get("mime").as_string(), "text/html;charset=iso-8859-1");
    EXPECT_EQ(Body(response), "\nLatin|20230102|Site|iso-8859-1|x|en|Hello|localhost");
  }
  ASSERT_NE(app.routes->Cache(), nullptr);
  // The first request finds nothing kept and adds no hits. The second one finds both entries,
  // which makes two.
  EXPECT_EQ(app.routes->Cache()->GetStats().hits, 2u);  // the page and the template
}

TEST_F(RoutesManagerTest, MissingTemplateFallsBackToTheDefault) {
  App app = Make({{"routes", "get:/ /Public"}, {"pergal_html", "/HTML/none.html"}});
  auto [response, accepted] = Ask(app, "/notes.md");
  // Searching backwards from position 0 can match nowhere but at the start, so this tests that the
  // body begins with the default template.
  EXPECT_EQ(Body(response).rfind("<html>lower|", 0), 0u) << Body(response);

  // The page was rendered with this template a moment ago, so the second request also shows that a
  // kept page is not used once its template is gone. With neither template left, the answer is a
  // 200 with an empty body.
  std::filesystem::remove(site.Path("HTML/Qim.pergal.html"));
  auto [empty, ok] = Ask(app, "/notes.md");
  EXPECT_EQ(Code(empty), 200);
  EXPECT_EQ(Body(empty), "");
}

TEST_F(RoutesManagerTest, EscapesURLVariablesInPages) {
  App app = Make({{"routes", "get:/p/{name}/ /Public"}, {"pergal_html", "/HTML/vars.html"}});
  site.Write("HTML/vars.html", "{name}|{path}");
  // The route takes one segment as name and leaves the rest as path. The segment holds the five
  // characters that HTML escaping replaces, and the expected body shows each of them replaced.
  auto [response, accepted] = Ask(app, "/p/<b>'\"&/page.md");
  EXPECT_EQ(Code(response), 200);
  EXPECT_EQ(Body(response), "&lt;b&gt;&#39;&quot;&amp;|page.md");
}

TEST_F(RoutesManagerTest, ReadsFilesAgainOnEveryRequest) {
  App app = Make({{"routes", "get:/ /Public"}});
  EXPECT_EQ(Body(Ask(app, "/style.css").first), "body{color:red}");
  site.Write("Public/style.css", "body{}");
  EXPECT_EQ(Body(Ask(app, "/style.css").first), "body{}");
  // The template is read when a page is rendered, not when Make builds the table, so a write at
  // this point still counts.
  site.Write("HTML/Qim.pergal.html", "new:{contents}");
  EXPECT_EQ(Body(Ask(app, "/notes.md").first), "new:lower");
}

TEST_F(RoutesManagerTest, MapsAlternativeDomains) {
  struct Case {
    Dict entry;
    std::string host;
    std::string domain;
  };
  // Each key is the domain to report and each value is the host suffix that selects it. An empty
  // suffix ends every host, so "other.com" fails ".local" and then gets example.net.
  const Dict alternatives{{"example.org", ".local"}, {"example.net", ""}};
  // When no suffix fits, default_request_domain is used if it is set; otherwise the host name
  // itself is used without its port.
  const std::vector<Case> cases = {
      {{{"alternative_domains", Dict{{"example.org", ".local"}}}}, "site.local", "example.org"},
      // A suffix longer than the host name does not end it.
      {{{"alternative_domains", Dict{{"example.org", ".local"}}}}, "local", "local"},
      {{{"alternative_domains", alternatives}}, "other.com", "example.net"},
      {{{"alternative_domains", Dict{{"example.org", ".local"}}},
        {"default_request_domain", "fallback.org"}},
       "other.com",
       "fallback.org"},
      {{}, "other.com:81", "other.com"},
  };
  // The case is copied because the loop adds settings to its entry, while the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.host);
    c.entry.set("routes", "get:/ /Public");
    c.entry.set("pergal_html", "/HTML/domain.html");
    site.Write("HTML/domain.html", "{request_domain}");
    App app = Make(c.entry);
    EXPECT_EQ(Body(Ask(app, "/notes.md", c.host).first), c.domain);
  }
}

TEST_F(RoutesManagerTest, NeverLeavesTheRouteDirectory) {
  // The second route has a variable and a deeper directory, so the rule is checked for both kinds
  // of route. From /Public/docs two steps up reach the site root, where secret.txt really exists:
  // a path that got through would be answered with 200 instead of 404.
  App app = Make({{"routes", Value::list({"get:/ /Public", "get:/d/{x}/ /Public/docs"})}});
  // The targets spell the parent directory plainly, with escapes in either letter case and with
  // backslashes. Those with %00 matter because file functions of the system end a name at a NUL
  // byte, so "style.css\0.png" would open style.css.
  for (const char* target :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/..%2fsecret.txt",
        "/..\\secret.txt", "/..%5csecret.txt", "/docs/../../secret.txt", "/d/x/../../secret.txt",
        "/d/x/%2e%2e/%2e%2e/secret.txt", "/..", "/docs/..", "/style.css%00.png", "/style.css%00",
        "/%00"}) {
    SCOPED_TRACE(target);
    auto [response, accepted] = Ask(app, target);
    EXPECT_EQ(Code(response), 404);
    EXPECT_FALSE(response.contains("response"));
  }
  // Dots that are not a whole segment are ordinary names.
  site.Write("Public/..x/a.css", "dots");
  EXPECT_EQ(Body(Ask(app, "/..x/a.css").first), "dots");
}

// The file name of a path variable and its parent-directory test, checked on
// every text of up to five bytes over the bytes they look at against plain
// loops that take one byte at a time.
TEST(RoutesManagerNames, DecodingAndParentSegmentsAgreeWithPlainLoops) {
  // Gives the value of a hex digit, or -1 for any other character.
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto decode = [&](std::string_view path) {
    // The cut comes before decoding, so an escaped "?" or "#" stays part of the name.
    path = path.substr(0, path.find_first_of("?#"));
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
      // An escape needs two more characters that are both hex digits; otherwise the percent sign
      // is copied alone. "%2e" gives 2 * 16 + 14 = 46, a dot, while "%2" stays as it is. In "%%2e"
      // the first sign is copied and the rest decoded, which gives "%.".
      if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
        out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
        i += 2;
      } else {
        out += path[i];
      }
    }
    return out;
  };
  auto parent = [](std::string_view path) {
    size_t start = 0;
    // After a final separator start equals the size, where substr still returns an empty segment.
    // The loop has to stop there, because substr throws for a larger start.
    while (start <= path.size()) {
      size_t end = path.find_first_of("/\\", start);
      if (end == std::string_view::npos) end = path.size();
      // The whole segment must be "..", so "a/.." and "..\a" count while "..." and "..a" do not.
      if (path.substr(start, end - start) == "..") return true;
      start = end + 1;
    }
    return false;
  };
  std::vector<std::string> texts = {""};
  // The length 10 counts the NUL at the end of the literal, which a view built from the pointer
  // alone would lose.
  for (std::string& text : testing::EveryText(std::string_view("%2e./\\?#F\0", 10), 5)) {
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    ASSERT_EQ(DecodeRoutePath(text), decode(text)) << text;
    ASSERT_EQ(HasParentSegment(text), parent(text)) << text;
  }
}

TEST_F(RoutesManagerTest, CutsQueriesAndDecodesNames) {
  App app = Make({{"routes", "get:/ /Public"}});
  site.Write("Public/a b+c.css", "spaced");
  struct Case {
    std::string target;
    int64_t code;
    std::string body;
  };
  // A plus sign is an ordinary character in a path and does not mean a space. "/%61%20b%2Bc.css"
  // decodes to "/a b+c.css", the same file that "/a%20b+c.css" names.
  const std::vector<Case> cases = {
      {"/style.css?v=2", 200, "body{color:red}"},
      {"/style.css#top", 200, "body{color:red}"},
      {"/style.css?a=1#b?c", 200, "body{color:red}"},
      {"/a%20b+c.css", 200, "spaced"},
      {"/%61%20b%2Bc.css", 200, "spaced"},
      {"/style%2ecss", 200, "body{color:red}"},
      {"/style.css%3Fv=2", 404, ""},  // an encoded "?" is part of the name
      {"/%zz.css", 404, ""},          // an invalid escape stays as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [response, accepted] = Ask(app, c.target);
    EXPECT_EQ(Code(response), c.code);
    EXPECT_EQ(Body(response), c.body);
  }
}

TEST_F(RoutesManagerTest, NeverServesSecretsDocuments) {
  App app = Make({{"routes", "get:/ /Public"}});
  auto [response, accepted] = Ask(app, "/secrets.json");
  EXPECT_EQ(Code(response), 404);
  EXPECT_FALSE(response.contains("response"));
  // The same file reached under another spelling of its path.
  App spelled = Make({{"routes", "get:/ /Public/./"}});
  EXPECT_EQ(Code(Ask(spelled, "//secrets.json").first), 404);
  // Under other names: a link and a hard link beside it.
  std::filesystem::create_symlink(site.Path("Public/secrets.json"), site.Path("Public/link.json"));
  // A hard link is a full name of the same file with no target to follow. Resolving links does not
  // lead back to secrets.json, so the file itself has to be recognised.
  std::filesystem::create_hard_link(site.Path("Public/secrets.json"),
                                    site.Path("Public/hard.json"));
  EXPECT_EQ(Code(Ask(app, "/link.json").first), 404);
  EXPECT_EQ(Code(Ask(app, "/hard.json").first), 404);
  // An ordinary file beside them is still served, which shows that the 404 answers are not caused
  // by the whole directory being refused.
  EXPECT_EQ(Code(Ask(app, "/style.css").first), 200);
}

TEST_F(RoutesManagerTest, NeverServesTheKeysAndCertificatesOfTLSListeners) {
  // A listener's certificate and key inside the served directory, and a hard
  // link to the key under another name.
  const testing::TestCertificate pem = testing::TestAuthority().Issue("site", {"localhost"});
  site.Write("Public/tls/site.pem", pem.chain_pem);
  site.Write("Public/tls/site.key", pem.key_pem);
  std::filesystem::create_hard_link(site.Path("Public/tls/site.key"), site.Path("Public/copy.txt"));
  App app = Make({{"routes", "get:/ /Public"}});
  EXPECT_EQ(Code(Ask(app, "/copy.txt").first), 200);  // no listener has it yet

  std::string error;
  std::vector<std::string> warnings;
  // Loading the listener's settings is what takes its files out of service. The same table
  // answered /copy.txt with 200 before this call and answers it with 404 afterwards, although the
  // settings never mention that name.
  auto tls = drivers::TLSContext::Load(
      Value(Dict{{"certificates",
                  Value::list({Value(Dict{{"certificate", site.Path("Public/tls/site.pem")},
                                          {"key", site.Path("Public/tls/site.key")}})})}}),
      "main", {}, {}, &error, &warnings);
  ASSERT_TRUE(tls) << error;
  EXPECT_EQ(Code(Ask(app, "/tls/site.key").first), 404);
  EXPECT_EQ(Code(Ask(app, "/tls/site.pem").first), 404);
  EXPECT_EQ(Code(Ask(app, "/copy.txt").first), 404);
  EXPECT_EQ(Code(Ask(app, "/style.css").first), 200);
  // The record of unserved files does not belong to the fixture, so it is emptied here to keep it
  // from reaching into later tests.
  drivers::ForgetUnservedFiles();
}

TEST_F(RoutesManagerTest, AddsOptionHeadersToSuccessfulAnswersOnly) {
  // Both header groups set X-Group, which shows what happens when names collide, and the third
  // group is no map of headers.
  Dict groups{{"cache", Dict{{"Cache-Control", "max-age=60"}, {"X-Group", "cache"}}},
              {"cors", Dict{{"Access-Control-Allow-Origin", "*"}, {"X-Group", "cors"}}},
              {"broken", "not headers"}};
  // The last field of a route lists its option groups, separated by commas. They are merged in
  // that order and the first value of a header stays, so X-Group is "cache"; the group that is no
  // map adds nothing.
  App app =
      Make({{"routes", Value::list({"get:/ /Public * cache,cors,broken"})}, {"options", groups}});
  auto [ok, accepted] = Ask(app, "/style.css");
  EXPECT_EQ(ok.get("options"), Value(Dict{{"Cache-Control", "max-age=60"},
                                          {"X-Group", "cache"},
                                          {"Access-Control-Allow-Origin", "*"}}));
  auto [missing, accepted2] = Ask(app, "/none.css");
  EXPECT_EQ(Code(missing), 404);
  EXPECT_FALSE(missing.contains("options"));

  // Route groups may also come under the other keys.
  App other = Make({{"routes", "get:/ /Public * cors"}, {"route_options", groups}});
  // With cors as the one group named, its own X-Group value comes through.
  EXPECT_EQ(Ask(other, "/style.css").first.get("options").as_dict().get("X-Group"), Value("cors"));
}

TEST_F(RoutesManagerTest, LaterDefinitionReplacesARouteInPlace) {
  // Default routes are loaded first. "get:/" then appears again under routes and takes over the
  // entry at index 0, so four definitions leave three routes, and the new one is appended with
  // index 2.
  App app = Make({{"default_routes", Value::list({"get:/ /Public", "get:/docs/{page} first"})},
                  {"routes", Value::list({"get:/ /Other", "get:/x/{y} view"})}});
  const auto& routes = app.routes->Routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].Path, "/Other");
  EXPECT_EQ(routes[0].I, 0);
  EXPECT_EQ(routes[1].View, "first");
  EXPECT_EQ(routes[2].View, "view");
  EXPECT_EQ(routes[2].I, 2);

  // Without overwrite the first definition stays.
  app.routes->Add(Value("get:/ /Third"), false, {});
  EXPECT_EQ(app.routes->Routes()[0].Path, "/Other");
  app.routes->Add(Value("get:/ /Third"), true, {});
  EXPECT_EQ(app.routes->Routes()[0].Path, "/Third");
}

TEST_F(RoutesManagerTest, LoadsRoutesFromFilesAndJSONTexts) {
  // A list may hold route strings and further lists. The number and the map are neither and are
  // skipped without dropping the rest.
  site.Write("routes.json", R"(["get:/a/{x} a_view", ["get:/b/{x} b_view"], 5, {"k": 1}])");
  // An entry may also name another file, whose routes take the place of that entry. This is why
  // the a and b routes come before c in the expected order.
  site.Write("more.json", "[\"" + site.Path("routes.json") + "\", \"get:/c/{x} c_view\"]");
  // Files that name each other (or themselves) are read once per chain.
  site.Write("loop1.json", "[\"get:/l1/{x} v\", \"" + site.Path("loop2.json") + "\"]");
  site.Write("loop2.json", "[\"get:/l2/{x} v\", \"" + site.Path("loop1.json") + "\"]");
  site.Write("self.json", "[\"" + site.Path("self.json") + "\", \"get:/s/{x} v\"]");
  // Files are loaded before the inline routes, and a file that does not exist is skipped.
  App app = Make({{"routes_files", Value::list({site.Path("more.json"), site.Path("loop1.json"),
                                                site.Path("self.json"), "/no/such/file.json"})},
                  // Inline JSON texts, though they also read as route strings.
                  {"routes", Value::list({R"(["get:/d/{x} d_view"])",
                                          R"(["get:/e/{x} e_view", "get:/f/{x} f_view"])"})}});
  std::vector<std::string> views;
  // What is collected here is the URL pattern of each route, not its view. Every {x} turns into a
  // group that matches one or more characters other than a slash.
  for (const auto& route : app.routes->Routes()) views.push_back(route.URL->pattern());
  EXPECT_EQ(views,
            (std::vector<std::string>{
                R"((?i)^\/a\/([^\/]+)$)", R"((?i)^\/b\/([^\/]+)$)", R"((?i)^\/c\/([^\/]+)$)",
                R"((?i)^\/l1\/([^\/]+)$)", R"((?i)^\/l2\/([^\/]+)$)", R"((?i)^\/s\/([^\/]+)$)",
                R"((?i)^\/d\/([^\/]+)$)", R"((?i)^\/e\/([^\/]+)$)", R"((?i)^\/f\/([^\/]+)$)"}));
}

TEST_F(RoutesManagerTest, ReadsItsSettings) {
  // A single name may be given under "domain", and it becomes a list of one. Without routes in the
  // entry the table stays empty.
  auto routes = NewRoutesManager(qim, Value(Dict{{"domain", "one.org"}}));
  EXPECT_EQ(routes->Domains(), std::vector<std::string>{"one.org"});
  EXPECT_EQ(routes->PergalHTMLFile(), default_pergal_html);
  EXPECT_TRUE(routes->Routes().empty());

  // When both keys are set, default_domains is used and domains is ignored. A template setting
  // that is not a text falls back to the default file.
  auto other = NewRoutesManager(qim, Value(Dict{{"default_domains", Value::list({"a", "b"})},
                                                {"domains", "c"},
                                                {"pergal_html", 5.0}}));
  EXPECT_EQ(other->Domains(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(other->PergalHTMLFile(), default_pergal_html);
}

TEST_F(RoutesManagerTest, StringVariablesFillsBothPlaceholderKinds) {
  // The entry is null, so this table has no settings of its own: the translations come from the
  // framework object and the variables from the call.
  auto routes = NewRoutesManager(qim, Value());
  struct Case {
    std::string text;
    std::string want;
  };
  const Dict variables{{"project", "Qim"}, {"lang", "en"}, {"n", 2.0}, {"Big", "B"}};
  // Variable names are compared with their letter case, so {Big} is filled and {big} stays. The
  // number 2.0 is written as "2", and {{title}} is translated first and then has its {project}
  // filled.
  const std::vector<Case> cases = {
      {"{project} {n} {Big} {big}", "Qim 2 B {big}"},
      {"{{title}}", "Welcome to Qim"},
      {"{{greet_{lang}}}!", "Hello!"},
      {"{{nothing}} {{a b}}", "{{nothing}} {{a b}}"},
      {"{{{project}}}", "{{{project}}}"},  // the key "Qim" has no translation
      {"no placeholders", "no placeholders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(routes->StringVariables(c.text, Value(variables)), c.want);
  }
}

// A page the cache keeps carries its coded forms: the same object while the
// page is kept, made when first asked for, charged to the page cache; an
// edit gives a new page with new coded forms at once.
TEST_F(RoutesManagerTest, KeptPagesCarryTheirCodedForms) {
  site.Write("Public/long.md", std::string(3000, 'x') + " long page");
  App app = Make({{"routes", "get:/ /Public"}});
  const Dict first = Ask(app, "/long.md").first;
  const auto variants = drivers::VariantsOf(first.get("codings"));
  ASSERT_NE(variants, nullptr);
  // The addresses are compared, not the texts: the coded forms refer to the page text in the
  // response and hold no second copy of it.
  EXPECT_EQ(&variants->Body().as_string(), &first.get("response").as_string());

  // Taken before the first coded form is made, so the difference checked below is the cost of that
  // one form: its bytes plus a fixed overhead.
  const size_t charged = app.routes->Cache()->GetStats().derived_bytes;
  const auto br = variants->Make(drivers::Coding::kBrotli);
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(testing::DecodeBrotli(*br), first.get("response").as_string());
  EXPECT_EQ(app.routes->Cache()->GetStats().derived_bytes,
            charged + br->size() + drivers::BodyVariants::kOverhead);

  const Dict second = Ask(app, "/long.md").first;
  ASSERT_EQ(drivers::VariantsOf(second.get("codings")), variants);
  // Find looks a form up without making it, so the same pointer proves that the earlier Brotli
  // form was kept and not coded again.
  EXPECT_EQ(variants->Find(drivers::Coding::kBrotli).get(), br.get());

  // File times can be coarse. Waiting for the next time stamp makes sure that the edited file gets
  // a different time from the page already kept.
  testing::WaitForNextTimeStamp(site.Root());
  site.Write("Public/long.md", std::string(3000, 'y') + " edited page");
  const Dict edited = Ask(app, "/long.md").first;
  const auto fresh = drivers::VariantsOf(edited.get("codings"));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, variants);
  EXPECT_EQ(fresh->Find(drivers::Coding::kBrotli), nullptr);
  EXPECT_EQ(testing::DecodeGzip(*fresh->Make(drivers::Coding::kGzip)),
            edited.get("response").as_string());
  EXPECT_NE(edited.get("response").as_string().find("edited page"), std::string::npos);

  // Without the cache, or with compression off, a page carries none.
  App uncached = Make({{"routes", "get:/ /Public"}, {"page_cache_size", 0.0}});
  EXPECT_FALSE(Ask(uncached, "/long.md").first.contains("codings"));
  App plain = Make({{"routes", "get:/ /Public"}, {"compression", false}});
  // The first request fills the cache, so the check below looks at a kept page, the case that
  // would otherwise carry coded forms.
  Ask(plain, "/long.md");
  EXPECT_FALSE(Ask(plain, "/long.md").first.contains("codings"));
}

// "compression": false marks every served answer of the application, files
// and pages, and nothing else.
TEST_F(RoutesManagerTest, CompressionOffMarksServedAnswers) {
  App plain = Make({{"routes", "get:/ /Public"}, {"compression", false}});
  // One target for each way of serving: a file sent from disk, a rendered page and a directory
  // answered with its index page.
  for (const char* target : {"/style.css", "/page.md", "/guide/"}) {
    const Dict answer = Ask(plain, target).first;
    EXPECT_EQ(Code(answer), 200) << target;
    EXPECT_EQ(answer.get("compression"), Value(false)) << target;
  }
  EXPECT_FALSE(Ask(plain, "/none.css").first.contains("compression"));
  EXPECT_FALSE(Ask(plain, "/guide").first.contains("compression"));  // 301
  // Only the boolean false turns compression off. The text "no" is another type of value, so the
  // answer is not marked.
  App coded = Make({{"routes", "get:/ /Public"}, {"compression", "no"}});
  EXPECT_FALSE(Ask(coded, "/style.css").first.contains("compression"));
}

}  // namespace
}  // namespace qim::managers
