/*
 * Turns settings entries into an ordered list of named applications and runs each request along
 * it. Add gives every entry its own route table, and Go queries those tables in list order until
 * one accepts. The list is a vector searched by name because its order decides who is asked first.
 */
#include "Managers/ApplicationsManager.hpp"

#include <algorithm>

#include "Managers/RoutesManager.hpp"

namespace qim::managers {

ApplicationsManager::ApplicationsManager(models::QimModel qim) : qim(std::move(qim)) {}

std::shared_ptr<ApplicationsManager> NewApplicationsManager(models::QimModel qim) {
  auto manager = std::make_shared<ApplicationsManager>(std::move(qim));
  // Without settings the manager stays empty, and Go then answers 502.
  if (!manager->qim.Settings) return manager;
  for (const char* key : {"default_applications_files", "applications_files",
                          "default_applications", "applications"}) {
    manager->Add(manager->qim.Settings->Get(key), true);
  }
  return manager;
}

void ApplicationsManager::Add(const Value& inputs, bool overwrite) {
  // Entries are resolved through Request, so without it nothing is loaded.
  if (!qim.Request) return;
  qim.Request->LoadJSON(
      inputs,
      [this, overwrite](const Value& loaded) {
        for (const auto& [name, entry] : loaded.as_dict()) {
          const std::string& key = name;
          auto present =
              std::find_if(applications.begin(), applications.end(),
                           [&key](const auto& application) { return application.first == key; });
          // Checked before building, so an entry that is not wanted costs no route table.
          if (present != applications.end() && !overwrite) continue;
          std::shared_ptr<RoutesManager> routes = NewRoutesManager(qim, entry);
          models::ApplicationModel application = models::NewApplicationModel(qim, routes, entry);
          // Loading a, b and then a again leaves the order a, b, with the new a in first place.
          if (present != applications.end()) {
            present->second = std::move(application);
          } else {
            applications.emplace_back(name, std::move(application));
          }
        }
      },
      true);
}

Dict ApplicationsManager::Go(const interfaces::RequestModelInterface& request) const {
  Dict response;
  bool asked = false;
  for (const auto& [name, application] : applications) {
    if (!application.Routes) continue;
    // The route table only reads the attributes: it builds the page's
    // variables in a dictionary of its own, so no copy is needed here.
    auto [answer, accepted] =
        application.Routes->Go(request, application.Attributes, application.Paths);
    // Each answer replaces the one before. If two tables both decline, the second one's answer is
    // returned; the 502 below is only for the case where no application has a route table.
    response = std::move(answer);
    asked = true;
    if (accepted) break;
  }
  // No route table at all: nobody answers.
  if (!asked) response = Dict{{"ok", false}, {"code", Value(int64_t{502})}};
  return response;
}

}  // namespace qim::managers
