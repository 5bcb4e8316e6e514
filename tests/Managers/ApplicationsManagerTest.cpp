/*
 * Checks how the chain of applications is put together from construction inputs and files, and
 * which application answers a request. Build makes the framework from the inputs and then the
 * manager from the framework; Ask passes a GET request for a given host straight to Go. The
 * applications share one tree but serve different directories of it, so the body of who.txt tells
 * which of them answered.
 */
#include "Managers/ApplicationsManager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../Support/ResponseBody.hpp"
#include "../Support/TempTree.hpp"
#include "Application/Qim.hpp"
#include "Models/RequestModel.hpp"

namespace qim::managers {
namespace {

using testing::TempTree;

// Each application serves a directory of its own whose who.txt names it.
class ApplicationsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b", "c"}) site.Write(std::string(name) + "/who.txt", name);
  }

  // The route maps "/" to dir under the shared root, so App("b", ...) answers /who.txt with the
  // text b. An empty text among the domains accepts every host.
  Dict App(const std::string& dir, const Value& domains) {
    return Dict{
        {"domains", domains}, {"paths", Value::list({site.Root()})}, {"routes", "get:/ /" + dir}};
  }

  std::shared_ptr<ApplicationsManager> Build(const Dict& inputs) {
    models::QimModel qim =
        application::NewQim(Value(inputs), std::make_shared<models::WaitGroup>());
    return NewApplicationsManager(qim);
  }

  static Dict Ask(const ApplicationsManager& apps, const std::string& host,
                  const std::string& target = "/who.txt") {
    interfaces::HTTPRequest http;
    http.method = "GET";
    http.target = target;
    http.host = host;
    return apps.Go(models::NewRequestModel(http));
  }
  static std::string Who(const Dict& response) { return testing::ResponseBody(response); }

  TempTree site;
};

TEST_F(ApplicationsManagerTest, AsksApplicationsInTheOrderTheyWereDefined) {
  // Both accept b.org; the first defined answers.
  auto apps = Build({{"applications", Dict{{"first", App("a", Value::list({""}))},
                                           {"second", App("b", Value::list({"b.org"}))}}}});
  EXPECT_EQ(Who(Ask(*apps, "b.org")), "a");
  EXPECT_EQ(Who(Ask(*apps, "other.org")), "a");

  // The same two applications in the other order. The port is left aside when the host is matched,
  // so b.org:8080 is accepted as b.org, while c.org is refused by "second" and falls to the
  // application that accepts every host.
  auto ordered = Build({{"applications", Dict{{"second", App("b", Value::list({"b.org"}))},
                                              {"first", App("a", Value::list({""}))}}}});
  EXPECT_EQ(Who(Ask(*ordered, "b.org:8080")), "b");
  EXPECT_EQ(Who(Ask(*ordered, "c.org")), "a");
}

TEST_F(ApplicationsManagerTest, FirstAcceptingApplicationAnswersEvenWith404) {
  auto apps = Build({{"applications", Dict{{"first", App("a", Value::list({"x.org"}))},
                                           {"second", App("b", Value::list({""}))}}}});
  // "first" accepts x.org but its directory holds no missing.txt. Its 404 is final: "second" is
  // not asked, although it would accept this host too.
  Dict response = Ask(*apps, "x.org", "/missing.txt");
  EXPECT_EQ(response.get("code").as_int(), 404);
  EXPECT_EQ(Who(Ask(*apps, "y.org")), "b");
}

TEST_F(ApplicationsManagerTest, AnswersBadGatewayWhenNoApplicationAccepts) {
  // Three ways to have no taker: no applications at all, one whose domains do not match, and a
  // text that is neither JSON nor the path of a file.
  for (const Dict& inputs :
       {Dict{}, Dict{{"applications", Dict{{"only", App("a", Value::list({"a.org"}))}}}},
        Dict{{"applications", "not json and no file"}}}) {
    auto apps = Build(inputs);
    Dict response = Ask(*apps, "b.org");
    EXPECT_EQ(response.get("code").as_int(), 502);
    EXPECT_FALSE(response.get("ok").as_bool());
    EXPECT_EQ(Who(response), "");
  }
}

TEST_F(ApplicationsManagerTest, LaterKeysReplaceApplicationsInPlace) {
  const std::string apps_file =
      site.Write("apps.json", R"({"main": {"domains": [""], "paths": [")" + site.Root() +
                                  R"("], "routes": "get:/ /a"}, "extra": {"domains": "e.org",
                                  "paths": [")" +
                                  site.Root() + R"("], "routes": "get:/ /c"}})");
  const std::string defaults_file =
      site.Write("defaults.json", R"({"early": {"domains": "early.org", "paths": [")" +
                                      site.Root() + R"("], "routes": "get:/ /c"}})");
  // "applications" replaces the file's "main" but keeps its place before
  // "extra"; the files alone already serve.
  auto apps = Build({{"default_applications_files", defaults_file},
                     {"applications_files", Value::list({apps_file})},
                     {"applications", Dict{{"main", App("b", Value::list({"", "e.org"}))}}}});
  // The order follows the sources: the default file, the named file, then the inline applications,
  // where "main" only takes over a place that exists.
  std::vector<std::string> names;
  for (const auto& [name, app] : apps->Applications()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"early", "main", "extra"}));
  EXPECT_EQ(Who(Ask(*apps, "x.org")), "b");
  // "extra" accepts e.org as well and would answer c, but the replaced "main" now lists e.org and
  // is asked before it.
  EXPECT_EQ(Who(Ask(*apps, "e.org")), "b");
  EXPECT_EQ(Who(Ask(*apps, "early.org")), "c");

  // Without overwrite an existing name stays.
  apps->Add(Value(Dict{{"early", App("a", Value::list({"early.org"}))}}), false);
  EXPECT_EQ(Who(Ask(*apps, "early.org")), "c");
  // Overwriting works on a manager that has already answered requests: the next Ask gets a instead
  // of c.
  apps->Add(Value(Dict{{"early", App("a", Value::list({"early.org"}))}}), true);
  EXPECT_EQ(Who(Ask(*apps, "early.org")), "a");
}

}  // namespace
}  // namespace qim::managers
