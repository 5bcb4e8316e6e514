// The file-system clock as the page cache sees it: time stamps of files
// below a tree, and a wait until a file written now is told apart from every
// file already there by its time stamps alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Utils/FileState.hpp"

namespace qim::testing {

// The newest change or modification time of root and of any file below it.
inline int64_t NewestStamp(const std::string& root) {
  int64_t newest = utils::FileState::Of(root).changed_ns;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const utils::FileState state = utils::FileState::Of(item.path().string());
    newest = std::max({newest, state.changed_ns, state.modified_ns});
  }
  return newest;
}

// Waits until a file written now gets a later change time than every file
// below root has: a change made after this is told apart by its state alone.
// Fails the test if the clock does not move within 10 s.
inline void WaitForNextTimeStamp(const std::string& root) {
  const int64_t newest = NewestStamp(root);
  const std::string probe = root + ".tick";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    { std::ofstream(probe) << "t"; }
    const int64_t stamp = utils::FileState::Of(probe).changed_ns;
    std::remove(probe.c_str());
    if (stamp > newest) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the file clock did not move within 10 s";
}

}  // namespace qim::testing
