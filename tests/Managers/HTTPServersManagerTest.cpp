/*
 * Checks which servers the manager makes from the settings, in what order and with which values,
 * and how they behave once they listen. MakeQim supplies the framework, and without applications a
 * running server answers 502, which is enough to show that it serves. Tests that only look at
 * definitions set autorun to false and stop nothing. Tests that listen call WaitListening before
 * they fetch, and StopAll at the end.
 */
#include "Managers/HTTPServersManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../Support/HTTPTestClient.hpp"
#include "../Support/TempTree.hpp"
#include "Drivers/URLPathDriver.hpp"
#include "Managers/SettingsManager.hpp"

namespace qim::managers {
namespace {

using qim::testing::Fetch;
using qim::testing::FreePort;
using qim::testing::MakeRequest;

// The framework as it stands when the servers manager is built, with the
// given settings as construction inputs (no applications).
models::QimModel MakeQim(const Value& settings) {
  // The steps build on each other: each constructor is handed qim as filled so far, so the
  // settings manager gets it with the wait group and the request driver in place.
  models::QimModel qim;
  qim.WaitGroup = std::make_shared<models::WaitGroup>();
  qim.Request = drivers::NewURLPathDriver(qim);
  qim.Settings = NewSettingsManager(qim, settings);
  return qim;
}

// Stops every driver of a manager (the program never does; tests must).
void StopAll(const HTTPServersManager& manager) {
  ::testing::internal::CaptureStdout();
  // What stopping prints is captured and dropped. GoogleTest allows one capture of standard output
  // at a time, so a test with a capture of its own must read it before calling StopAll.
  for (const auto& [name, driver] : manager.servers) driver->Stop();
  ::testing::internal::GetCapturedStdout();
}

std::vector<std::string> Names(const HTTPServersManager& manager) {
  std::vector<std::string> names;
  for (const auto& [name, driver] : manager.servers) names.push_back(name);
  return names;
}

TEST(HTTPServersManagerTest, TwoServersListenOnTwoPorts) {
  // Port 0 lets the system pick a free port, so both servers can share this one entry without a
  // clash.
  Dict loopback{{"host", "127.0.0.1"}, {"port", 0.0}};
  models::QimModel qim =
      MakeQim(Dict{{"http_servers", Dict{{"one", loopback}, {"two", loopback}}}});
  auto manager = NewHTTPServersManager(qim, {});
  ASSERT_EQ(Names(*manager), (std::vector<std::string>{"one", "two"}));
  // Waits until the server listens and returns the port it really got; 0 means that listening
  // failed.
  uint16_t one = manager->Get("one")->WaitListening();
  uint16_t two = manager->Get("two")->WaitListening();
  ASSERT_NE(one, 0);
  ASSERT_NE(two, 0);
  EXPECT_NE(one, two);
  EXPECT_EQ(qim.WaitGroup->Count(), 2);
  for (uint16_t port : {one, two}) {
    auto response = Fetch(port, MakeRequest("GET", "/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 502);  // no applications yet
  }
  StopAll(*manager);
  // Each running server holds one count of the wait group, and stopping it gives the count back.
  EXPECT_EQ(qim.WaitGroup->Count(), 0);
}

TEST(HTTPServersManagerTest, TheFirstDefinitionOfANameWins) {
  qim::testing::TempTree tree;
  std::string file = tree.Write("servers.json", R"({"filed": {"autorun": false, "port": 1234},
                                                    "main": {"autorun": false, "host": "from-file"}})");
  // "main" is defined in all three sources. They are read in the order default_http_servers,
  // http_servers_files, http_servers, so the host "default" stays and "from-file" and "inline" are
  // ignored. This is the reverse of applications, where a later definition replaces an earlier
  // one.
  Dict settings{
      {"default_http_servers", Dict{{"main", Dict{{"autorun", false}, {"host", "default"}}}}},
      {"http_servers_files", file},
      {"http_servers", Dict{{"main", Dict{{"autorun", false}, {"host", "inline"}}},
                            {"not_a_server", 5.0},
                            {"extra", Dict{{"autorun", false}}}}},
  };
  auto manager = NewHTTPServersManager(MakeQim(settings), {});
  EXPECT_EQ(Names(*manager), (std::vector<std::string>{"main", "filed", "extra"}));
  EXPECT_EQ(manager->Get("main")->host, "default");
  EXPECT_EQ(manager->Get("filed")->port, 1234);
  // Neither the entry nor the settings name a port here, so this is the built-in default.
  EXPECT_EQ(manager->Get("extra")->port, 38080);
  // An entry whose value is not a dictionary is skipped, and Get returns an empty pointer for its
  // name.
  EXPECT_FALSE(manager->Get("not_a_server"));

  // Add with overwrite replaces a name.
  manager->Add(Value(R"({"main": {"autorun": false, "host": "replaced"}})"), true);
  EXPECT_EQ(manager->Get("main")->host, "replaced");
  manager->Add(Value(Dict{{"main", Dict{{"autorun", false}, {"host", "ignored"}}}}), false);
  EXPECT_EQ(manager->Get("main")->host, "replaced");
}

TEST(HTTPServersManagerTest, EntryKeysWinOverTheSettings) {
  Dict settings{
      {"http_port", 2.0},
      {"host", "settings-host"},
      {"autorun", false},
      {"http_servers", Dict{{"own", Dict{{"port", 1.0}}}, {"shared", Dict{}}}},
  };
  auto manager = NewHTTPServersManager(MakeQim(settings), {});
  // The entry is the lookup's first source, whatever the key's rank.
  EXPECT_EQ(manager->Get("own")->port, 1);
  // "shared" is an empty entry, so its port comes from http_port in the settings; "own" keeps its
  // 1 over the same setting.
  EXPECT_EQ(manager->Get("shared")->port, 2);
  EXPECT_EQ(manager->Get("shared")->host, "settings-host");
  EXPECT_FALSE(manager->Get("shared")->autorun);
}

TEST(HTTPServersManagerTest, TwoServersOnOnePortTheLaterFails) {
  uint16_t port = FreePort();
  // Both entries are empty and take host and port from the settings, which makes them compete for
  // one address.
  Dict settings{{"host", "127.0.0.1"},
                {"port", static_cast<double>(port)},
                {"http_servers", Dict{{"a", Dict{}}, {"b", Dict{}}}}};
  models::QimModel qim = MakeQim(settings);
  ::testing::internal::CaptureStdout();
  auto manager = NewHTTPServersManager(qim, {});
  // Whichever began listening later has failed.
  uint16_t a = manager->Get("a")->WaitListening();
  uint16_t b = manager->Get("b")->WaitListening();
  // Which server wins is a race, so the test checks the pair: one result is 0 and the other is the
  // port.
  EXPECT_EQ(std::min(a, b), 0);
  EXPECT_EQ(std::max(a, b), port);
  // Joining also has to come before the capture is read, so that the error line is sure to be
  // written by then.
  manager->Get(a == 0 ? "a" : "b")->Stop();  // has ended by itself; joins its thread
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "Error: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use\n");
  // The failed server gave its count back by itself, which leaves the one of the server still
  // listening.
  EXPECT_EQ(qim.WaitGroup->Count(), 1);
  auto response = Fetch(port, MakeRequest("GET", "/"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 502);
  // This stops the failed driver a second time, so Stop must bear being called again.
  StopAll(*manager);
}

TEST(HTTPServersManagerTest, NoServersConfiguredStartsNothing) {
  models::QimModel qim = MakeQim({});
  auto manager = NewHTTPServersManager(qim, {});
  EXPECT_TRUE(manager->servers.empty());
  EXPECT_EQ(qim.WaitGroup->Count(), 0);
}

}  // namespace
}  // namespace qim::managers
