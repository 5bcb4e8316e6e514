#include "Drivers/HTTPDriver.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>

#include "Drivers/HTTPServer.hpp"
#include "Drivers/URLPathDriver.hpp"
#include "Models/DebugModel.hpp"
#include "Models/RequestModel.hpp"
#include "Utils/Utils.hpp"

namespace qim::drivers {

namespace {

constexpr int32_t kDefaultPort = 38080;

// The first of keys in the server entry, then in the settings store's
// layers. A driver built without a settings store reads its entry alone.
Value Setting(const models::QimModel& qim, std::initializer_list<Value> keys, const Value& inputs) {
  Value list = Value::list(keys);
  if (qim.Settings) return qim.Settings->Get(list, inputs);
  return utils::GetValue(Want::Any, list, inputs);
}

// A configured port: a real truncated toward zero; anything else, the
// default. A real beyond the 32-bit range becomes -1, which cannot be
// listened on.
int32_t PortOf(const Value& value) {
  if (!value.is_real()) return kDefaultPort;
  double port = std::trunc(value.as_double());
  if (!(port >= std::numeric_limits<int32_t>::min() &&
        port <= std::numeric_limits<int32_t>::max())) {
    return -1;
  }
  return static_cast<int32_t>(port);
}

void PrintError(const std::string& message) {
  std::string line = "Error: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The listening thread; a driver that goes away while it listens leaves the
// thread running (it keeps what it needs).
struct HTTPDriver::ListenThread {
  std::thread thread;
  ~ListenThread() {
    if (thread.joinable()) thread.detach();
  }
};

std::shared_ptr<HTTPDriver> NewHTTPDriver(models::QimModel qim, const Value& inputs) {
  AddMimeType(".js", "application/javascript");

  auto driver = std::make_shared<HTTPDriver>();
  driver->qim = std::move(qim);
  Value host = Setting(driver->qim, {"http_driver_host", "http_host", "host"}, inputs);
  driver->host = host.is_string() ? host.as_string() : std::string();
  driver->port = PortOf(Setting(driver->qim, {"http_driver_port", "http_port", "port"}, inputs));
  Value listener =
      Setting(driver->qim, {"http_driver_listener", "http_listener", "listener"}, inputs);
  if (listener.is_handler()) driver->listener = listener.as_handler();
  Value autorun = Setting(driver->qim, {"http_driver_autorun", "http_autorun", "autorun"}, inputs);
  driver->autorun = autorun.is_bool() ? autorun.as_bool() : true;

  DebugPrint(driver->host + ":" + std::to_string(driver->port));
  DebugPrint(driver->host, ":", driver->port);

  if (!driver->listener) {
    auto record = std::make_shared<const HTTPDriver>(*driver);
    driver->listener = [record](interfaces::ResponseWriter& writer,
                                const interfaces::HTTPRequest& request) {
      record->listen(writer, request);
    };
  }
  if (driver->autorun) driver->Run();
  return driver;
}

void HTTPDriver::Run() {
  if (server) return;
  server = std::make_shared<HTTPServer>(host, port, listener);
  std::shared_ptr<models::WaitGroup> wait_group = qim.WaitGroup;
  if (wait_group) wait_group->Add(1);
  thread_ = std::make_shared<ListenThread>();
  thread_->thread = std::thread([server = server, wait_group]() mutable {
    PrintError(server->ListenAndServe());
    server.reset();
    if (wait_group) wait_group->Done();
  });
}

void HTTPDriver::Stop() {
  if (server) server->Shutdown();
  if (thread_ && thread_->thread.joinable()) thread_->thread.join();
}

uint16_t HTTPDriver::WaitListening() const {
  return server ? server->WaitListening() : 0;
}

void HTTPDriver::listen(interfaces::ResponseWriter& writer,
                        const interfaces::HTTPRequest& request) const {
  models::RequestModel record = models::NewRequestModel(request);
  Dict response =
      qim.Applications ? qim.Applications->Go(record) : Dict{{"ok", false}, {"code", int32_t{502}}};
  WriteResponseMap(writer, response);
}

void WriteResponseMap(interfaces::ResponseWriter& writer, const Dict& response) {
  const Value& code = response.get("code");
  int64_t status = code.is_signed_integer() ? code.as_int()
                   : code.is_unsigned_integer()
                       ? static_cast<int64_t>(std::min<uint64_t>(code.as_uint(), 1000))
                       : -1;
  if (status < 100 || status > 999) {
    writer.SetHeader("Content-Type", "");
    writer.WriteHeader(500);
    return;
  }
  const Value& body = response.get("response");
  if (body.is_string() || body.is_bytes()) writer.Write(body.as_string());
  const Value& mime = response.get("mime");
  writer.SetHeader("Content-Type", mime.is_string() ? std::string_view(mime.as_string()) : "");
  const Value& options = response.get("options");
  if (options.is_dict()) {
    for (const auto& [name, value] : options.as_dict())
      writer.SetHeader(name, utils::ToString(value));
  }
  writer.WriteHeader(static_cast<int>(status));
}

}  // namespace qim::drivers
