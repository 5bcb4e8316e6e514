// File access: where paths are looked for, whole-file reads, JSON loading, and
// the MIME type, existence and modification time of a file.
//
// The driver finds its root paths once, from the running program's own path
// and up to three of its ancestors; after that it never changes, so any number
// of threads may use it at once. Nothing is cached: every call looks the path
// up and reads the file again.
//
//   auto files = qim::drivers::NewURLPathDriver(qim);
//   std::string page = files->LoadFile("/JSON/Qim.settings.json");
//   files->LoadJSON(qim::Value("{\"a\":1}"), [](const qim::Value& d) { ... }, true);
//   std::string type = qim::drivers::GetMime("logo.png");  // "image/png"
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Interfaces/Interfaces.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::drivers {

class URLPathDriver : public interfaces::URLPathInterface {
 public:
  // Builds the root list from program_path (normally the executable file):
  // "", program_path, then up to three parent directories of it.
  URLPathDriver(models::QimModel qim, std::string_view program_path);

  std::string FixPath(std::string_view path) const override;
  // Tries roots, then the driver's own roots, each joined to path with the
  // separator (an empty root takes path as it is). Returns the first candidate
  // that exists as a file or directory, else path unchanged.
  std::string GetAbsolutePath(std::string_view path,
                              const std::vector<std::string>& roots = {}) const override;
  std::pair<std::string, utils::FileState> StatAbsolutePath(
      std::string_view path, const std::vector<std::string>& roots = {}) const override;
  std::pair<std::string, interfaces::OpenedEntry> OpenAbsolutePath(
      std::string_view path, const std::vector<std::string>& roots = {}) const override;
  std::string GetSlash() const override { return slash; }
  // Reads a regular file whole; empty when it is missing, a directory, a
  // device or FIFO, or unreadable.
  std::string LoadBinaryFile(std::string_view path) const override;
  std::string LoadFile(std::string_view path) const override;
  // The file's bytes, or nothing when it cannot be read (tells an empty file
  // apart from a missing one).
  std::optional<std::string> ReadFile(std::string_view path) const;

  // inputs by kind: null and numbers load nothing; a dictionary goes to the
  // callback; a list goes to the callback whole, or item by item with
  // only_dictionaries; a text is parsed as JSON, and when it does not parse it
  // is a path whose content is parsed; the parsed value is loaded again the
  // same way. A file that is already being loaded further up the same chain
  // (a file naming itself, or a longer cycle) is not read again.
  void LoadJSON(const Value& inputs, const std::function<void(const Value&)>& callback,
                bool only_dictionaries) const override;
  void LoadJSON(const Value& inputs, const std::function<void(const Value&)>& callback,
                bool only_dictionaries,
                const std::function<void(const std::string&)>& on_file) const override;

  // The root paths in lookup order (the first is always the empty text).
  const std::vector<std::string>& RootPaths() const { return root_paths; }
  bool IsDOS() const { return is_dos; }

 private:
  struct FileId;
  // root and path joined with the separator (an empty root takes path as it
  // is), every run of separators made one.
  std::string candidate(const std::string& root, std::string_view path) const;
  void loadJSON(const Value& inputs, const std::function<void(const Value&)>& callback,
                bool only_dictionaries, const std::function<void(const std::string&)>& on_file,
                std::vector<FileId>& chain) const;

  models::QimModel qim;
  std::vector<std::string> root_paths;
  bool is_dos = false;
  std::string slash = "/";
};

// Builds the driver from the running program's path (GetCurrentDirectory) and
// prints its root list.
std::shared_ptr<URLPathDriver> NewURLPathDriver(models::QimModel qim);

// The MIME type for the extension of the path's last component, looked up as
// written, then in lower case; "application/octet-stream" when unknown.
std::string GetMime(std::string_view path);
// GetMime's answer as a text value shared with the table, or with what the
// calling thread remembers of it (no copy; no lock once the thread has
// looked the extension up since the last registration).
Value GetMimeValue(std::string_view path);
// The extension of the path's last component without its dot, or "".
std::string GetExtension(std::string_view path);
// The MIME table the process starts with: the written entries (".css",
// ".html", ".js", ".png", ...), then, for extensions they lack, the types of
// system_file (a mime.types file: "type ext ext ..." lines; text types get
// "; charset=utf-8"), then a built-in list of common types for extensions
// still missing. GetMime's table is built from "/etc/mime.types".
std::unordered_map<std::string, std::string> StartingMimeTable(const std::string& system_file);
// Registers (or replaces) the type for an extension given with its dot
// (".js"). Safe while other threads call GetMime.
void AddMimeType(std::string_view extension, std::string_view type);

// What interfaces::OpenEntry finds at path, for a path that seldom names
// anything (the lookup's first candidate, the path taken at the file-system
// root): a status call first, and the open only when it finds something. A
// failed status call costs about half a failed open and takes no
// descriptor. When something stands there, the answer is OpenEntry's.
interfaces::OpenedEntry OpenEntryIfPresent(const std::string& path);
// True when path itself (no root search) names an existing entry that is not
// a directory.
bool FileExists(std::string_view path);
// The modification time of the entry path itself names; nothing when it
// cannot be examined.
std::optional<std::chrono::system_clock::time_point> LastDateModified(std::string_view path);
// The running program's executable file; else the working directory; else "".
std::string GetCurrentDirectory();
// The absolute path with every symbolic link, "." and ".." resolved; "" when
// the entry does not exist or cannot be examined.
std::string GetRealPath(std::string_view path);

}  // namespace qim::drivers
