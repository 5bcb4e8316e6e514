// The qim server: builds the framework from its configuration and serves
// until the last listener has ended.
#include <memory>

#include "Application/Qim.hpp"
#include "Main/CommandLine.hpp"
#include "Utils/Patterns.hpp"

int main(int argc, char** argv) {
  if (argc > 1) return qim::main::RunCommandLine({argv + 1, argv + argc}, QIM_VERSION);
  qim::utils::Patterns();  // compile the shared patterns before any part runs
  auto wait_group = std::make_shared<qim::models::WaitGroup>();
  qim::application::NewQim(qim::Value(), wait_group);
  wait_group->Wait();
  return 0;
}
