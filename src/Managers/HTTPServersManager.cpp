#include "Managers/HTTPServersManager.hpp"

#include <algorithm>

namespace qim::managers {

std::shared_ptr<HTTPServersManager> NewHTTPServersManager(models::QimModel qim, const Value&) {
  auto manager = std::make_shared<HTTPServersManager>();
  manager->qim = std::move(qim);
  if (!manager->qim.Settings) return manager;
  for (const char* key : {"default_http_servers_files", "default_http_servers",
                          "http_servers_files", "http_servers"}) {
    manager->Add(manager->qim.Settings->Get(Value(key)), false);
  }
  return manager;
}

void HTTPServersManager::Add(const Value& inputs, bool overwrite) {
  if (!qim.Request) return;
  qim.Request->LoadJSON(
      inputs,
      [this, overwrite](const Value& loaded) {
        if (!loaded.is_dict()) return;
        for (const auto& [name, entry] : loaded.as_dict()) {
          if (!entry.is_dict()) continue;
          auto found = std::find_if(servers.begin(), servers.end(),
                                    [&name](const auto& server) { return server.first == name; });
          if (found != servers.end() && !overwrite) continue;
          auto driver = drivers::NewHTTPDriver(qim, entry);
          if (found != servers.end()) {
            found->second = std::move(driver);
          } else {
            servers.emplace_back(name, std::move(driver));
          }
        }
      },
      true);
}

std::shared_ptr<drivers::HTTPDriver> HTTPServersManager::Get(std::string_view name) const {
  for (const auto& [key, driver] : servers) {
    if (key == name) return driver;
  }
  return nullptr;
}

}  // namespace qim::managers
