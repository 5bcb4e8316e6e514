// The framework built as the program builds it, and a server of it listening
// on a free loopback port, for tests that talk to a real server.
//
//   TestServer server(Dict{{"applications", ...}});
//   ASSERT_NE(server.Port(), 0);
//   auto response = Fetch(server.Port(), MakeRequest("GET", "/", "site.test"));
#pragma once

#include <cstdint>
#include <memory>

#include "Application/Qim.hpp"
#include "Drivers/HTTPDriver.hpp"
#include "Managers/HTTPServersManager.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::testing {

// NewQim with its own wait group, as the program calls it.
inline models::QimModel BuildQim(const Value& inputs) {
  return application::NewQim(inputs, std::make_shared<models::WaitGroup>());
}

// The framework of the given construction inputs with one HTTP server,
// "main", on 127.0.0.1 and a port the system chooses. The constructor
// returns once the server listens (or has failed to: then Port() is 0); the
// destructor stops it.
class TestServer {
 public:
  explicit TestServer(Dict inputs) {
    inputs.set("http_servers", Dict{{"main", Dict{{"host", "127.0.0.1"}, {"port", 0.0}}}});
    qim_ = BuildQim(Value(std::move(inputs)));
    if (auto servers = std::dynamic_pointer_cast<managers::HTTPServersManager>(qim_.HTTPServers))
      driver_ = servers->Get("main");
    if (driver_) port_ = driver_->WaitListening();
  }
  ~TestServer() {
    if (driver_) driver_->Stop();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The port listened on, or 0.
  uint16_t Port() const { return port_; }
  const models::QimModel& Qim() const { return qim_; }

 private:
  models::QimModel qim_;
  std::shared_ptr<drivers::HTTPDriver> driver_;
  uint16_t port_ = 0;
};

}  // namespace qim::testing
