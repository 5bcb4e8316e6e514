// The markup engine's pattern layer: the engine's own match record and
// pattern set, twins of the ones in Utils/Patterns.hpp with two differences:
// a match's Span holds the start and the end (exclusive) of the whole match,
// and the match record can pick the first filled group (GetByGroup).
//
// Every position is the true byte position of the leftmost match in the
// searched text. Patterns are compiled once, with the byte semantics of
// utils::PatternOptions(), so any byte that is not a line break is text.
//
//   const auto& P = qim::pergal::Patterns();
//   PatternMatch m = P.Match("Hi {name}!", some_pattern);
//   // m.Span == {3, 9}; m.Groups[0] == "{name}"
//   std::string out = P.Replace(text, P.RE_LINES, [](PatternMatch& line) { ... });
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qim::pergal {

// The groups of a match: views, the first few held in place (most patterns
// have no more groups than that, and a match is made for every mark of a
// document), the others on the heap. Used like a vector of views.
class MatchGroups {
 public:
  using value_type = std::string_view;
  using iterator = std::string_view*;
  using const_iterator = const std::string_view*;

  MatchGroups() = default;
  MatchGroups(std::initializer_list<std::string_view> views) {
    Assign(views.begin(), views.size());
  }
  MatchGroups(const MatchGroups& other) { Assign(other.data(), other.size_); }
  MatchGroups(MatchGroups&& other) noexcept { Take(other); }
  MatchGroups& operator=(const MatchGroups& other) {
    if (this != &other) Assign(other.data(), other.size_);
    return *this;
  }
  MatchGroups& operator=(MatchGroups&& other) noexcept {
    if (this != &other) Take(other);
    return *this;
  }
  MatchGroups& operator=(std::initializer_list<std::string_view> views) {
    Assign(views.begin(), views.size());
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view* data() { return heap_ ? heap_.get() : held_; }
  const std::string_view* data() const { return heap_ ? heap_.get() : held_; }
  std::string_view& operator[](size_t i) { return data()[i]; }
  const std::string_view& operator[](size_t i) const { return data()[i]; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }

  void clear() { size_ = 0; }
  void reserve(size_t n) { Grow(n); }
  // New groups are empty views.
  void resize(size_t n) {
    Grow(n);
    for (size_t i = size_; i < n; ++i) data()[i] = std::string_view();
    size_ = n;
  }
  void push_back(std::string_view view) {
    Grow(size_ + 1);
    data()[size_++] = view;
  }
  template <class... Args>
  std::string_view& emplace_back(Args&&... args) {
    Grow(size_ + 1);
    std::string_view* at = data() + size_++;
    *at = std::string_view(std::forward<Args>(args)...);
    return *at;
  }

  friend bool operator==(const MatchGroups& a, const MatchGroups& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const MatchGroups& a, const std::vector<std::string_view>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr size_t kHeld = 4;

  void Assign(const std::string_view* views, size_t n) {
    size_ = 0;
    Grow(n);
    std::copy(views, views + n, data());
    size_ = n;
  }
  void Grow(size_t n) {
    if (n <= capacity_) return;
    const size_t capacity = std::max(n, 2 * capacity_);
    auto heap = std::make_unique<std::string_view[]>(capacity);
    std::copy(begin(), end(), heap.get());
    heap_ = std::move(heap);
    capacity_ = capacity;
  }
  void Take(MatchGroups& other) {
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      capacity_ = other.capacity_;
    } else {
      heap_.reset();
      capacity_ = kHeld;
      std::copy(other.held_, other.held_ + other.size_, held_);
    }
    size_ = other.size_;
    other.capacity_ = kHeld;
    other.size_ = 0;
  }

  std::string_view held_[kHeld];
  std::unique_ptr<std::string_view[]> heap_;
  size_t capacity_ = kHeld;
  size_t size_ = 0;
};

// Start and end (exclusive) of a whole match, or nothing (size 0) when
// there is no match. Used like a vector of those two positions.
class MatchSpan {
 public:
  MatchSpan() = default;
  MatchSpan(int64_t start, int64_t end) : at_{start, end}, size_(2) {}
  MatchSpan& operator=(std::initializer_list<int64_t> positions) {
    size_ = 0;
    for (int64_t at : positions) {
      if (size_ < 2) at_[size_++] = at;
    }
    return *this;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int64_t& operator[](size_t i) { return at_[i]; }
  int64_t operator[](size_t i) const { return at_[i]; }
  const int64_t* begin() const { return at_; }
  const int64_t* end() const { return at_ + size_; }

  friend bool operator==(const MatchSpan& a, const MatchSpan& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const MatchSpan& a, const std::vector<int64_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  int64_t at_[2] = {0, 0};
  size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& out, const MatchGroups& groups);
std::ostream& operator<<(std::ostream& out, const MatchSpan& span);

// One search result. When nothing matched, Ok is false and every field is
// empty.
struct PatternMatch {
  // The subject that was searched. A view: valid only while the searched text
  // lives (module methods are called while it does).
  std::string_view String;
  // Group 0, then every capturing group; a group that took no part is empty.
  // Views into the searched text (or into text the pattern method's caller
  // keeps alive), like String.
  MatchGroups Groups;
  // Start and end (exclusive) of the whole match in String, in bytes.
  MatchSpan Span;
  bool Ok = false;

  // The first of the groups numbered in is that exists and is non-empty, else
  // _default.
  std::string GetByGroup(std::initializer_list<int> is, std::string_view _default = "") const;
  // Group i, or the empty text when the match has no such group.
  std::string_view Group(size_t i) const;
  int64_t Start() const { return Span.empty() ? 0 : Span[0]; }
  int64_t End() const { return Span.size() < 2 ? 0 : Span[1]; }
};

// A replacement callback for PatternsModel::Replace.
using PatternCallback = std::function<std::string(PatternMatch&)>;

// Spaces, carriage returns, tabs and line feeds removed at both ends.
std::string_view Trim(std::string_view text);

// text with every run of bytes other than ASCII letters and digits replaced
// by one "-": Replace(text, RE_CHARACTERS_NO_ID, "-") in one pass.
std::string ReplaceNonIdRuns(std::string_view text);

// Where the first line break ("\n" or "\r") of text at or after from lies,
// or std::string_view::npos: text.find_first_of("\r\n", from) without a
// search of the two breaks for every byte.
inline size_t FindLineBreak(std::string_view text, size_t from = 0) {
  for (size_t at = from; at < text.size(); ++at) {
    if (text[at] == '\n' || text[at] == '\r') return at;
  }
  return std::string_view::npos;
}

class PatternsModel {
 public:
  PatternsModel();

  // The leftmost match of pattern in text, with all its groups.
  PatternMatch Match(std::string_view text, const RE2& pattern) const;
  // The same with only the first count groups (group 0 alone when 1). Finding
  // group 0 alone needs no submatch pass, which costs much more on long
  // matches.
  PatternMatch Match(std::string_view text, const RE2& pattern, int count) const;
  // Where the leftmost match of pattern in text lies, without its groups:
  // false when there is none.
  bool Find(std::string_view text, const RE2& pattern, int64_t& start, int64_t& end) const;
  // The record Match(text, pattern) gives, for a match that Find reported at
  // [start, end): the groups are worked out over that span alone, in the
  // context of the whole text, as the full search itself does.
  PatternMatch MatchFound(std::string_view text, const RE2& pattern, int64_t start,
                          int64_t end) const;
  // The same with only the first count groups (all of them when count is 0).
  // Group 0 alone is the span itself: no search is run for it.
  PatternMatch MatchFound(std::string_view text, const RE2& pattern, int64_t start, int64_t end,
                          int count) const;
  // Builds the record for a search over text. groups holds one view per group
  // (views into text; a null data pointer took no part); a null groups pointer
  // means nothing matched.
  PatternMatch GetMatches(std::string_view text, const std::vector<std::string_view>* groups) const;
  // Every match rewritten, each search restarting on what follows the previous
  // match (so ^ matches at the start of each remaining piece). A text is put in
  // place as it is ("$1" is not expanded). An empty match is copied through and
  // the search moves on by one byte, so the loop always ends.
  std::string Replace(std::string_view text, const RE2& pattern, std::string_view to) const;
  std::string Replace(std::string_view text, const RE2& pattern, const PatternCallback& to) const;
  // Convenience for callers that hold plain lambdas.
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, PatternCallback> &&
           std::is_invocable_r_v<std::string, F&, PatternMatch&>) std::string
      Replace(std::string_view text, const RE2& pattern, F&& to)
  const { return Replace(text, pattern, PatternCallback(std::forward<F>(to))); }

  const RE2 RE_BLOCK_HTML;
  const RE2 RE_BLOCK_MARK;
  const RE2 RE_NEW_LINES;
  const RE2 RE_NEW_LINE;
  const RE2 RE_STARTED_WHITE_SPACES;
  const RE2 RE_LINES;
  const RE2 RE_LIST_LINE;
  const RE2 RE_TABLE_LINE;
  const RE2 RE_TABLE_ITEM;
  const RE2 RE_OPTIONS;
  const RE2 RE_OPTION;
  const RE2 RE_EXTENSION;
  const RE2 RE_CHARACTERS_NO_ID;
  const RE2 RE_PHONE_NUMBER;
  const RE2 RE_EMAIL_ADDRESS;
  const RE2 RE_CLASS_ATTRIBUTE;
  const RE2 RE_WHITE_SPACES;
  const RE2 RE_LINE_MARKS;
  const RE2 RE_INTEGER;
  const RE2 RE_CODE_DOC;
  const RE2 RE_CODE_DOC_ARGUMENTS;
  const RE2 RE_CODE_DOC_SUBARGUMENTS;
  const RE2 RE_START_WITH_WHITE_SPACES;
  const RE2 RE_DOMAIN;
  const RE2 RE_PROTOCOL;
  const RE2 RE_TRACE_STACK;
};

// The text of the block-comment form of a block's opening mark.
inline constexpr std::string_view RE_BLOCK_HTML_PATTERN =
    R"RE(^[ \t]*<\!\-{2}[ \t]*\[{2}[ \t]*(pgl|markdown)[ \t]*\]{2}[ \t]*\-{2}>)RE";

// The bytes that every match of RE_OPTIONS, RE_BLOCK_MARK and the closing
// patterns of blocks ("(?m)^\s*" and the fence) begins with, at a line start.
inline constexpr std::string_view kOptionsFirsts = "`";
inline constexpr std::string_view kBlockMarkFirsts = " \t\"'`<";
inline constexpr std::string_view kClosingFirsts = " \t\n\v\f\r\"'`<";

// The engine's pattern set, compiled on first use. A pattern that does not
// compile aborts the program: the texts are fixed, so that is a build fault.
const PatternsModel& Patterns();

// Compiles one pattern with the engine's options; aborts on an invalid text.
std::unique_ptr<const RE2> CompilePattern(std::string_view text);

}  // namespace qim::pergal
