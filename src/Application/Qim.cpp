#include "Application/Qim.hpp"

#include "Application/Attributes.hpp"
#include "Application/Components.hpp"
#include "Drivers/URLPathDriver.hpp"
#include "Managers/ApplicationsManager.hpp"
#include "Managers/HTTPServersManager.hpp"
#include "Managers/I18NManager.hpp"
#include "Managers/SettingsManager.hpp"
#include "Modules/Pergal/Pergal.hpp"

namespace qim::application {

models::QimModel NewQim(const Value& inputs, std::shared_ptr<models::WaitGroup> wait_group) {
  (void)inputs;
  models::QimModel qim;
  qim.WaitGroup = std::move(wait_group);
  // The markup engine is built first but only stored after the components.
  std::shared_ptr<pergal::Pergal> engine = pergal::NewPergal();
  qim.Request = drivers::NewURLPathDriver(qim);
  qim.Settings = managers::NewSettingsManager(qim, inputs);
  qim.I18N = managers::NewI18NManager(qim, inputs);
  qim.Attributes = application::NewAttributes(qim);
  qim.Components = application::NewComponents(qim);
  // The engine's outside hosts and domains come from the settings, now that
  // they exist.
  engine->settings =
      pergal::NewPGLSettings([&](const Value& keys) { return qim.Settings->Get(keys); });
  qim.Pergal = engine;
  qim.Applications = managers::NewApplicationsManager(qim);
  qim.HTTPServers = managers::NewHTTPServersManager(qim, inputs);
  return qim;
}

}  // namespace qim::application
