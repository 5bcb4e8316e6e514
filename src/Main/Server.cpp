// The qim server: builds the framework from its configuration and serves
// until the last listener has ended.
//
// SIGTERM and SIGINT stop it gracefully: every server refuses new
// connections at once, closes its idle connections and lets the answers in
// progress finish (up to its "shutdown_timeout", 10 s by default); then the
// listeners end and the program exits with status 0. A second signal ends it
// at once. SIGHUP reads the certificates of every TLS listener again.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "Application/Qim.hpp"
#include "Main/CommandLine.hpp"
#include "Utils/Patterns.hpp"

int main(int argc, char** argv) {
  if (argc > 1) return qim::main::RunCommandLine({argv + 1, argv + argc}, QIM_VERSION);
  // The signals are taken by a thread of their own: every other thread,
  // started from here on, inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qim::utils::Patterns();  // compile the shared patterns before any part runs
  auto wait_group = std::make_shared<qim::models::WaitGroup>();
  qim::models::QimModel qim = qim::application::NewQim(qim::Value(), wait_group);

  std::thread([stop_signals, servers = qim.HTTPServers] {
    bool stopping = false;
    for (;;) {
      int signal_number = 0;
      if (sigwait(&stop_signals, &signal_number) != 0) return;
      if (signal_number == SIGHUP) {
        if (servers) servers->Reload();
        continue;
      }
      if (stopping) _exit(128 + signal_number);
      stopping = true;
      if (servers) servers->Shutdown();
    }
  }).detach();

  wait_group->Wait();
  return 0;
}
