// Start-up: builds the framework object and every part, in a fixed order.
#pragma once

#include <memory>

#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::application {

// Builds every part in order (markup engine, file access, settings,
// translations, attribute builder, component renderer, applications, HTTP
// servers), each from a copy of the framework object as it stands then.
// inputs are settings given by an embedding program (null from main).
models::QimModel NewQim(const Value& inputs, std::shared_ptr<models::WaitGroup> wait_group);

}  // namespace qim::application
