#include "Modules/Pergal/Includes.hpp"

namespace qim::pergal {

// Stand-ins: the matched text is written as it stands until these modules
// render their own HTML.
std::string ModuleInclude(const Pergal& engine, const PatternMatch& matches, int language,
                          std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleMedia(const Pergal& engine, const PatternMatch& matches, int language,
                        std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

}  // namespace qim::pergal
