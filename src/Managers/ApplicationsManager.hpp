// The applications: every configured site, each with its route table and its
// record, asked in turn for each request.
//
// Applications come from the settings keys "default_applications_files",
// "applications_files", "default_applications" and "applications" (read in
// this order; each a path, a JSON text, a dictionary from name to entry, or a
// list of these). A later definition of a name replaces the earlier one in
// place.
//
//   auto apps = NewApplicationsManager(qim);
//   Dict response = apps->Go(request);  // {"ok":..., "code":..., ...}
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Interfaces/Interfaces.hpp"
#include "Models/ApplicationModel.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::managers {

class ApplicationsManager;
// Builds the manager and loads every configured application, each with its
// route table.
std::shared_ptr<ApplicationsManager> NewApplicationsManager(models::QimModel qim);

class ApplicationsManager : public interfaces::ApplicationsInterface {
 public:
  explicit ApplicationsManager(models::QimModel qim);

  // Loads application entries (a path, JSON text, dictionary of entries or a
  // list of these). A name already present is replaced, keeping its place,
  // only with overwrite.
  void Add(const Value& inputs, bool overwrite);

  // Asks the applications in the order they were first defined; the first
  // that accepts the host name answers. 502 when none does.
  Dict Go(const interfaces::RequestModelInterface& request) const override;

  // The applications by name, in asking order.
  const std::vector<std::pair<std::string, models::ApplicationModel>>& Applications() const {
    return applications;
  }

 private:
  friend std::shared_ptr<ApplicationsManager> NewApplicationsManager(models::QimModel qim);

  models::QimModel qim;
  std::vector<std::pair<std::string, models::ApplicationModel>> applications;
};

}  // namespace qim::managers
