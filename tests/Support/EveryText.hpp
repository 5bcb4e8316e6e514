// Exhaustive inputs for differential checks: every text over a few bytes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qim::testing {

// Every text of 1 to max_length bytes over the bytes of alphabet, shorter
// ones first.
inline std::vector<std::string> EveryText(std::string_view alphabet, int max_length) {
  std::vector<std::string> texts;
  std::vector<std::string> level = {""};
  for (int length = 1; length <= max_length; ++length) {
    std::vector<std::string> next;
    for (const std::string& prefix : level) {
      for (char c : alphabet) next.push_back(prefix + c);
    }
    texts.insert(texts.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return texts;
}

}  // namespace qim::testing
