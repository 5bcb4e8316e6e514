// The markup engine over whole documents, every module active. The document
// is rendered as a file of a sandbox folder whose neighbours it may include
// (a document, a whole document, a file including itself, an HTML piece);
// inputs that could step out of the folder with ".." in an include are left
// out.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "Modules/Pergal/Pergal.hpp"

using namespace qim;

namespace {

const fuzzing::Sandbox& Box() {
  static const fuzzing::Sandbox box({
      {"docs/part.md", "# Part\n\nSome *text* with [[include whole.w.md]] inside.\n"},
      {"docs/whole.w.md",
       "```pgl\n# Whole\n- one\n- two\n\n[[include sub/inner.md]]\n```\nafter\n"},
      {"docs/sub/inner.md", "## Inner\n\n[[include inner.md]]\n[[include ../part.md]]\n"},
      {"docs/self.md", "[[include self.md]]\n"},
      {"docs/page.html", "<b>raw</b>"},
      {"docs/empty.md", ""},
      {"docs/dir/", ""},
      {"docs/pipe.md|", ""},
  });
  return box;
}

const pergal::Pergal& Engine() {
  static const std::shared_ptr<pergal::Pergal> engine = pergal::NewPergal();
  return *engine;
}

bool MayLeaveSandbox(std::string_view text) {
  if (text.find("..") == std::string_view::npos) return false;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("include") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::AsText(data, size);
  if (MayLeaveSandbox(text)) return -1;
  const std::string path = Box().Root() + "/docs/doc.md";
  const pergal::Pergal& engine = Engine();
  auto [html, options] = engine.Process(text, pergal::PGL.HTML, path);
  // The protective marks of a rendering never reach its output.
  if (html.find(pergal::PGL.item_mark.from) != std::string::npos &&
      text.find(pergal::PGL.item_mark.from) == std::string_view::npos)
    std::abort();
  engine.Process(text, 0, path);
  return 0;
}
