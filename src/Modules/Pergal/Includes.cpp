#include "Modules/Pergal/Includes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace qim::pergal {

namespace fs = std::filesystem;

namespace {

// Lexical clean-up of a slash-separated path: repeated slashes and "."
// elements go, "name/.." pairs cancel, ".." right after the root is dropped;
// no trailing slash but for the root; "." for nothing.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The system calls stop at a NUL byte, so a path holding one would name
// another file: such a path names nothing.
bool NamesNothing(std::string_view path) {
  return path.empty() || path.find('\0') != std::string_view::npos;
}

// The name under which a file stands in the include stack: symbolic links
// and "." or ".." resolved, so two spellings of one file compare equal.
std::string FileKey(std::string_view path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(path), error), error);
  if (error) return CleanPath(path);
  return resolved.string();
}

// Removes the entries a ModuleInclude call pushed, however it leaves.
class IncludeFrame {
 public:
  IncludeFrame(std::vector<std::string>& stack, size_t size) : stack_(stack), size_(size) {}
  ~IncludeFrame() { stack_.resize(size_); }
  IncludeFrame(const IncludeFrame&) = delete;
  IncludeFrame& operator=(const IncludeFrame&) = delete;

 private:
  std::vector<std::string>& stack_;
  size_t size_;
};

// GetDirectory of path, given the state of path.
std::string DirectoryOf(std::string_view path, const utils::FileState& state) {
  if (state.IsDirectory()) return std::string(path);
  size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

// The state of path, told to the rendering's observer when it has one.
utils::FileState Probe(std::string_view path, PGLContext& context) {
  utils::FileState state = utils::FileState::Of(path);
  if (context.consulted) context.consulted(path, state, nullptr);
  return state;
}

}  // namespace

std::string GetDirectory(std::string_view path) {
  return DirectoryOf(path, utils::FileState::Of(path));
}

std::string LoadFile(std::string_view path) {
  utils::FileState ignored;
  return LoadFile(path, ignored);
}

std::string LoadFile(std::string_view path, utils::FileState& state) {
  if (NamesNothing(path)) {
    state = utils::FileState::Failed(ENOENT);
    return {};
  }
  // Only regular files: a directory reads as nothing, and a pipe or device
  // could block or never end (hence the open that does not wait).
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    state = utils::FileState::Failed(errno);
    return {};
  }
  state = utils::FileState::OfDescriptor(fd);
  std::string content;
  if (state.IsRegular() && !utils::ReadDescriptor(fd, state.size, content)) {
    state = utils::FileState::Failed(EIO);
  }
  ::close(fd);
  return content;
}

void ModuleInclude(std::string& out, const Pergal& engine, const PatternMatch& matches,
                   int language, std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return;
  std::string_view relative = matches.Group(1);
  const std::string new_path =
      DirectoryOf(path, Probe(path, context)) + "/" + std::string(relative);
  const bool exists = Probe(new_path, context).Exists();

  // The link comes first; the included text, if any, is rendered after it.
  out.reserve(out.size() + 4 * relative.size() + 160);
  out += "<section data-path=\"";
  out += relative;
  out += "\" data-include=\"";
  out += exists ? "true" : "false";
  out += "\"><div class=\"link\"><a href=\"";
  out += relative;
  out += "\" target=\"_self\" title=\"";
  out += relative;
  out += "\">";
  out += relative;
  out += "</a></div>";

  const PatternsModel& P = Patterns();
  PatternMatch extension = P.Match(new_path, P.RE_EXTENSION);
  // A path ending in ".", "/" or "\" names no file kind: link only.
  if (extension.Ok && exists) {
    std::vector<std::string>& stack = context.include_stack;
    IncludeFrame frame(stack, stack.size());
    // The first entry is the page itself, so that a page including itself is
    // stopped like any other cycle; the includes follow it.
    if (stack.empty()) stack.push_back(FileKey(path));
    const std::string key = FileKey(new_path);
    bool stopped = stack.size() > kMaxIncludeDepth;
    for (const auto& entry : stack) stopped = stopped || entry == key;

    if (!stopped) {
      utils::FileState loaded;
      const std::string content = LoadFile(new_path, loaded);
      if (context.consulted) context.consulted(new_path, loaded, &content);
      if (!content.empty()) {
        stack.push_back(key);
        const std::string directory = DirectoryOf(new_path, loaded);
        const std::string pair =
            std::string(extension.Group(1)) + "." + std::string(extension.Group(2));
        if (pair == "w.md") {
          engine.ProcessInto(out, content, language, directory, context);
        } else if (extension.Group(2) == "md") {
          engine.AnalyseInto(out, content, language, PGL.RAW, directory, context);
        } else {
          out += content;
        }
      }
    }
  }

  out += "</section>";
}

}  // namespace qim::pergal
