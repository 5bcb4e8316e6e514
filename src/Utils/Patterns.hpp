// The pattern helper: one thin layer over RE2 that every part uses to search
// and rewrite text.
//
// Patterns are compiled once, in Latin-1 mode, so every byte that is not a line
// break is text whatever the encoding of the subject; positions count bytes.
//
//   const auto& P = qim::utils::Patterns();
//   PatternMatch m = P.Match("Hi {name}!", P.RE_STRING_VARIABLES);
//   // m.Groups == {"{name}", "name"}, m.Span == {3, 6}, m.Ok
//   std::string out = P.Replace("a {x} b", P.RE_STRING_VARIABLES, "?");
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qim::utils {

// One search result. When nothing matched, every field is empty and Ok false.
struct PatternMatch {
  std::string String;               // the subject that was searched
  std::vector<std::string> Groups;  // group 0, then every capturing group
  std::vector<int64_t> Span;        // start and length, in bytes
  bool Ok = false;
};

// The options every pattern is compiled with: Latin-1 (byte semantics),
// leftmost-first, errors not logged. An invalid pattern never matches.
const RE2::Options& PatternOptions();

// A replacement for PatternsModel::Replace: a fixed text, a callback, or
// nothing at all (every match is dropped).
using PatternReplacer = std::function<std::string(const PatternMatch&)>;

class PatternsModel {
 public:
  PatternsModel();

  // The leftmost match of pattern in text, with all its groups.
  PatternMatch Match(std::string_view text, const RE2& pattern) const;
  // Builds the record for a search over text. groups holds one view per
  // group; a view with a null data pointer took no part. A null groups pointer
  // means nothing matched.
  PatternMatch GetMatches(std::string_view text, const std::vector<std::string_view>* groups) const;
  // Every match rewritten, each search restarting on the remaining text (so ^
  // matches at the start of each remaining piece). The pattern must never
  // match the empty text; an empty match is copied through and the search
  // moves on by one byte.
  std::string Replace(std::string_view text, const RE2& pattern, std::string_view to) const;
  std::string Replace(std::string_view text, const RE2& pattern, const PatternReplacer& to) const;
  std::string Replace(std::string_view text, const RE2& pattern, std::nullptr_t) const;

  const RE2 RE_PARENT_PATH;
  const RE2 RE_SLASH;
  const RE2 RE_KEY;
  const RE2 RE_PASCAL_KEY;
  const RE2 RE_STRING_VARIABLES;
  const RE2 RE_ROUTE;
  const RE2 RE_ROUTES_FORMAT;
  const RE2 RE_TRACE_STACK;
  const RE2 RE_EXTENSION;
  const RE2 RE_VIEWS_STRING_VARIABLES;
  const RE2 RE_ATTRIBUTE_BAD_SET_CHARACTERS;
  const RE2 RE_SPACES;

 private:
  template <class Emit>
  std::string ReplaceWith(std::string_view text, const RE2& pattern, Emit&& emit) const;
};

// The shared pattern set, compiled on first use (main touches it before any
// other part runs).
const PatternsModel& Patterns();

}  // namespace qim::utils
