// Rendering helpers shared by the tests of the markup modules.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal::testing {

inline const Pergal& Engine() {
  static const std::shared_ptr<Pergal> engine = NewPergal();
  return *engine;
}

// text analysed as running text (the inside of a paragraph).
inline std::string Running(std::string_view text, int language = PGL.HTML) {
  PGLContext context;
  return Engine().Analyse(text, language, PGL.SUBITEM, "/site/doc.md", context);
}

// text analysed as the body of a block (every module active).
inline std::string Blocks(std::string_view text, int language = PGL.HTML) {
  PGLContext context;
  return Engine().Analyse(text, language, PGL.RAW, "/site/doc.md", context);
}

// text analysed as the visible text of a link.
inline std::string LinkText(std::string_view text) {
  PGLContext context;
  return Engine().Analyse(text, PGL.HTML, PGL.SUBITEM | PGL.LINKED, "/site/doc.md", context);
}

struct RenderCase {
  std::string input;
  std::string html;
};

inline std::ostream& operator<<(std::ostream& out, const RenderCase& c) {
  return out << "input: " << c.input;
}

}  // namespace qim::pergal::testing
