// A site built in a temporary directory for the serving tests: real files,
// removed again when the object goes.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace qim::testing {

class TempSite {
 public:
  TempSite() {
    char name[] = "/tmp/qim-site-XXXXXX";
    if (mkdtemp(name)) root = name;
  }
  ~TempSite() {
    std::error_code error;
    if (!root.empty()) std::filesystem::remove_all(root, error);
  }
  TempSite(const TempSite&) = delete;
  TempSite& operator=(const TempSite&) = delete;

  // The full path of a file of the site.
  std::string Path(std::string_view relative) const { return root + "/" + std::string(relative); }

  // Writes a file, making its directories.
  std::string Write(std::string_view relative, std::string_view content) const {
    const std::string path = Path(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }

  // Sets a file's modification time to noon (local time) of a date.
  void Touch(std::string_view relative, int year, int month, int day) const {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = 12;
    local.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
    std::filesystem::last_write_time(Path(relative), std::chrono::file_clock::from_sys(when));
  }

  std::string root;
};

}  // namespace qim::testing
