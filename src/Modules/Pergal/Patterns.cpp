/*
 * Runs RE2 searches for the markup engine and turns their results into PatternMatch records whose
 * groups are views into the searched text. Match and MatchFound let RE2 fill a Pieces buffer and
 * pass it to Record, which works out the byte span from the pointers. Find stops at the span, so a
 * caller can look for a match first and ask MatchFound for the groups later. Both Replace forms
 * share ReplaceLoop, which repeats Match over the text that is left. A record must not outlive the
 * text it was made from.
 */
#include "Modules/Pergal/Patterns.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "Utils/Patterns.hpp"

namespace qim::pergal {

namespace {

RE2::Options EngineOptions() {
  RE2::Options options = utils::PatternOptions();
  // Checked prints its own message, so RE2's logging would report the same error twice.
  options.set_log_errors(false);
  return options;
}

// Compiles in place (RE2 cannot be moved) and stops the program on a bad text.
std::string Checked(std::string text) {
  // The probe is dropped on return and the caller compiles the text again, so both must use the
  // same options for this test to hold.
  RE2 probe(text, EngineOptions());
  if (!probe.ok()) {
    std::fprintf(stderr, "invalid markup pattern %s: %s\n", text.c_str(), probe.error().c_str());
    std::abort();
  }
  return text;
}

// The mark is three quotes of one kind, each with an optional space after it, so both """pgl and "
// " "pgl open a block. The leading (?mi) also covers what follows the last "|", which is why the
// appended pattern needs no flags of its own here.
std::string BlockMarkText() {
  return std::string(R"RE((?mi)^[ \t]*((" ?){3}|(\' ?){3}|(` ?){3})[ \t]*(pgl|pergal)|)RE") +
         std::string(RE_BLOCK_HTML_PATTERN);
}

}  // namespace

std::unique_ptr<const RE2> CompilePattern(std::string_view text) {
  return std::make_unique<const RE2>(Checked(std::string(text)), EngineOptions());
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; };
  size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  // This return also protects the loop below, which has no bounds check and relies on a non-blank
  // byte to stop it.
  if (start == text.size()) return text.substr(0, 0);
  size_t end = text.size();
  while (blank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// A run at either end gives a "-" as well: "Hi, you!" becomes "Hi-you-".
std::string ReplaceNonIdRuns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Setting bit 0x20 folds capitals onto small letters ('A' 0x41 becomes 0x61). Bytes from 0x80
    // up keep their high bit and never pass, so a multi-byte UTF-8 character joins the run around
    // it.
    if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  return out;
}

std::string PatternMatch::GetByGroup(std::initializer_list<int> is,
                                     std::string_view _default) const {
  for (int i : is) {
    // Numbers outside the record are passed over like empty groups, so a record made with fewer
    // groups can be asked with the same list. The text returned is a copy and does not depend on
    // the searched text.
    if (i >= 0 && static_cast<size_t>(i) < Groups.size() && !Groups[i].empty()) {
      return std::string(Groups[i]);
    }
  }
  return std::string(_default);
}

std::string_view PatternMatch::Group(size_t i) const {
  return i < Groups.size() ? Groups[i] : std::string_view();
}

// Tests the text, then builds the member in place from it.
#define QIM_PATTERN(name, text) name(Checked(text), EngineOptions())

// Members are built in the order the class declares them, and the first text that does not compile
// ends the program. In RE_NEW_LINE the "\r\n" branch stands before "\r", so a two-byte break is
// one match, not two.
PatternsModel::PatternsModel()
    : QIM_PATTERN(RE_BLOCK_HTML, "(?mi)" + std::string(RE_BLOCK_HTML_PATTERN)),
      QIM_PATTERN(RE_BLOCK_MARK, BlockMarkText()),
      QIM_PATTERN(RE_NEW_LINES, R"RE([\r\n]+)RE"),
      QIM_PATTERN(RE_NEW_LINE, R"RE(\n|\r\n|\r)RE"),
      QIM_PATTERN(RE_STARTED_WHITE_SPACES, R"RE(^[ \t]*)RE"),
      QIM_PATTERN(RE_LINES, R"RE((?m)^[^\r\n]+)RE"),
      QIM_PATTERN(RE_LIST_LINE, R"RE((?mi)^([ \t]*)(([\-\*#\+]+)|([0-9]+|[a-z]+)\.)?(.*)$)RE"),
      QIM_PATTERN(
          RE_TABLE_LINE,
          R"RE((?m)^\|([^\r\n"\']+|"([^"\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*"|\'([^\'\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*\')*[\r\n]*)RE"),
      QIM_PATTERN(
          RE_TABLE_ITEM,
          R"RE((\|+)(([^\|\'\"]+|"([^"\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*"|\'([^\'\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*\')*))RE"),
      QIM_PATTERN(
          RE_OPTIONS,
          R"RE((?im)^`{3}[ \t]*p(?:gl|ergal)-options[ \t]*(?:\n|\r\n|\r)((?:[^\r\n`]+|[\r\n]+|`{1,2}[^`])*)`{3})RE"),
      QIM_PATTERN(RE_OPTION, R"RE((?m)^([^=\r\n]+)=([^\r\n]*)$)RE"),
      QIM_PATTERN(RE_EXTENSION, R"RE((?:([^\.\/\\\\]+)\.)?([^\.\/\\\\]+)$)RE"),
      QIM_PATTERN(RE_CHARACTERS_NO_ID, R"RE((?i)[^a-z0-9]+)RE"),
      QIM_PATTERN(RE_PHONE_NUMBER, R"RE(^\+?[0-9 ]{5,22}$)RE"),
      QIM_PATTERN(RE_EMAIL_ADDRESS, R"RE(^[a-z\.0-9_\-]+@[a-z\.0-9_\-]+\.[a-z0-9]+$)RE"),
      QIM_PATTERN(RE_CLASS_ATTRIBUTE, R"RE((?i)([^a-z0-9_\-]|^)(class=")([^"]+)("))RE"),
      QIM_PATTERN(RE_WHITE_SPACES, R"RE([ \t]+)RE"),
      QIM_PATTERN(RE_LINE_MARKS, R"RE((?i)[\*#~\-_]+|\[[ \-x]\]|\([ \-x]\))RE"),
      QIM_PATTERN(RE_INTEGER, R"RE(^[0-9]+$)RE"),
      QIM_PATTERN(
          RE_CODE_DOC,
          R"RE(^(\[([^\]]+)\][ \t]+)?([\!\?=\&\*]{0,3})(([^\(\[\]\?\!]+)([\:\.]))([^\(\.\:\[\]\=]+)(\(((.+|[\r\n]+)*)\)|[ \t]*=[ \t]*((.+|[\r\n]+)*))?)RE"),
      QIM_PATTERN(RE_CODE_DOC_ARGUMENTS, R"RE(([\!\?\&\*]{0,2})([^=]+)[ \t]+([^=]+)(=(.+))?)RE"),
      QIM_PATTERN(RE_CODE_DOC_SUBARGUMENTS, R"RE(<([^<>]+)>|("[^"]*"|\'[^\']*\'))RE"),
      QIM_PATTERN(RE_START_WITH_WHITE_SPACES, R"RE((?m)^[ \t])RE"),
      QIM_PATTERN(RE_DOMAIN, R"RE(^[^\:]+\:\/{2}[^\/]+)RE"),
      QIM_PATTERN(RE_PROTOCOL, R"RE((?i)^([a-z0-9_\-]+)\:)RE"),
      QIM_PATTERN(RE_TRACE_STACK,
                  R"RE([\n\r](([^\.\(\s]+|\..)+)\([^\n\r]+[\r\n]+\s+([^\:\s]+)\:([0-9]+))RE") {}

#undef QIM_PATTERN

namespace {

// The pieces RE2 fills for one match: on the stack for the usual few groups.
class Pieces {
 public:
  // The heap is used only above kHeld pieces. data() repeats the same test, so the two must change
  // together.
  explicit Pieces(size_t n) : n_(n) {
    if (n > kHeld) heap_.resize(n);
  }
  re2::StringPiece* data() { return n_ > kHeld ? heap_.data() : held_; }
  int size() const { return static_cast<int>(n_); }

 private:
  // Sixteen places hold group 0 and up to fifteen capturing groups.
  static constexpr size_t kHeld = 16;
  re2::StringPiece held_[kHeld];
  std::vector<re2::StringPiece> heap_;
  size_t n_;
};

// The record of a match over text whose groups are the n views at groups
// (views into text; a null data pointer took no part).
template <class View>
PatternMatch Record(std::string_view text, const View* groups, size_t n) {
  PatternMatch match;
  // No groups at all means no match: the record keeps Ok false and an empty Span.
  if (groups == nullptr || n == 0) return match;
  match.String = text;
  match.Groups.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // From here on a group that took no part and one that matched an empty text compare equal.
    match.Groups.emplace_back(groups[i].data() == nullptr
                                  ? std::string_view()
                                  : std::string_view(groups[i].data(), groups[i].size()));
  }
  // The true position of the match: its view points into text.
  const std::string_view whole(groups[0].data(), groups[0].size());
  int64_t start = 0;
  // The pointer gives the real position, where a search for the same bytes could stop too early:
  // when the last "a" of "ab a" is matched, the pointer says 3 but find would say 0.
  if (whole.data() != nullptr && whole.data() >= text.data() &&
      whole.data() <= text.data() + text.size()) {
    start = whole.data() - text.data();
  } else {
    // Reached when group 0 is null or does not point into text; the first equal bytes are taken,
    // or position 0 when there are none.
    size_t found = text.find(whole);
    start = found == std::string_view::npos ? 0 : static_cast<int64_t>(found);
  }
  match.Span = {start, start + static_cast<int64_t>(whole.size())};
  match.Ok = true;
  return match;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const MatchGroups& groups) {
  out << "{";
  for (size_t i = 0; i < groups.size(); ++i) out << (i ? ", \"" : "\"") << groups[i] << "\"";
  return out << "}";
}

std::ostream& operator<<(std::ostream& out, const MatchSpan& span) {
  // A record without a match prints {}, which sets it apart from an empty match at the start, {0,
  // 0}.
  if (span.empty()) return out << "{}";
  return out << "{" << span[0] << ", " << span[1] << "}";
}

PatternMatch PatternsModel::Match(std::string_view text, const RE2& pattern) const {
  // RE2 does not count group 0 among the capturing groups, hence the extra one.
  return Match(text, pattern, pattern.NumberOfCapturingGroups() + 1);
}

PatternMatch PatternsModel::Match(std::string_view text, const RE2& pattern, int count) const {
  // A count of 0 or less gives group 0 alone, unlike in MatchFound, where it means all groups. A
  // count that is too high is cut to what the pattern has.
  const int n = std::clamp(count, 1, pattern.NumberOfCapturingGroups() + 1);
  Pieces pieces(static_cast<size_t>(n));
  if (!pattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                     pieces.data(), n)) {
    return PatternMatch();
  }
  return Record(text, pieces.data(), static_cast<size_t>(n));
}

bool PatternsModel::Find(std::string_view text, const RE2& pattern, int64_t& start,
                         int64_t& end) const {
  re2::StringPiece whole;
  if (!pattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                     &whole, 1)) {
    return false;
  }
  // The piece points into text, so the difference is a byte offset; a null piece, possible for an
  // empty text, counts as position 0.
  start = whole.data() == nullptr ? 0 : whole.data() - text.data();
  end = start + static_cast<int64_t>(whole.size());
  return true;
}

PatternMatch PatternsModel::MatchFound(std::string_view text, const RE2& pattern, int64_t start,
                                       int64_t end) const {
  return MatchFound(text, pattern, start, end, 0);
}

PatternMatch PatternsModel::MatchFound(std::string_view text, const RE2& pattern, int64_t start,
                                       int64_t end, int count) const {
  const int all = pattern.NumberOfCapturingGroups() + 1;
  const int n = count <= 0 ? all : std::min(count, all);
  // The pattern is not consulted on this path, so the span must come from a Find with the same
  // text and pattern.
  if (n == 1 && start >= 0 && end >= start && static_cast<size_t>(end) <= text.size()) {
    const std::string_view whole =
        text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    return Record(text, &whole, 1);
  }
  Pieces pieces(static_cast<size_t>(n));
  // RE2 itself finds the span first, then the groups with the span anchored
  // at both ends: asking for that second step gives the same groups.
  if (start < 0 || end < start || static_cast<size_t>(end) > text.size() ||
      !pattern.Match(re2::StringPiece(text.data(), text.size()), static_cast<size_t>(start),
                     static_cast<size_t>(end), RE2::ANCHOR_BOTH, pieces.data(), n)) {
    // A span that is out of range, or that the pattern does not fill exactly, leads to a full
    // search. That returns the leftmost match with all its groups, whatever count was, and it may
    // lie outside the given span.
    return Match(text, pattern);
  }
  return Record(text, pieces.data(), static_cast<size_t>(n));
}

PatternMatch PatternsModel::GetMatches(std::string_view text,
                                       const std::vector<std::string_view>* groups) const {
  if (groups == nullptr) return PatternMatch();
  // An empty vector gives the same result as a null pointer, since Record treats zero groups as no
  // match.
  return Record(text, groups->data(), groups->size());
}

namespace {

// emit appends the replacement for one match to the output. With RE_WHITE_SPACES and "-", "a  b c"
// first matches at {1, 3} and gives "a-", then "b c" matches at {1, 2} and gives "b-", and the
// remaining "c" is added after the loop: "a-b-c".
template <class Emit>
std::string ReplaceLoop(const PatternsModel& model, std::string_view text, const RE2& pattern,
                        Emit&& emit) {
  std::string output;
  output.reserve(text.size());
  std::string_view rest = text;
  for (;;) {
    // Positions, and the String a callback sees, refer to rest and not to the whole text.
    PatternMatch match = model.Match(rest, pattern);
    if (!match.Ok) break;
    const auto start = static_cast<size_t>(match.Span[0]);
    const auto end = static_cast<size_t>(match.Span[1]);
    output.append(rest.substr(0, start));
    // emit is not called for an empty match, so such a match is never replaced.
    if (end == start) {
      // An empty match would never move on: keep the byte after it as text.
      if (start >= rest.size()) {
        // The bytes before the match are already in the output, so rest is emptied to keep the
        // append after the loop from adding them again.
        rest = rest.substr(rest.size());
        break;
      }
      output.push_back(rest[start]);
      rest = rest.substr(start + 1);
      continue;
    }
    emit(output, match);
    rest = rest.substr(end);
  }
  output.append(rest);
  return output;
}

}  // namespace

std::string PatternsModel::Replace(std::string_view text, const RE2& pattern,
                                   std::string_view to) const {
  return ReplaceLoop(*this, text, pattern,
                     [&](std::string& output, PatternMatch&) { output.append(to); });
}

std::string PatternsModel::Replace(std::string_view text, const RE2& pattern,
                                   const PatternCallback& to) const {
  return ReplaceLoop(*this, text, pattern,
                     [&](std::string& output, PatternMatch& match) { output.append(to(match)); });
}

const PatternsModel& Patterns() {
  // A function-local static is initialised once, even when several threads make the first call
  // together, and the reference stays valid until the program ends.
  static const PatternsModel patterns;
  return patterns;
}

}  // namespace qim::pergal
