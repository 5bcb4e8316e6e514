// The framework object: handles to every long-lived part.
//
// Copying a QimModel copies the handles, never the parts. Each part keeps the
// copy it was built with, so it sees only the parts built before it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Interfaces/Interfaces.hpp"

namespace qim::pergal {
class Pergal;
}  // namespace qim::pergal

namespace qim::models {

// Counts running listeners; main waits until it reaches zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  void Wait();
  int64_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

struct QimModel {
  std::shared_ptr<models::WaitGroup> WaitGroup;
  std::shared_ptr<interfaces::URLPathInterface> Request;
  std::shared_ptr<interfaces::SettingsInterface> Settings;
  std::shared_ptr<interfaces::I18NInterface> I18N;
  std::shared_ptr<interfaces::AttributesInterface> Attributes;
  std::shared_ptr<interfaces::ComponentsInterface> Components;
  std::shared_ptr<interfaces::ApplicationsInterface> Applications;
  std::shared_ptr<pergal::Pergal> Pergal;
  std::shared_ptr<interfaces::HTTPServersInterfaces> HTTPServers;
};

}  // namespace qim::models
