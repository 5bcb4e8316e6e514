// Shared pieces of the fuzz targets: a sandbox folder with a few JSON files,
// a framework object whose file driver looks only inside it, and a check that
// keeps fuzzed paths inside the sandbox.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Drivers/URLPathDriver.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Utils.hpp"
#include "Utils/Value.hpp"

namespace qim::fuzzing {

// A temporary folder, made once per process and removed at exit. Names
// ending in "/" are directories, names ending in "|" named pipes. The
// working directory is moved into it, and the file driver's program path is
// four levels down, so relative paths and the driver's ancestor roots all
// stay inside.
class Sandbox {
 public:
  explicit Sandbox(const std::vector<std::pair<std::string, std::string>>& files) {
    char pattern[] = "/tmp/qim-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    root_ = pattern;
    for (const auto& [name, content] : files) {
      std::filesystem::path path = std::filesystem::path(root_) / name;
      std::filesystem::create_directories(path.parent_path());
      if (name.back() == '/') continue;  // a directory
      if (name.back() == '|') {          // a named pipe: reading it would block
        std::string pipe = path.string();
        pipe.pop_back();
        if (::mkfifo(pipe.c_str(), 0600) != 0) std::abort();
        continue;
      }
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    std::filesystem::create_directories(root_ + "/a/b/c");
    std::filesystem::current_path(root_);
  }
  ~Sandbox() {
    std::error_code ignored;
    std::filesystem::current_path("/tmp", ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Root() const { return root_; }
  std::string ProgramPath() const { return root_ + "/a/b/c/program"; }

 private:
  std::string root_;
};

// A framework object holding only a file driver rooted in the sandbox.
inline models::QimModel Framework(const Sandbox& sandbox) {
  models::QimModel qim;
  qim.Request = std::make_shared<drivers::URLPathDriver>(qim, sandbox.ProgramPath());
  return qim;
}

// Whether every text in value, read the way the JSON loader reads it (a JSON
// text is parsed, anything else is a path), names only files inside the
// sandbox: no absolute paths, no backslashes (they become separators), no
// parent steps.
inline bool StaysInside(const Value& value, int depth = 0) {
  if (depth > 64) return false;
  switch (value.kind()) {
    case utils::Kind::String: {
      const std::string& text = value.as_string();
      if (std::optional<Value> parsed = utils::JSONDecode(text)) {
        return StaysInside(*parsed, depth + 1);
      }
      return text.empty() || (text.front() != '/' && text.find('\\') == std::string::npos &&
                              text.find("..") == std::string::npos);
    }
    case utils::Kind::List:
      for (const Value& item : value.as_list())
        if (!StaysInside(item, depth + 1)) return false;
      return true;
    case utils::Kind::Dict:
      for (const auto& [key, item] : value.as_dict())
        if (!StaysInside(item, depth + 1)) return false;
      return true;
    default:
      return true;
  }
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace qim::fuzzing
