#include "Modules/Pergal/Inline.hpp"

#include <utility>

namespace qim::pergal {

// Stand-ins: the matched text is written as it stands until these modules
// render their own HTML.
std::string ModuleSpecialCharacters(const Pergal& engine, const PatternMatch& matches, int language,
                                    std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleBold(const Pergal& engine, const PatternMatch& matches, int language,
                       std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleItalic(const Pergal& engine, const PatternMatch& matches, int language,
                         std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleUnderline(const Pergal& engine, const PatternMatch& matches, int language,
                            std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleStrike(const Pergal& engine, const PatternMatch& matches, int language,
                         std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleCodeItem(const Pergal& engine, const PatternMatch& matches, int language,
                           std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleCheckbox(const Pergal& engine, const PatternMatch& matches, int language,
                           std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleRadio(const Pergal& engine, const PatternMatch& matches, int language,
                        std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleTick(const Pergal& engine, const PatternMatch& matches, int language,
                       std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleColorSample(const Pergal& engine, const PatternMatch& matches, int language,
                              std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleExclude(const Pergal& engine, const PatternMatch& matches, int language,
                          std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

PatternMatch BoldOrItalicModelMethod(std::string_view data, const PatternList& patterns) {
  PatternMatch match = Patterns().Match(data, *patterns.at(0));
  if (!match.Ok) return match;
  if (!match.Groups[1].empty()) {
    match.Groups[0].erase(0, 1);
    match.Span[0] += 1;
  }
  std::string content = std::move(match.Groups[2]);
  match.Groups.resize(2);
  match.Groups[1] = std::move(content);
  return match;
}

}  // namespace qim::pergal
