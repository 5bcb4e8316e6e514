/*
 * Runs a fixed set of compiled RE2 patterns over byte strings, either to find one match or to
 * rewrite each match. Both Match and the ReplaceWith loop go through Search, which hands back
 * views into the subject, and GetMatches copies those views into a record that owns its text. The
 * Replace overloads differ only in the small callback they pass to ReplaceWith. Patterns gives out
 * one const model, so callers share compiled patterns and no search state.
 */
#include "Utils/Patterns.hpp"

namespace qim::utils {

// A function-local static is built on the first call, once even with several threads, so the
// options exist before the PatternsModel constructor needs them.
const RE2::Options& PatternOptions() {
  static const RE2::Options options = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    // 64 << 20 is 67108864 bytes, the memory budget RE2 gets for each pattern rather than for the
    // whole set.
    o.set_max_mem(64 << 20);
    return o;
  }();
  return options;
}

namespace {
re2::StringPiece Piece(std::string_view s) {
  return re2::StringPiece(s.data(), s.size());
}
}  // namespace

// Callers read captures by number, so a new capturing group in a pattern shifts the ones after it.
// RE_STRING_VARIABLES must keep the bare name in group 1 for StringVariables. RE_PARENT_PATH is
// greedy: "a/b/c" captures "a/b".
PatternsModel::PatternsModel()
    : RE_PARENT_PATH(R"(^(.+)[\/\\][^\/\\]+$)", PatternOptions()),
      RE_SLASH(R"([\/\\]+)", PatternOptions()),
      RE_KEY(R"((?i)^[a-z0-9_]+$)", PatternOptions()),
      RE_PASCAL_KEY(R"((?i)^[a-z0-9_\-]+$)", PatternOptions()),
      RE_STRING_VARIABLES(R"((?i)\{([a-z0-9_]+)\})", PatternOptions()),
      RE_ROUTE(
          R"((?i)^(?:([^\:]+)\:)?([^ ]+) +(?:([^ \:]+)\:([^ ]+)|([a-z0-9_]+)|([^ ]+))(?: +(?:\*|([^\s]+))(?: ([^\s]+)))?$)",
          PatternOptions()),
      RE_ROUTES_FORMAT(R"((?i)\{([a-z0-9_]+)\}|([\\\/\-\{\[\]\}\\(\)\*\^\|\!\?\+\.\:\$]))",
                       PatternOptions()),
      RE_TRACE_STACK(R"([\n\r](([^\.\(\s]+|\..)+)\([^\n\r]+[\r\n]+\s+([^\:\s]+)\:([0-9]+))",
                     PatternOptions()),
      RE_EXTENSION(R"(\.([^\.\/\\]+)$)", PatternOptions()),
      RE_VIEWS_STRING_VARIABLES(
          R"((?i)\{([a-z0-9_]+)\}|\{{2}((?:[a-z0-9_]+|\{[a-z0-9_]+\})+)\}{2})", PatternOptions()),
      RE_ATTRIBUTE_BAD_SET_CHARACTERS(R"((?i)[^a-z0-9]+)", PatternOptions()),
      RE_SPACES(R"( +)", PatternOptions()) {}

// The views must point into text itself, because the span is found by subtracting text.data() from
// the start of group 0.
PatternMatch PatternsModel::GetMatches(std::string_view text,
                                       const std::vector<std::string_view>* groups) const {
  PatternMatch m;
  if (!groups || groups->empty() || (*groups)[0].data() == nullptr) return m;
  m.String.assign(text);
  m.Groups.reserve(groups->size());
  // A group that took no part is stored as an empty string, which keeps later groups at their own
  // index but looks the same as a group that matched nothing.
  for (const auto& g : *groups) m.Groups.emplace_back(g.data() ? g : std::string_view());
  const std::string_view whole = (*groups)[0];
  m.Span = {static_cast<int64_t>(whole.data() - text.data()), static_cast<int64_t>(whole.size())};
  m.Ok = true;
  return m;
}

namespace {

// Runs one search; groups receives one view per group, null data for a group
// that took no part. Returns false when nothing matched.
bool Search(std::string_view text, const RE2& pattern, std::vector<std::string_view>& groups) {
  // The extra one is for group 0, the whole match. A pattern that failed to compile gives 0 here
  // and so finds nothing.
  const int n = pattern.ok() ? pattern.NumberOfCapturingGroups() + 1 : 0;
  if (n == 0) return false;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(n));
  if (!pattern.Match(Piece(text), 0, text.size(), RE2::UNANCHORED, pieces.data(), n)) return false;
  groups.resize(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i)
    groups[i] = pieces[i].data() ? std::string_view(pieces[i].data(), pieces[i].size())
                                 : std::string_view();
  return true;
}

}  // namespace

PatternMatch PatternsModel::Match(std::string_view text, const RE2& pattern) const {
  std::vector<std::string_view> groups;
  if (!Search(text, pattern, groups)) return {};
  return GetMatches(text, &groups);
}

// Inserted text goes to out and is not searched again, since rest only moves forward through the
// subject. Replacing {x} by "?" in "a {x} b" finds start 2 and length 3, appends "a " and "?", and
// goes on with " b".
template <class Emit>
std::string PatternsModel::ReplaceWith(std::string_view text, const RE2& pattern,
                                       Emit&& emit) const {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  std::vector<std::string_view> groups;
  while (Search(rest, pattern, groups)) {
    const size_t start = static_cast<size_t>(groups[0].data() - rest.data());
    const size_t length = groups[0].size();
    out.append(rest.substr(0, start));
    emit(out, rest, groups);
    size_t next = start + length;
    if (length == 0) {
      // An empty match would make no progress: keep one byte and go on.
      if (next >= rest.size()) {
        // The text before the match is already in out, so rest is emptied to keep the final append
        // from writing it twice.
        rest = rest.substr(rest.size());
        break;
      }
      out.push_back(rest[next]);
      ++next;
    }
    rest.remove_prefix(next);
  }
  out.append(rest);
  return out;
}

std::string PatternsModel::Replace(std::string_view text, const RE2& pattern,
                                   std::string_view to) const {
  return ReplaceWith(text, pattern,
                     [&](std::string& out, std::string_view, const auto&) { out.append(to); });
}

// The callback sees the remaining text as its subject, so String and Span are relative to that
// piece and not to the original text.
std::string PatternsModel::Replace(std::string_view text, const RE2& pattern,
                                   const PatternReplacer& to) const {
  return ReplaceWith(text, pattern,
                     [&](std::string& out, std::string_view rest, const auto& groups) {
                       // Calling an empty std::function would throw, so an empty callback drops
                       // the match instead.
                       if (to) out.append(to(GetMatches(rest, &groups)));
                     });
}

// A separate overload is needed because nullptr converts to both string_view and std::function,
// which would make the call ambiguous.
std::string PatternsModel::Replace(std::string_view text, const RE2& pattern,
                                   std::nullptr_t) const {
  return ReplaceWith(text, pattern, [](std::string&, std::string_view, const auto&) {});
}

const PatternsModel& Patterns() {
  static const PatternsModel patterns;
  return patterns;
}

}  // namespace qim::utils
