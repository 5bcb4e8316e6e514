#include "Modules/Pergal/CodeBlocks.hpp"

namespace qim::pergal {

// Stand-ins: the matched text is written as it stands until these modules
// render their own HTML.
std::string ModuleCodeBlock(const Pergal& engine, const PatternMatch& matches, int language,
                            std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

std::string ModuleCodeSampleBlock(const Pergal& engine, const PatternMatch& matches, int language,
                                  std::string_view path, PGLContext& context) {
  return MatchedText(engine, matches, language, path, context);
}

PatternMatch CodeSampleBlockPatternMethod(std::string_view data, const PatternList& patterns) {
  const PatternsModel& P = Patterns();
  PatternMatch open = P.Match(data, *patterns.at(0));
  if (!open.Ok) return open;
  const auto open_start = static_cast<size_t>(open.Span[0]);
  const auto open_end = static_cast<size_t>(open.Span[1]);
  std::string_view after = data.substr(open_end);
  PatternMatch close = P.Match(after, *patterns.at(1));
  if (!close.Ok) return close;
  const size_t close_start = open_end + static_cast<size_t>(close.Span[0]);
  const size_t close_end = open_end + static_cast<size_t>(close.Span[1]);
  PatternMatch match;
  match.String = data.substr(open_start, close_end - open_start);
  match.Groups = {std::string(match.String), open.Group(1),
                  std::string(data.substr(open_end, close_start - open_end))};
  match.Span = {static_cast<int64_t>(open_start), static_cast<int64_t>(close_end)};
  match.Ok = true;
  return match;
}

}  // namespace qim::pergal
