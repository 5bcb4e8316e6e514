// The program serving HTTP: started in a directory that holds its settings,
// reached through loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "../Support/HTTPTestClient.hpp"
#include "../Support/QimProcess.hpp"
#include "../Support/TempTree.hpp"

namespace {

using qim::testing::Fetch;
using qim::testing::MakeRequest;
using qim::testing::QimProcess;
using qim::testing::StartServing;
using qim::testing::TakenPort;
using qim::testing::TempTree;

std::string Entry(uint16_t port) {
  return R"({"host": "127.0.0.1", "port": )" + std::to_string(port) + "}";
}

std::string BindError(uint16_t port) {
  return "Error: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use\n";
}

TEST(HTTPServingTest, WhenEveryPortIsTakenTheErrorsArePrintedAndTheProgramEnds) {
  TakenPort first, second;
  TempTree tree;
  tree.Write("Qim.go.settings.json", R"({"http_servers": {"a": )" + Entry(first.port()) +
                                         R"(, "b": )" + Entry(second.port()) + "}}");
  QimProcess server(tree.Root());
  EXPECT_EQ(server.WaitExit(), 0);
  const std::string output = server.Output();
  EXPECT_NE(output.find(BindError(first.port())), std::string::npos) << output;
  EXPECT_NE(output.find(BindError(second.port())), std::string::npos) << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2) << output;
}

TEST(HTTPServingTest, AServerWhosePortIsTakenDoesNotStopTheOthers) {
  TakenPort taken;
  TempTree tree;
  uint16_t port = 0;
  auto started = StartServing(
      tree.Root(),
      [&](uint16_t free_port) {
        tree.Write("Qim.go.settings.json", R"({"http_servers": {"taken": )" + Entry(taken.port()) +
                                               R"(, "free": )" + Entry(free_port) + "}}");
      },
      port);
  QimProcess& server = *started;
  ASSERT_TRUE(server.WaitServing(port)) << server.Output();
  ASSERT_TRUE(server.WaitOutput(BindError(taken.port()))) << server.Output();
  EXPECT_EQ(server.Output(), BindError(taken.port()));

  auto response =
      Fetch(port, MakeRequest("GET", "/index.html", "localhost:" + std::to_string(port)));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 502);  // nothing configured to answer
  EXPECT_EQ(response->body, "");
  EXPECT_TRUE(response->Header("Date"));
  // Still running: one listener is left. (A short look: it can only miss a
  // wrong exit on a slow machine, never fail a right run.)
  EXPECT_FALSE(server.WaitExit(std::chrono::milliseconds(200)));
}

}  // namespace
