// The HTTP servers: one driver per configured server entry, each started at
// once unless its autorun setting is off.
//
// Entries come from the settings "default_http_servers_files",
// "default_http_servers", "http_servers_files" and "http_servers" (read in
// this order; each a path, JSON text, dictionary or list of these), as a
// dictionary from server name to entry:
//   {"http_servers": {"main": {"host": "localhost", "port": 8080}}}
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Drivers/HTTPDriver.hpp"
#include "Interfaces/Interfaces.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::managers {

class HTTPServersManager : public interfaces::HTTPServersInterfaces {
 public:
  models::QimModel qim;
  // Server name to driver, in the order the names were first defined.
  std::vector<std::pair<std::string, std::shared_ptr<drivers::HTTPDriver>>> servers;

  // Loads server entries from a settings value and builds their drivers. A
  // name already present is kept unless overwrite is on.
  void Add(const Value& inputs, bool overwrite);
  // The driver of a name, or none.
  std::shared_ptr<drivers::HTTPDriver> Get(std::string_view name) const;
  // Stops every driver gracefully; returns at once.
  void Shutdown() override;
  // Reads every TLS listener's certificates again.
  void Reload() override;

 private:
  friend std::shared_ptr<HTTPServersManager> NewHTTPServersManager(models::QimModel qim,
                                                                   const Value& inputs);
  // Builds a driver for each entry of a loaded document whose value is a
  // dictionary (and whose name is new, unless overwrite).
  void merge(const Value& document, bool overwrite);
};

// inputs is received and not used.
std::shared_ptr<HTTPServersManager> NewHTTPServersManager(models::QimModel qim,
                                                          const Value& inputs);

}  // namespace qim::managers
