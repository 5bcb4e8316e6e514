#include "Drivers/URLPathDriver.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "Models/DebugModel.hpp"
#include "Utils/FileState.hpp"
#include "Utils/Patterns.hpp"
#include "Utils/Utils.hpp"

namespace qim::drivers {

namespace {

constexpr const char* kSystemMimeTypes = "/etc/mime.types";

// The types every table starts with. Precompressed files (.br, .gz, .zst)
// asked for by their own names go out as what they are; brotli has no
// registered type.
const std::pair<const char*, const char*> kWrittenMimeTypes[] = {
    {".avif", "image/avif"},
    {".br", "application/x-brotli"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
    {".zst", "application/zstd"},
};

// Common types for a system without a mime.types file.
const std::pair<const char*, const char*> kFallbackMimeTypes[] = {
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".bmp", "image/bmp"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".ogv", "video/ogg"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".wav", "audio/x-wav"},
    {".flac", "audio/flac"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".zip", "application/zip"},
    {".tar", "application/x-tar"},
    {".wasm", "application/wasm"},
    {".vtt", "text/vtt; charset=utf-8"},
};

// A path the system calls cannot take as it is: an embedded NUL would cut it
// short and name another file.
bool UsablePath(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos;
}

bool Exists(const std::string& path) {
  struct stat st;
  return UsablePath(path) && ::stat(path.c_str(), &st) == 0;
}

// Reads a whole regular file. Directories, FIFOs and devices are refused
// without blocking (a FIFO with no writer would wait forever, /dev/zero never
// ends). st receives the file's status when it was read.
std::optional<std::string> ReadRegular(const std::string& path, struct stat* status = nullptr) {
  if (!UsablePath(path)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  const bool read = utils::ReadDescriptor(fd, st.st_size, data);
  ::close(fd);
  if (!read) return std::nullopt;
  if (status) *status = st;
  return data;
}

// Looks texts up without making a key string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// The process-wide MIME table; each type is held as a text value, so a
// lookup hands out a shared text rather than a copy. Lookups take a shared
// lock, registrations an exclusive one. Registrations may come at any time
// (each HTTP driver made registers its ".js" type), so every one moves the
// version on, which tells threads that what they remember of the table is
// out of date.
struct MimeTable {
  std::shared_mutex mutex;
  std::atomic<uint64_t> version{0};
  std::unordered_map<std::string, Value, TextHash, std::equal_to<>> types = [] {
    std::unordered_map<std::string, Value, TextHash, std::equal_to<>> values;
    for (auto& [extension, type] : StartingMimeTable(kSystemMimeTypes)) {
      values.emplace(extension, Value(std::move(type)));
    }
    return values;
  }();
};

MimeTable& Mimes() {
  static MimeTable table;
  return table;
}

}  // namespace

// Identifies a file across the different paths that may name it.
struct URLPathDriver::FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

URLPathDriver::URLPathDriver(models::QimModel qim_, std::string_view program_path)
    : qim(std::move(qim_)), root_paths{""} {
  std::string p(program_path);
  if (p.empty()) return;
  is_dos = p.find('\\') != std::string::npos;
  if (is_dos) slash = "\\";
  root_paths.push_back(p);
  const RE2& parent = utils::Patterns().RE_PARENT_PATH;
  for (int i = 0; i < 3; ++i) {
    // The pattern is anchored at both ends: at most one rewrite, and a path
    // without a parent comes back unchanged.
    RE2::Replace(&p, parent, "\\1");
    if (p.empty()) break;
    root_paths.push_back(p);
  }
}

std::shared_ptr<URLPathDriver> NewURLPathDriver(models::QimModel qim) {
  auto driver = std::make_shared<URLPathDriver>(std::move(qim), GetCurrentDirectory());
  List roots;
  for (const auto& root : driver->RootPaths()) roots.emplace_back(root);
  DebugPrint(Value(std::move(roots)));
  return driver;
}

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// Whether text holds the separator that is not separator, or two separators
// in a row. Eight bytes are looked at a time: for each byte of a word, the
// high bit of EqualBytes is set exactly when that byte is c.
uint64_t EqualBytes(uint64_t word, char c) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
  const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  // (x & kLow7) + kLow7 sets a byte's high bit when its low seven bits are
  // not all 0 (no carry leaves the byte); or-ed with x, the high bit is set
  // for every byte that is not 0. The complement keeps the high bits of the
  // bytes that are 0, and no other bit.
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

bool NeedsFixing(std::string_view text, char separator) {
  const char other = separator == '/' ? '\\' : '/';
  const char* data = text.data();
  const size_t size = text.size();
  size_t i = 0;
  bool after_separator = false;
  if constexpr (std::endian::native == std::endian::little) {
    // Byte k of a word is bits 8k..8k+7: a separator at byte k and k+1 is
    // a mask bit that survives a shift down by 8.
    uint64_t carried = 0;  // 0x80 when the last byte of the word before was one
    for (; i + 8 <= size; i += 8) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (EqualBytes(word, other)) return true;
      const uint64_t separators = EqualBytes(word, separator);
      if ((separators & (separators >> 8)) || (carried & separators)) return true;
      carried = separators >> 56;
    }
    after_separator = carried != 0;
  }
  for (; i < size; ++i) {
    const char c = data[i];
    if (c == other) return true;
    const bool is_separator = c == separator;
    if (is_separator && after_separator) return true;
    after_separator = is_separator;
  }
  return false;
}

// Rewrites text in place: every run of slashes and backslashes becomes the
// separator. The result is never longer, so one pass with a write position
// behind the read position does it.
void FixSeparators(std::string& text, char separator) {
  // Most paths are already written so: without the other separator and
  // without two separators in a row, nothing changes.
  const size_t size = text.size();
  if (IsSeparator(separator) && !NeedsFixing(text, separator)) return;
  // Nothing changes before the first separator that is another one or
  // starts a run.
  size_t in = 0;
  for (; in < size; ++in) {
    const char c = text[in];
    if (IsSeparator(c) && (c != separator || (in + 1 < size && IsSeparator(text[in + 1])))) break;
  }
  if (in == size) return;
  size_t out = in;
  while (in < text.size()) {
    if (!IsSeparator(text[in])) {
      text[out++] = text[in++];
      continue;
    }
    text[out++] = separator;
    while (in < text.size() && IsSeparator(text[in])) ++in;
  }
  text.resize(out);
}

}  // namespace

std::string URLPathDriver::FixPath(std::string_view path) const {
  std::string fixed(path);
  FixSeparators(fixed, slash.front());
  return fixed;
}

std::string URLPathDriver::candidate(const std::string& root, std::string_view path) const {
  std::string joined;
  joined.reserve(root.size() + slash.size() + path.size());
  joined.append(root);
  // A separator that path starts with stands for the joining one: the run
  // they would make becomes one separator all the same.
  if (!root.empty() && (path.empty() || !IsSeparator(path.front()))) joined.append(slash);
  joined.append(path);
  FixSeparators(joined, slash.front());
  return joined;
}

std::string URLPathDriver::GetAbsolutePath(std::string_view path,
                                           const std::vector<std::string>& roots) const {
  auto try_root = [&](const std::string& root, std::string* out) {
    std::string joined = candidate(root, path);
    if (!Exists(joined)) return false;
    *out = std::move(joined);
    return true;
  };
  std::string found;
  for (const auto& root : roots)
    if (try_root(root, &found)) return found;
  for (const auto& root : root_paths)
    if (try_root(root, &found)) return found;
  return std::string(path);
}

std::pair<std::string, interfaces::OpenedEntry> URLPathDriver::OpenAbsolutePath(
    std::string_view path, const std::vector<std::string>& roots) const {
  std::pair<std::string, interfaces::OpenedEntry> found;
  auto try_root = [&](const std::string& root) {
    std::string joined = candidate(root, path);
    interfaces::OpenedEntry entry =
        root.empty() ? OpenEntryIfPresent(joined) : interfaces::OpenEntry(joined);
    if (entry.kind == interfaces::OpenedEntry::kMissing) return false;
    found = {std::move(joined), std::move(entry)};
    return true;
  };
  for (const auto& root : roots)
    if (try_root(root)) return found;
  for (const auto& root : root_paths)
    if (try_root(root)) return found;
  return {std::string(path), interfaces::OpenedEntry{}};
}

std::optional<std::string> URLPathDriver::ReadFile(std::string_view path) const {
  // The first place the lookup tries is the path itself (the first root is the
  // empty text). When a readable file stands there, it is the one the lookup
  // names: opening it at once saves the lookup's status call. Anything else
  // takes the full lookup.
  if (!root_paths.empty() && root_paths.front().empty()) {
    if (auto data = ReadRegular(FixPath(path))) return data;
  }
  return ReadRegular(GetAbsolutePath(path, {}));
}

std::string URLPathDriver::LoadBinaryFile(std::string_view path) const {
  return ReadFile(path).value_or(std::string());
}

std::string URLPathDriver::LoadFile(std::string_view path) const {
  return ReadFile(path).value_or(std::string());
}

std::pair<std::string, utils::FileState> URLPathDriver::StatAbsolutePath(
    std::string_view path, const std::vector<std::string>& roots) const {
  // The candidates of GetAbsolutePath, in its order.
  std::pair<std::string, utils::FileState> found;
  auto try_root = [&](const std::string& root) {
    std::string joined = candidate(root, path);
    utils::FileState state = utils::FileState::Current(joined);
    if (!state.Exists()) return false;
    found = {std::move(joined), state};
    return true;
  };
  for (const auto& root : roots)
    if (try_root(root)) return found;
  for (const auto& root : root_paths)
    if (try_root(root)) return found;
  return {std::string(path), utils::FileState::Failed(ENOENT)};
}

void URLPathDriver::LoadJSON(const Value& inputs, const std::function<void(const Value&)>& callback,
                             bool only_dictionaries) const {
  LoadJSON(inputs, callback, only_dictionaries, nullptr);
}

void URLPathDriver::LoadJSON(const Value& inputs, const std::function<void(const Value&)>& callback,
                             bool only_dictionaries,
                             const std::function<void(const std::string&)>& on_file) const {
  std::vector<FileId> chain;
  loadJSON(inputs, callback, only_dictionaries, on_file, chain);
}

void URLPathDriver::loadJSON(const Value& inputs, const std::function<void(const Value&)>& callback,
                             bool only_dictionaries,
                             const std::function<void(const std::string&)>& on_file,
                             std::vector<FileId>& chain) const {
  switch (inputs.kind()) {
    case Kind::Dict:
      if (callback) callback(inputs);
      return;
    case Kind::List:
      if (!only_dictionaries) {
        if (callback) callback(inputs);
        return;
      }
      for (const Value& item : inputs.as_list())
        loadJSON(item, callback, only_dictionaries, on_file, chain);
      return;
    case Kind::String:
      break;
    default:
      return;
  }

  const std::string& text = inputs.as_string();
  if (std::optional<Value> parsed = utils::JSONDecode(text)) {
    // A JSON text decoded from a JSON text is strictly shorter, so this
    // recursion ends by itself.
    loadJSON(*parsed, callback, only_dictionaries, on_file, chain);
    return;
  }

  // Not JSON: a path.
  std::string resolved = GetAbsolutePath(text, {});
  struct stat st;
  std::optional<std::string> content = ReadRegular(resolved, &st);
  if (!content) return;
  FileId id{st.st_dev, st.st_ino};
  // The file is already being loaded further up: it names itself, directly
  // or through other files.
  if (std::find(chain.begin(), chain.end(), id) != chain.end()) return;
  if (on_file) {
    std::string real = GetRealPath(resolved);
    on_file(real.empty() ? resolved : real);
  }
  std::optional<Value> parsed = utils::JSONDecode(*content);
  if (!parsed) return;
  chain.push_back(id);
  loadJSON(*parsed, callback, only_dictionaries, on_file, chain);
  chain.pop_back();
}

std::unordered_map<std::string, std::string> StartingMimeTable(const std::string& system_file) {
  std::unordered_map<std::string, std::string> types;
  for (const auto& [extension, type] : kWrittenMimeTypes) types.emplace(extension, type);
  // Lines of "type ext ext ...", "#" comments. A text type is sent with its
  // character set, as the written entries are.
  if (auto content = ReadRegular(system_file)) {
    std::string_view rest = *content;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      line = line.substr(0, line.find('#'));
      std::vector<std::string_view> words;
      size_t at = 0;
      while (at < line.size()) {
        size_t begin = line.find_first_not_of(" \t\r", at);
        if (begin == std::string_view::npos) break;
        size_t stop = line.find_first_of(" \t\r", begin);
        if (stop == std::string_view::npos) stop = line.size();
        words.push_back(line.substr(begin, stop - begin));
        at = stop;
      }
      if (words.size() < 2 || words[0].find('/') == std::string_view::npos) continue;
      std::string type(words[0]);
      if (type.starts_with("text/")) type += "; charset=utf-8";
      for (size_t i = 1; i < words.size(); ++i) {
        std::string extension = "." + std::string(words[i]);
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        types.emplace(std::move(extension), type);
      }
    }
  }
  for (const auto& [extension, type] : kFallbackMimeTypes) types.emplace(extension, type);
  return types;
}

namespace {

// The extension of the path's last component, without its dot: the text
// after the last dot, when it is not empty and holds no separator.
std::string_view ExtensionOf(std::string_view path) {
  // Read from the end: a separator before any dot means the last dot (if
  // any) is not in the last component.
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '.') return path.substr(i);
    if (IsSeparator(c)) break;
  }
  return {};
}

const Value& OctetStream() {
  static const Value type("application/octet-stream");
  return type;
}

}  // namespace

std::string GetExtension(std::string_view path) {
  return std::string(ExtensionOf(path));
}

namespace {

// The type for written (".ext" at key, which may be lower-cased in place):
// as written, then in lower case.
Value LookUpMime(MimeTable& table, char* key, std::string_view written) {
  std::shared_lock lock(table.mutex);
  if (auto it = table.types.find(written); it != table.types.end()) return it->second;
  bool upper = false;
  for (size_t i = 1; i < written.size(); ++i) {
    if (key[i] >= 'A' && key[i] <= 'Z') {
      key[i] = static_cast<char>(key[i] - 'A' + 'a');
      upper = true;
    }
  }
  if (upper) {
    if (auto it = table.types.find(written); it != table.types.end()) return it->second;
  }
  return OctetStream();
}

// The answers this thread looked up last, for the table version they were
// looked up in: a request for a kind of file it has just served needs no
// lock, no hash and no reference count shared with other threads.
struct MimeMemo {
  static constexpr size_t kEntries = 8;
  static constexpr size_t kLongestKey = 15;  // kept inside the text
  struct Entry {
    std::string key;
    Value type;
  };
  uint64_t version = ~uint64_t{0};
  std::array<Entry, kEntries> entries;
  size_t used = 0;
  size_t next = 0;

  const Value* Find(std::string_view key) const {
    for (size_t i = 0; i < used; ++i) {
      const std::string& known = entries[i].key;
      if (known.size() == key.size() && std::equal(key.begin(), key.end(), known.begin())) {
        return &entries[i].type;
      }
    }
    return nullptr;
  }
  void Add(const std::string& key, Value type) {
    Entry& entry = entries[next];
    entry.key = key;
    entry.type = std::move(type);
    next = (next + 1) % kEntries;
    used = std::max(used, next == 0 ? kEntries : next);
  }
};
thread_local MimeMemo mime_memo;

}  // namespace

Value GetMimeValue(std::string_view path) {
  // The key is the extension with its dot, as written, then in lower case.
  const std::string_view extension = ExtensionOf(path);
  constexpr size_t kShortKey = 32;
  char short_key[kShortKey];
  std::string long_key;
  char* key = short_key;
  if (extension.size() + 1 > kShortKey) {
    long_key.resize(extension.size() + 1);
    key = long_key.data();
  }
  key[0] = '.';
  extension.copy(key + 1, extension.size());
  const std::string_view written(key, extension.size() + 1);

  MimeTable& table = Mimes();
  MimeMemo& memo = mime_memo;
  const uint64_t version = table.version.load(std::memory_order_acquire);
  if (memo.version != version) {
    memo = MimeMemo();
    memo.version = version;
  }
  if (const Value* type = memo.Find(written)) return *type;
  const std::string key_text(written);
  const Value type = LookUpMime(table, key, written);
  // Remembered with a text of this thread's own, so that handing it out
  // counts references no other thread touches. An answer taken while a
  // registration moved the version on is dropped at the next lookup.
  if (written.size() <= MimeMemo::kLongestKey) memo.Add(key_text, Value(type.as_string()));
  return type;
}

std::string GetMime(std::string_view path) {
  return GetMimeValue(path).as_string();
}

void AddMimeType(std::string_view extension, std::string_view type) {
  MimeTable& table = Mimes();
  std::unique_lock lock(table.mutex);
  table.types.insert_or_assign(std::string(extension), Value(std::string(type)));
  table.version.fetch_add(1, std::memory_order_release);
}

interfaces::OpenedEntry OpenEntryIfPresent(const std::string& path) {
  if (!UsablePath(path)) return {};
  // An open-file cache looks with a status call first anyway.
  if (interfaces::FileSource* source = interfaces::ThreadFileSource()) return source->Open(path);
  struct stat st;
  // The errors OpenEntry reads as nothing there; any other failure is left
  // to the open to tell.
  if (::stat(path.c_str(), &st) != 0 &&
      (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP)) {
    return {};
  }
  return interfaces::OpenEntry(path);
}

bool FileExists(std::string_view path) {
  std::string p(path);
  struct stat st;
  return UsablePath(p) && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::chrono::system_clock::time_point> LastDateModified(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (!UsablePath(p) || ::stat(p.c_str(), &st) != 0) return std::nullopt;
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

std::string GetCurrentDirectory() {
  char buffer[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n > 0) return std::string(buffer, static_cast<size_t>(n));
  if (::getcwd(buffer, sizeof buffer)) return std::string(buffer);
  return std::string();
}

std::string GetRealPath(std::string_view path) {
  std::string p(path);
  if (!UsablePath(p)) return std::string();
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return std::string();
  std::string result(real);
  std::free(real);
  return result;
}

}  // namespace qim::drivers
