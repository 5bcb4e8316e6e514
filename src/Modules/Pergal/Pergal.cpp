#include "Modules/Pergal/Pergal.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "Modules/Pergal/CodeBlocks.hpp"
#include "Modules/Pergal/CodeDocs.hpp"
#include "Modules/Pergal/Headings.hpp"
#include "Modules/Pergal/Includes.hpp"
#include "Modules/Pergal/Inline.hpp"
#include "Modules/Pergal/Links.hpp"
#include "Modules/Pergal/Lists.hpp"
#include "Modules/Pergal/PresentationLinks.hpp"
#include "Modules/Pergal/Tables.hpp"

namespace qim::pergal {

PGLConstants::PGLConstants()
    : html_special_characters{{"<", "lt"}, {">", "gt"}, {"&", "amp"}},
      quote_special{
          {"?", "ask"}, {"!", "warning"}, {">", "answer"}, {"Q", "comment"}, {"#", "note"}} {
  item_mark.pattern = CompilePattern(R"RE(\#{3}\@\&{2}_([0-9]+)_\&{2}\@\#{3})RE");
}

const PGLConstants PGL;

// ---- modules ------------------------------------------------------------------

std::string LazyPatternText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  bool after_open = false;  // the last character written opened a group
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool quantifier = false;
    if (c == '\\') {
      out += text.substr(i, 2);
      ++i;
    } else if (c == '[') {
      // A class runs to the first "]" that is neither escaped nor its first
      // member.
      size_t end = i + 1;
      if (end < text.size() && text[end] == '^') ++end;
      if (end < text.size() && text[end] == ']') ++end;
      while (end < text.size() && text[end] != ']') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out += text.substr(i, end - i);
      i = end - 1;
    } else if (c == '{') {
      size_t end = i + 1;
      while (end < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == ',')) {
        ++end;
      }
      quantifier = end > i + 1 && end < text.size() && text[end] == '}';
      if (quantifier) {
        out += text.substr(i, end - i + 1);
        i = end;
      } else {
        out += c;
      }
    } else {
      out += c;
      quantifier = c == '*' || c == '+' || (c == '?' && !after_open);
    }
    after_open = c == '(';
    if (quantifier) {
      out += '?';
      if (i + 1 < text.size() && text[i + 1] == '?') ++i;
    }
  }
  return out;
}

StartMethod LazyStartMethod(std::string_view pattern) {
  std::shared_ptr<const RE2> lazy = CompilePattern(LazyPatternText(pattern));
  return [lazy](std::string_view data, const PatternList&) -> int64_t {
    re2::StringPiece whole;
    if (!lazy->Match(re2::StringPiece(data.data(), data.size()), 0, data.size(), RE2::UNANCHORED,
                     &whole, 1)) {
      return -1;
    }
    return whole.data() - data.data();
  };
}

namespace {

// Whether pattern, anchored at at, matches text: [start, end) when it does.
// "^" sees the byte before at, as in an unanchored search.
bool MatchesAt(std::string_view text, size_t at, const RE2& pattern, int64_t& start, int64_t& end) {
  re2::StringPiece match;
  if (!pattern.Match(re2::StringPiece(text.data(), text.size()), at, text.size(), RE2::ANCHOR_START,
                     &match, 1)) {
    return false;
  }
  start = static_cast<int64_t>(at);
  end = start + static_cast<int64_t>(match.size());
  return true;
}

// Whether the line at at opens with one of firsts and, with seconds given,
// goes on with one of them.
bool LineOpensWith(std::string_view text, size_t at, std::string_view firsts,
                   std::string_view seconds) {
  if (firsts.find(text[at]) == std::string_view::npos) return false;
  return seconds.empty() ||
         (at + 1 < text.size() && seconds.find(text[at + 1]) != std::string_view::npos);
}

}  // namespace

bool FindAtLineStarts(std::string_view text, const RE2& pattern, std::string_view firsts,
                      int64_t& start, int64_t& end, std::string_view seconds) {
  for (size_t at = 0; at < text.size();) {
    if (LineOpensWith(text, at, firsts, seconds) && MatchesAt(text, at, pattern, start, end)) {
      return true;
    }
    const size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) break;
    at = line_end + 1;
  }
  return false;
}

bool FindAtCandidates(std::string_view text, const RE2& pattern, const CandidateMethod& candidates,
                      size_t from, size_t bound, int64_t& start, int64_t& end, size_t& next,
                      int64_t* budget) {
  bound = std::min(bound, text.size());
  size_t at = from < text.size() ? candidates(text, from) : text.size();
  for (; at < bound; at = candidates(text, at + 1)) {
    if (budget != nullptr && *budget < 0) break;
    if (MatchesAt(text, at, pattern, start, end)) {
      next = at;
      return true;
    }
    if (budget != nullptr) *budget -= static_cast<int64_t>(text.size() - at);
  }
  next = std::min(at, text.size());
  return false;
}

bool FindClosingFence(std::string_view text, std::string_view fence, int64_t& start, int64_t& end) {
  // "\s" is [\t\n\f\r ]: the blanks before the fence may span lines.
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  const size_t n = text.size();
  for (size_t at = 0; at < n;) {
    size_t first = at;
    while (first < n && space(text[first])) ++first;
    if (text.substr(first, fence.size()) == fence) {
      start = static_cast<int64_t>(at);
      end = static_cast<int64_t>(first + fence.size());
      return true;
    }
    // Every line start up to first reaches the same byte: the next one to
    // try follows the line first stands on.
    const size_t line_end = text.find('\n', first);
    if (line_end == std::string_view::npos) break;
    at = line_end + 1;
  }
  return false;
}

CandidateMethod ByteCandidates(std::string_view bytes) {
  if (bytes.size() == 1) {
    const char byte = bytes.front();
    return [byte](std::string_view text, size_t from) { return text.find(byte, from); };
  }
  std::array<bool, 256> wanted{};
  for (char c : bytes) wanted[static_cast<unsigned char>(c)] = true;
  return [wanted](std::string_view text, size_t from) {
    for (size_t at = from; at < text.size(); ++at) {
      if (wanted[static_cast<unsigned char>(text[at])]) return at;
    }
    return std::string_view::npos;
  };
}

CandidateMethod SequenceCandidates(std::vector<std::string> sequence) {
  if (sequence.empty()) return ByteCandidates("");
  std::vector<std::array<bool, 256>> sets(sequence.size());
  for (size_t i = 0; i < sequence.size(); ++i) {
    for (char c : sequence[i]) sets[i][static_cast<unsigned char>(c)] = true;
  }
  // A first set of one byte is searched with memchr.
  const int single = sequence.front().size() == 1 ? static_cast<unsigned char>(sequence[0][0]) : -1;
  return [sets, single](std::string_view text, size_t from) {
    const size_t n = text.size();
    // No later start leaves room for the whole sequence either.
    if (n < sets.size()) return std::string_view::npos;
    const size_t last = n - sets.size();
    for (size_t at = from; at <= last; ++at) {
      // The byte at hand is read first: runs of first bytes (hostile texts
      // of one mark) would cost a memchr call each.
      if (!sets[0][static_cast<unsigned char>(text[at])]) {
        if (single < 0) continue;
        const void* found = std::memchr(text.data() + at, single, last + 1 - at);
        if (found == nullptr) return std::string_view::npos;
        at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
      }
      size_t i = 1;
      while (i < sets.size() && sets[i][static_cast<unsigned char>(text[at + i])]) ++i;
      if (i == sets.size()) return at;
    }
    return std::string_view::npos;
  };
}

PGLModule NewPGLModule(ModuleMethod method, int mode, std::string_view pattern) {
  PGLModule module;
  module.mode = mode;
  module.patterns.push_back(CompilePattern(pattern));
  module.pattern_method = [](std::string_view data, const PatternList& patterns) {
    return Patterns().Match(data, *patterns.front());
  };
  module.method = std::move(method);
  module.prefilter = true;
  module.plain_search = true;
  return module;
}

PGLModule NewPGLModule(ModuleMethod method, int mode, PGLModulePattern pattern) {
  PGLModule module;
  module.mode = mode;
  for (const auto& text : pattern.patterns) module.patterns.push_back(CompilePattern(text));
  module.pattern_method = std::move(pattern.method);
  module.method = std::move(method);
  return module;
}

void MatchedText(std::string& out, const Pergal&, const PatternMatch& matches, int language,
                 std::string_view, PGLContext&) {
  if ((language & PGL.HTML) == 0) return;
  out += matches.Group(0);
}

void Pergal::Register(std::string key, PGLModule module) {
  auto [it, inserted] = modules.insert_or_assign(key, std::move(module));
  if (inserted) keys.push_back(std::move(key));
}

void Pergal::Seal() {
  for (auto& [key, module] : modules) {
    module.needs_table.fill(false);
    for (char c : module.needs) module.needs_table[static_cast<unsigned char>(c)] = true;
  }
  // Every needed byte gets a bit of its own, so that one pass over a short
  // text tells which modules' needs it holds.
  need_bit_.fill(0);
  need_bits_ = true;
  size_t bits = 0;
  for (const auto& [key, module] : modules) {
    for (char c : module.needs) {
      uint64_t& bit = need_bit_[static_cast<unsigned char>(c)];
      if (bit != 0) continue;
      if (bits == 64) {
        need_bits_ = false;
        continue;
      }
      bit = uint64_t{1} << bits++;
    }
  }
  for (auto& [key, module] : modules) {
    module.needs_bits = 0;
    for (char c : module.needs) module.needs_bits |= need_bit_[static_cast<unsigned char>(c)];
  }
  line_first_.fill(false);
  for (const auto& [key, module] : modules) {
    for (char c : module.line_starts) line_first_[static_cast<unsigned char>(c)] = true;
  }
  ordered_.clear();
  for (const auto& key : keys) ordered_.push_back(&modules.at(key));
  for (int mode = 0; mode < 4; ++mode) {
    active_[mode].clear();
    mode_needs_[mode] = 0;
    mode_needless_[mode] = false;
    for (const PGLModule* module : ordered_) {
      if (mode == PGL.RAW || (mode | module->mode) == module->mode) {
        active_[mode].push_back(module);
        mode_needs_[mode] |= module->needs_bits;
        if (module->needs.empty()) mode_needless_[mode] = true;
      }
    }
    prefilter_[mode].reset();
    prefilter_items_[mode].clear();
    // The combined automaton of every block-level module costs more per byte
    // than the searches it would save; running text gets one.
    if (mode == PGL.RAW) continue;
    // Module patterns are all compiled with the engine's options.
    std::unique_ptr<RE2::Set> set;
    bool ok = true;
    for (size_t i = 0; i < active_[mode].size() && ok; ++i) {
      const PGLModule* module = active_[mode][i];
      if (!module->prefilter || module->patterns.empty()) continue;
      const RE2& pattern = *module->patterns.front();
      if (!set) set = std::make_unique<RE2::Set>(pattern.options(), RE2::UNANCHORED);
      ok = set->Add(pattern.pattern(), nullptr) >= 0;
      prefilter_items_[mode].push_back(i);
    }
    if (ok && set && set->Compile()) {
      prefilter_[mode] = std::move(set);
    } else {
      prefilter_items_[mode].clear();
    }
  }
  // A fence is three quotes, apostrophes or backticks with single spaces
  // between them; a block opened with one is closed by the same fence at the
  // start of a line.
  closing_.clear();
  for (char c : std::string_view("\"'`")) {
    for (int spaces = 0; spaces < 4; ++spaces) {
      std::string fence(1, c);
      fence += (spaces & 1) ? " " : "";
      fence += c;
      fence += (spaces & 2) ? " " : "";
      fence += c;
      closing_.emplace(fence, CompilePattern("(?m)^\\s*" + RE2::QuoteMeta(fence)));
    }
  }
}

const PGLModule* Pergal::Module(std::string_view key) const {
  auto it = modules.find(key);
  return it == modules.end() ? nullptr : &it->second;
}

bool Pergal::MayMatch(std::string_view data, int mode, std::vector<char>& may) const {
  if (mode < 0 || mode > 3 || !prefilter_[mode]) return false;
  std::vector<int> found;
  RE2::Set::ErrorInfo error{RE2::Set::kNoError};
  if (!prefilter_[mode]->Match(re2::StringPiece(data.data(), data.size()), &found, &error) &&
      error.kind != RE2::Set::kNoError) {
    return false;
  }
  const auto& items = prefilter_items_[mode];
  may.assign(active_[mode].size(), 1);
  for (size_t item : items) may[item] = 0;
  for (int index : found) {
    if (index >= 0 && static_cast<size_t>(index) < items.size()) may[items[index]] = 1;
  }
  return true;
}

// ---- analysis -------------------------------------------------------------------

namespace {

// How many readings of its whole text the failed tries of one module at its
// candidates may cost in one Analyse call (plus a fixed allowance).
constexpr size_t kCandidateBudgetReadings = 8;

// Longest text for which Analyse asks MayMatch first.
constexpr size_t kPrefilterMaxBytes = 256;

// One module's state during one Analyse call. from and to are relative to
// the current remaining text; -1 until searched.
struct PGLAnalyseItem {
  const PGLModule* module = nullptr;
  bool exists = true;
  int64_t from = -1;
  int64_t to = -1;
  PatternMatch matches;
  // Ranked by its start method alone: the match is searched once the module
  // is selected, over the text the start method searched.
  bool started = false;
  // A plain search that has found where its match lies but not yet its
  // groups: the span found in the text it searched.
  bool pending = false;
  int64_t found_start = 0;
  int64_t found_end = 0;
  // For a module with candidates: no match starts before this position of
  // the remaining text (0 until searched).
  int64_t clear = 0;
  // What its tries at candidates may still cost (FindAtCandidates); once
  // spent, the module is searched as a plain search.
  int64_t budget = 0;
  // The remaining text when the module was last searched. Its match is the
  // one its pattern method gives over this text, however much shorter the
  // remaining text is by the time the match is used: a "^" that held there,
  // or the character before a mark, must not be lost.
  std::string_view searched;
  // The module's place in the list of active modules.
  size_t active_index = 0;
};

// Whether text holds one of the bytes of the module's needs (always, for
// empty needs).
bool HoldsAny(std::string_view text, const PGLModule& module) {
  if (module.needs.empty()) return true;
  // The text is read in growing pieces, with one memchr per needed byte in
  // each: a byte near the start is found at once (the remaining text is
  // asked again after every match), and a text that lacks them all
  // (megabytes of one mark, analysed again at every level of nesting) is
  // read at memchr's pace.
  size_t piece = 256;
  for (size_t at = 0; at < text.size(); at += piece, piece = std::min<size_t>(piece * 2, 65536)) {
    const size_t size = std::min(piece, text.size() - at);
    for (char c : module.needs) {
      if (std::memchr(text.data() + at, c, size) != nullptr) return true;
    }
  }
  return false;
}

// Longest text whose needed bytes Analyse reads once (as bits, see
// Pergal::need_bit_) before deciding which modules hold their needs; a
// longer text is searched per module, each search ending at its first needed
// byte.
constexpr size_t kPresentMaxBytes = 4096;

// Most marked line starts whose room an Analyse frame keeps between calls.
constexpr size_t kKeptLineMarks = 4096;

// The line starts of one Analyse call's text that open with a byte some
// module searched at line starts begins with (firsts), read once for all of
// them when the first one searches.
struct LineMarks {
  std::string_view data;
  const std::array<bool, 256>* firsts = nullptr;
  bool ready = false;
  // Positions in data, ascending, each after a "\n" (never 0); four bytes
  // each, as a text of one-byte lines may have as many as half its size.
  std::vector<uint32_t> at;

  void Reset(std::string_view text, const std::array<bool, 256>& bytes) {
    data = text;
    firsts = &bytes;
    ready = false;
  }
  // The frame is kept by its thread once its call is over: the room a text
  // of many marked lines took is not.
  void Release() {
    data = {};
    if (at.capacity() > kKeptLineMarks) std::vector<uint32_t>().swap(at);
  }
  void Read() {
    ready = true;
    at.clear();
    for (size_t p = data.find('\n'); p != std::string_view::npos && p + 1 < data.size();
         p = data.find('\n', p + 1)) {
      if ((*firsts)[static_cast<unsigned char>(data[p + 1])]) {
        at.push_back(static_cast<uint32_t>(p + 1));
      }
    }
  }
};

// FindAtLineStarts(rest, pattern, module.line_starts, ...) for a rest that is
// a tail of marks.data: the same lines tried in the same order, the line
// starts taken from marks.
bool FindAtMarkedLines(std::string_view rest, const RE2& pattern, const PGLModule& module,
                       LineMarks& marks, int64_t& start, int64_t& end) {
  if (marks.data.size() > UINT32_MAX) {
    return FindAtLineStarts(rest, pattern, module.line_starts, start, end, module.line_seconds);
  }
  if (!marks.ready) marks.Read();
  auto tried = [&](size_t at) {
    return LineOpensWith(rest, at, module.line_starts, module.line_seconds) &&
           MatchesAt(rest, at, pattern, start, end);
  };
  if (rest.empty()) return false;
  if (tried(0)) return true;
  const auto offset = static_cast<size_t>(rest.data() - marks.data.data());
  for (auto it = std::upper_bound(marks.at.begin(), marks.at.end(), offset); it != marks.at.end();
       ++it) {
    if (tried(*it - offset)) return true;
  }
  return false;
}

// Searches a module whose next match is not known, over rest (size bytes):
// sets its match and span, or exists to false.
void SearchItem(PGLAnalyseItem& item, std::string_view rest, int64_t size, LineMarks& marks) {
  const PatternsModel& P = Patterns();
  const PGLModule& module = *item.module;
  if (!HoldsAny(rest, module)) {
    item.exists = false;
    item.matches = PatternMatch{};
    return;
  }
  if (module.start_method) {
    const int64_t start = module.start_method(rest, module.patterns);
    item.matches = PatternMatch();
    item.pending = false;
    if (start < 0) {
      item.exists = false;
      return;
    }
    item.started = true;
    item.searched = rest;
    item.matches.Ok = true;  // moves with the text like a found match
    item.from = std::min(start, size);
    item.to = item.from;
  } else if (module.plain_search && !module.patterns.empty()) {
    item.matches = PatternMatch();
    const RE2& pattern = *module.patterns.front();
    item.pending =
        module.line_starts.empty()
            ? P.Find(rest, pattern, item.found_start, item.found_end)
            : FindAtMarkedLines(rest, pattern, module, marks, item.found_start, item.found_end);
    if (!item.pending) {
      item.exists = false;
      return;
    }
    item.searched = rest;
    item.matches.Ok = true;
    item.from = std::clamp<int64_t>(item.found_start, 0, size);
    item.to = std::clamp<int64_t>(item.found_end, item.from, size);
  } else {
    item.pending = false;
    item.matches = module.pattern_method(rest, module.patterns);
    if (!item.matches.Ok || item.matches.Span.size() < 2) {
      item.exists = false;
      item.matches.Ok = false;
      return;
    }
    item.from = std::clamp<int64_t>(item.matches.Span[0], 0, size);
    item.to = std::clamp<int64_t>(item.matches.Span[1], item.from, size);
  }
}

// The working storage of one Analyse call: its modules' states and the
// prefilter's answer. Kept per thread and per level of nesting of the calls
// running on it, so that the many short nested calls (item texts, cells,
// marks' contents) reuse it instead of allocating their own each time.
struct AnalyseFrame {
  std::vector<PGLAnalyseItem> items;
  std::vector<char> may;
  // The indexes of the items still in the running, in order.
  std::vector<size_t> live;
  LineMarks marks;
};

// Levels of nesting whose frames a thread keeps; deeper calls (rare) use a
// frame of their own.
constexpr size_t kKeptFrames = 16;

// Lends the frame of the innermost running Analyse call of this thread. The
// calls nest strictly on one thread, so a frame is never lent twice at once.
class FrameLease {
 public:
  FrameLease() {
    if (live_ < kKeptFrames) {
      if (kept_.size() <= live_) kept_.push_back(std::make_unique<AnalyseFrame>());
      frame_ = kept_[live_].get();
    } else {
      own_ = std::make_unique<AnalyseFrame>();
      frame_ = own_.get();
    }
    ++live_;
  }
  ~FrameLease() {
    frame_->marks.Release();
    --live_;
  }
  FrameLease(const FrameLease&) = delete;
  FrameLease& operator=(const FrameLease&) = delete;

  AnalyseFrame& operator*() const { return *frame_; }

 private:
  static thread_local std::vector<std::unique_ptr<AnalyseFrame>> kept_;
  static thread_local size_t live_;
  std::unique_ptr<AnalyseFrame> own_;
  AnalyseFrame* frame_ = nullptr;
};

thread_local std::vector<std::unique_ptr<AnalyseFrame>> FrameLease::kept_;
thread_local size_t FrameLease::live_ = 0;

class DepthGuard {
 public:
  explicit DepthGuard(PGLContext& context) : context_(context) { ++context_.depth; }
  ~DepthGuard() { --context_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  PGLContext& context_;
};

}  // namespace

std::string Pergal::Analyse(std::string_view data, int language, int mode, std::string_view path,
                            PGLContext& context) const {
  std::string out;
  AnalyseInto(out, data, language, mode, path, context);
  return out;
}

void Pergal::AnalyseInto(std::string& out, std::string_view data, int language, int mode,
                         std::string_view path, PGLContext& context) const {
  if (context.depth >= kMaxAnalyseDepth) {
    out.append(data);
    return;
  }
  DepthGuard guard(context);

  std::vector<const PGLModule*> computed;
  const std::vector<const PGLModule*>* active = nullptr;
  if (mode >= 0 && mode < 4) {
    active = &active_[mode];
  } else {
    for (const PGLModule* module : ordered_) {
      if ((mode | module->mode) == module->mode) computed.push_back(module);
    }
    active = &computed;
  }

  // A short text's needed bytes, read once for all the modules.
  const bool short_text = need_bits_ && data.size() <= kPresentMaxBytes;
  uint64_t present = 0;
  if (short_text) {
    for (char c : data) present |= need_bit_[static_cast<unsigned char>(c)];
    // No module of the mode can match: the text stays as it is.
    if (active != &computed && !mode_needless_[mode] && (present & mode_needs_[mode]) == 0) {
      out.append(data);
      return;
    }
  }

  const FrameLease lease;
  std::vector<PGLAnalyseItem>& items = (*lease).items;
  // Tries at candidates that fail may each read the rest of the text: their
  // cost is kept within a few readings of the whole, as the plain searches
  // they stand in for read it about once.
  const auto budget = static_cast<int64_t>(kCandidateBudgetReadings * data.size() + 65536);
  // Every module is first searched over the whole of data, and one that finds
  // nothing there is not tried again: one combined search settles that for
  // all the prefiltered modules at once. It pays on short texts (item text,
  // table cells, marks' contents), where the cost of each search is mostly
  // its start; over longer texts the combined automaton is slower per byte
  // than the separate searches.
  // A module without any byte of its needs in data is out at once, as the
  // first search would rule it out; the combined search is run only when a
  // prefiltered module that is not searched at candidates is left (most
  // cells and item texts hold no mark, and a module searched at candidates
  // rules itself out as cheaply: its candidates are few and rarely fail).
  // Only the modules left get an item, in key order.
  items.clear();
  (*lease).marks.Reset(data, line_first_);
  bool prefiltered_left = false;
  for (size_t i = 0; i < active->size(); ++i) {
    const PGLModule& module = *(*active)[i];
    const bool holds = short_text ? module.needs.empty() || (present & module.needs_bits) != 0
                                  : HoldsAny(data, module);
    if (!holds) continue;
    PGLAnalyseItem& item = items.emplace_back();
    item.module = &module;
    item.budget = budget;
    item.active_index = i;
    if (module.prefilter && !module.candidates) prefiltered_left = true;
  }
  if (prefiltered_left && active != &computed && data.size() <= kPrefilterMaxBytes) {
    std::vector<char>& may = (*lease).may;
    if (MayMatch(data, mode, may)) {
      for (auto& item : items) item.exists = may[item.active_index] != 0;
    }
  }

  // Only the modules still in the running are visited as the text is
  // consumed; one ruled out never comes back.
  std::vector<size_t>& live = (*lease).live;
  live.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].exists) live.push_back(i);
  }

  const PatternsModel& P = Patterns();
  out.reserve(out.size() + data.size() + data.size() / 4);
  std::string_view rest = data;
  for (;;) {
    const auto size = static_cast<int64_t>(rest.size());
    int64_t best = size;
    PGLAnalyseItem* selected = nullptr;
    size_t selected_index = items.size();
    // First every module whose next match is known or searched in full; then
    // the modules searched at candidates, each only as far as it could still
    // be selected: before the best start so far, or at it when it comes
    // earlier in the key order.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t index : live) {
        auto& item = items[index];
        if (!item.exists) continue;
        const bool windowed = item.from < 0 && item.module->candidates && item.budget >= 0;
        if (windowed != (pass == 1)) continue;
        if (windowed) {
          const PGLModule& module = *item.module;
          const int64_t bound = std::min(size, best + (index < selected_index ? 1 : 0));
          if (item.clear >= bound) continue;
          int64_t start = 0;
          int64_t end = 0;
          size_t next = 0;
          if (!FindAtCandidates(rest, *module.patterns.front(), module.candidates,
                                static_cast<size_t>(item.clear), static_cast<size_t>(bound), start,
                                end, next, &item.budget)) {
            // Searched again from the first candidate left, so that no byte
            // is read twice as the text is consumed.
            item.clear = static_cast<int64_t>(next);
            if (item.budget < 0) {
              SearchItem(item, rest, size, (*lease).marks);
              if (!item.exists) continue;
            } else {
              if (item.clear >= size) item.exists = false;
              continue;
            }
          } else {
            item.matches = PatternMatch();
            item.matches.Ok = true;
            item.pending = true;
            item.found_start = start;
            item.found_end = end;
            item.searched = rest;
            item.from = start;
            item.to = end;
            item.clear = start;
          }
        } else if (item.from < 0) {
          SearchItem(item, rest, size, (*lease).marks);
          if (!item.exists) continue;
        }
        if (item.from < best || (item.from == best && index < selected_index)) {
          best = item.from;
          selected = &item;
          selected_index = index;
        }
      }
    }
    if (selected == nullptr) {
      out.append(rest);
      return;
    }
    if (selected->started) {
      selected->started = false;
      // Positions in the searched text lie this much before the same
      // positions in the remaining text (which is its tail).
      const auto offset = static_cast<int64_t>(selected->searched.size()) - size;
      selected->matches =
          selected->module->pattern_method(selected->searched, selected->module->patterns);
      if (!selected->matches.Ok || selected->matches.Span.size() < 2 ||
          selected->matches.Span[0] - offset != selected->from) {
        // The start method promised a match that is not there: drop the
        // module rather than render a match found elsewhere.
        selected->exists = false;
        selected->matches = PatternMatch{};
        continue;
      }
      selected->to = std::clamp<int64_t>(selected->matches.Span[1] - offset, selected->from, size);
    }
    if (selected->pending) {
      selected->matches =
          P.MatchFound(selected->searched, *selected->module->patterns.front(),
                       selected->found_start, selected->found_end, selected->module->group_count);
      selected->pending = false;
    }
    out.append(rest.substr(0, static_cast<size_t>(selected->from)));
    selected->module->method(out, *this, selected->matches, language, path, context);
    int64_t to = selected->to;
    if (to <= 0) {
      // A match that consumes nothing would be found again forever: keep one
      // byte of text and move on.
      if (rest.empty()) return;
      out.push_back(rest.front());
      to = 1;
    }
    rest.remove_prefix(static_cast<size_t>(to));
    size_t kept = 0;
    for (size_t index : live) {
      auto& item = items[index];
      if (!item.exists) continue;
      item.clear = std::max<int64_t>(0, item.clear - to);
      if (item.matches.Ok) {
        item.from -= to;
        item.to -= to;
      }
      live[kept++] = index;
    }
    live.resize(kept);
  }
}

// ---- documents ------------------------------------------------------------------

namespace {

// Match(text, pattern) for a pattern whose every match is non-empty and
// begins at a line start with one of the bytes of firsts: the span is found
// by trying the line starts alone (FindAtLineStarts), the groups over it.
PatternMatch MatchAtLineStarts(std::string_view text, const RE2& pattern, std::string_view firsts) {
  int64_t start = 0;
  int64_t end = 0;
  if (!FindAtLineStarts(text, pattern, firsts, start, end)) return PatternMatch{};
  return Patterns().MatchFound(text, pattern, start, end);
}

}  // namespace

std::pair<std::string, PGLOptions> Pergal::Process(std::string_view data, int language,
                                                   std::string_view path) const {
  PGLContext context;
  return Process(data, language, path, context);
}

std::pair<std::string, PGLOptions> Pergal::Process(std::string_view data, int language,
                                                   std::string_view path,
                                                   PGLContext& context) const {
  std::string output;
  output.reserve(data.size() * 2);
  PGLOptions variables = ProcessInto(output, data, language, path, context);
  return {std::move(output), std::move(variables)};
}

PGLOptions Pergal::ProcessInto(std::string& output, std::string_view data, int language,
                               std::string_view path, PGLContext& context) const {
  const PatternsModel& P = Patterns();
  PGLOptions variables;

  std::string without_options;
  std::string_view text = data;
  PatternMatch options = MatchAtLineStarts(data, P.RE_OPTIONS, kOptionsFirsts);
  if (options.Ok) {
    std::string_view rest = options.Group(1);
    for (;;) {
      PatternMatch option = P.Match(rest, P.RE_OPTION);
      if (!option.Ok || option.End() <= 0) break;
      variables[std::string(Trim(option.Group(1)))] = std::string(Trim(option.Group(2)));
      rest.remove_prefix(static_cast<size_t>(option.End()));
    }
    const size_t start = static_cast<size_t>(options.Start());
    const size_t end = static_cast<size_t>(options.End());
    if (start == 0 || end == data.size()) {
      // The block opens or closes the document (as it mostly does): the
      // rest is one piece of it, read in place.
      text = start == 0 ? data.substr(end) : data.substr(0, start);
    } else {
      without_options.reserve(data.size() - (end - start));
      without_options.append(data.substr(0, start));
      without_options.append(data.substr(end));
      text = without_options;
    }
  }

  std::string_view rest = text;
  for (;;) {
    PatternMatch mark = MatchAtLineStarts(rest, P.RE_BLOCK_MARK, kBlockMarkFirsts);
    if (!mark.Ok) break;
    std::string_view fence = mark.Group(1);
    // The fence is the three characters with the single spaces between them;
    // a space after the third is not part of it.
    if (!fence.empty() && fence.back() == ' ') fence.remove_suffix(1);
    output.append(rest.substr(0, static_cast<size_t>(mark.Start())));
    std::string_view block = rest.substr(static_cast<size_t>(mark.End()));
    // A prepared fence is found by hand; any other mark is closed by the
    // next opening mark.
    int64_t closing_start = 0;
    int64_t closing_end = 0;
    bool closed = false;
    if (!fence.empty() && closing_.contains(fence)) {
      closed = FindClosingFence(block, fence, closing_start, closing_end);
    } else {
      closed = FindAtLineStarts(block, P.RE_BLOCK_MARK, kClosingFirsts, closing_start, closing_end);
    }
    if (!closed) {
      BuildInto(output, block, language, path, context);
      return variables;
    }
    BuildInto(output, block.substr(0, static_cast<size_t>(closing_start)), language, path, context);
    rest = block.substr(static_cast<size_t>(closing_end));
  }
  output.append(rest);
  return variables;
}

namespace {

// The smallest leading run of blanks over the non-empty lines of data (the
// pieces between runs of line breaks); the size of data when it has none.
size_t DefaultIndentation(std::string_view data) {
  size_t indentation = data.size();
  size_t i = 0;
  while (i < data.size()) {
    while (i < data.size() && (data[i] == '\r' || data[i] == '\n')) ++i;
    if (i >= data.size()) break;
    size_t blanks = 0;
    while (i + blanks < data.size() && (data[i + blanks] == ' ' || data[i + blanks] == '\t')) {
      ++blanks;
    }
    indentation = std::min(indentation, blanks);
    // No line can lower it further.
    if (indentation == 0) return 0;
    i = FindLineBreak(data, i + blanks);
    if (i == std::string_view::npos) break;
  }
  return indentation;
}

}  // namespace

std::string Pergal::build(std::string_view data, int language, std::string_view path,
                          PGLContext& context) const {
  std::string html;
  BuildInto(html, data, language, path, context);
  return html;
}

void Pergal::BuildInto(std::string& out, std::string_view data, int language, std::string_view path,
                       PGLContext& context) const {
  if ((language & PGL.HTML) == 0) return;
  out +=
      "<div class=\"pgl pergal\" data-dictionary-processed=\"false\" "
      "data-menu-processed=\"false\">";
  // Most blocks have an unindented line: they are analysed as they stand.
  if (DefaultIndentation(data) == 0) {
    AnalyseInto(out, data, language, PGL.RAW, path, context);
  } else {
    AnalyseInto(out, PGLRemoveDefaultTabulations(data), language, PGL.RAW, path, context);
  }
  out += "<div class=\"pgl-process-and-loaded\"></div></div>";
}

// ---- shared operations ------------------------------------------------------------

std::string Pergal::Id(std::string_view text, PGLContext& context) const {
  std::string id = ReplaceNonIdRuns(text);
  if (!id.empty() && id.front() == '-') {
    id.erase(0, 1);
  } else if (!id.empty() && id.back() == '-') {
    id.pop_back();
  }
  if (context.ids_cache.contains(id)) {
    int64_t& next = context.ids_next_suffix.try_emplace(id, 2).first->second;
    for (;; ++next) {
      std::string candidate = id + "-" + std::to_string(next);
      if (!context.ids_cache.contains(candidate)) {
        id = std::move(candidate);
        ++next;
        break;
      }
    }
  }
  context.ids_cache.insert(id);
  return id;
}

void Pergal::ResetIds(PGLContext& context) const {
  context.ids_cache.clear();
  context.ids_next_suffix.clear();
}

std::string PGLRemoveDefaultTabulations(std::string_view data) {
  return RemoveIndentation(data, DefaultIndentation(data));
}

std::string RemoveIndentation(std::string_view data, size_t indentation) {
  std::string out;
  out.reserve(data.size());
  const size_t n = data.size();
  for (size_t at = 0; at < n;) {
    // at is a line start: its bytes up to the first break lose the
    // indentation (as much of it as they hold).
    const size_t line_end = std::min(FindLineBreak(data, at), n);
    const size_t cut = std::min(indentation, line_end - at);
    out.append(data.substr(at + cut, line_end - at - cut));
    // The breaks, and any text after a "\r" alone (no line start for "^"),
    // up to the next line start are kept.
    const size_t next = data.find('\n', line_end);
    if (next == std::string_view::npos) {
      out.append(data.substr(line_end));
      break;
    }
    out.append(data.substr(line_end, next + 1 - line_end));
    at = next + 1;
  }
  return out;
}

std::string FilterHTMLSpecialCharacters(std::string_view text) {
  std::string out;
  AppendFilteredHTML(out, text);
  return out;
}

void AppendFilteredHTML(std::string& out, std::string_view text) {
  // Runs without a special byte are copied whole.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    special['<'] = special['>'] = special['&'] = true;
    return special;
  }();
  out.reserve(out.size() + text.size() + text.size() / 8);
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!kSpecial[static_cast<unsigned char>(c)]) continue;
    out.append(text.data() + run, i - run);
    out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&amp;";
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string MarkReplace(std::string_view text, const PatternMatch& matches,
                        std::vector<std::string>& fragments) {
  if (!matches.Ok || matches.Span.size() < 2) return std::string(text);
  const auto start = static_cast<size_t>(std::clamp<int64_t>(matches.Span[0], 0, text.size()));
  const auto end = static_cast<size_t>(std::clamp<int64_t>(matches.Span[1], start, text.size()));
  std::string out(text.substr(0, start));
  out += PGL.item_mark.from;
  out += std::to_string(fragments.size());
  out += PGL.item_mark.to;
  out.append(text.substr(end));
  fragments.emplace_back(matches.Group(0));
  return out;
}

bool FindItemMark(std::string_view text, size_t& start, size_t& end, std::string_view& digits) {
  const std::string_view from = PGL.item_mark.from;
  const std::string_view to = PGL.item_mark.to;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, at + 1)) {
    const size_t first = at + from.size();
    size_t last = first;
    while (last < text.size() && text[last] >= '0' && text[last] <= '9') ++last;
    if (last == first || text.substr(last, to.size()) != to) continue;
    start = at;
    end = last + to.size();
    digits = text.substr(first, last - first);
    return true;
  }
  return false;
}

std::string RestoreMarks(std::string_view text, const std::vector<std::string>& fragments) {
  const size_t count = fragments.size();
  // Restoring expands marks inside restored fragments too. Each legitimate
  // mark stands once in the whole tree, so the restored bytes never exceed
  // the fragments' total; the budget stops documents that write mark texts
  // themselves from multiplying fragments.
  size_t budget = text.size() + 4096;
  for (const auto& fragment : fragments) budget += 2 * fragment.size();

  struct Frame {
    std::string_view rest;
    size_t index;  // the fragment being restored; count for the text itself
  };
  std::string out;
  out.reserve(text.size());
  std::vector<Frame> stack{{text, count}};
  std::vector<bool> open(count, false);  // fragments being restored
  while (!stack.empty()) {
    Frame& frame = stack.back();
    size_t mark_start = 0;
    size_t mark_end = 0;
    std::string_view digits;
    if (!FindItemMark(frame.rest, mark_start, mark_end, digits)) {
      out.append(frame.rest);
      if (frame.index < count) open[frame.index] = false;
      stack.pop_back();
      continue;
    }
    out.append(frame.rest.substr(0, mark_start));
    frame.rest.remove_prefix(mark_end);
    size_t number = count;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || number >= count) continue;
    // A mark inside its own fragment (or one of its ancestors) is not expanded.
    if (open[number] || fragments[number].size() > budget) continue;
    budget -= fragments[number].size();
    open[number] = true;
    stack.push_back(Frame{fragments[number], number});
  }
  return out;
}

// ---- the registry -------------------------------------------------------------------

std::shared_ptr<Pergal> NewPergal(PGLSettings settings) {
  auto engine = std::make_shared<Pergal>();
  RegisterPergalModules(*engine, std::move(settings));
  return engine;
}

void RegisterPergalModules(Pergal& e, PGLSettings settings) {
  constexpr int INLINE = PGLConstants::LINKED | PGLConstants::SUBITEM;
  e.settings = std::move(settings);
  e.Register("special_characters",
             NewPGLModule(ModuleSpecialCharacters, PGL.SUBITEM, R"RE(\\([\(\{\[\*\\]))RE"));
  // Headings are searched by TitleRecogniser, a hand-written recogniser of
  // this pattern (Headings.hpp), the pattern staying the reference that the
  // tests compare it with.
  e.Register(
      "title",
      NewPGLModule(
          ModuleTitle, PGL.RAW,
          PGLModulePattern{
              {R"RE((?m)^(?:(#{1,6})[\t ]*([^\r\n]+)|(={1,6})[\t ]*([^\r\n=]+)={1,6})(?:\n|\r\n|\r){2,})RE"},
              TitleRecogniser}));
  // Lists are searched by ListRecogniser, a hand-written recogniser of this
  // pattern (Lists.hpp), the pattern staying the reference that the tests
  // compare it with.
  e.Register(
      "list",
      NewPGLModule(
          ModuleList, PGL.RAW,
          PGLModulePattern{
              {R"RE((?mi)^([\-\*#\+]+|([0-9]+|[a-z]+)\.)[^\r\n]*(\n|\r\n|\r)([\t ]*(([\-\*#\+]+|([0-9]+|[a-z]+)\.)[^\r\n]*)(\n|\r\n|\r)?)*)RE"},
              ListRecogniser}));
  e.Register(
      "code_block",
      NewPGLModule(
          ModuleCodeBlock, PGL.RAW,
          R"RE((?m)^(?:"{3}([^\r\n]*)((?:[^"]+|[\r\n]+|"{1,2}[^"])*)"{3}|" " "([^\r\n]*)((?:[^"]+|[\r\n]|"[^ ]|(" ){1,2}[^"])*)" " "|'{3}([^\r\n]*)((?:[^']+|[\r\n]+|'{1,2}[^'])*)'{3}|' ' '([^\r\n]*)((?:[^']+|[\r\n]|'[^ ]|(' ){1,2}[^'])*)' ' '|`{3}([^\r\n]*)((?:[^`]+|[\r\n]+|`{1,2}[^`])*)`{3}|` ` `([^\r\n]*)((?:[^`]+|[\r\n]|`[^ ]|(` ){1,2}[^`])*)` ` `))RE"));
  e.Register(
      "table",
      NewPGLModule(
          ModuleTable, PGL.RAW,
          R"RE((?m)^\[\|([^\r\n]*)[\r\n]+((^\|([^\]]([^\r\n"\']|"([^"\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*"|\'([^\'\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*\')*)?[\r\n]+)*)^\|\])RE"));
  e.Register(
      "quote",
      NewPGLModule(
          ModuleQuote, PGL.RAW,
          R"RE((?m)^>[ \t]*(\[\![\t ]*([^\] \t]+)([ \t]+([^\]]+))?\])?(([^\r\n]+(\r\n|[\r\n])?)*))RE"));
  e.Register("include",
             NewPGLModule(ModuleInclude, PGL.RAW, R"RE((?m)^\[{2}include[ \t]+([^\]]+)\]{2})RE"));
  e.Register(
      "media",
      NewPGLModule(
          ModuleMedia, INLINE,
          R"RE((?i)\({2}\!(image|icon|video|audio|sound|picture)[ \t]+("(([^"]+|[\r\n]+))"|\'(([^\']+|[\r\n]+))\'|([^ \t\)]+))([ \t]*|[ \t]+("(([^\\\\"]+|\\\\.|[\r\n]+)*)"|\'(([^\\\\\']+|\\\\.|[\r\n]+)*)\'|([^\)]+)))\){2})RE"));
  e.Register("code_doc",
             NewPGLModule(ModuleCodeDoc, PGL.RAW, R"RE((?m)^\[{2}@(([^\]]+|\][^\]])+)\]{2})RE"));
  e.Register("presentation_links",
             NewPGLModule(ModulePresentationLinks, PGL.RAW,
                          R"RE((?m)^\[{2}"{3}(([^"]+|[\r\n]+|"{1,2}[^"])*)"{3}\]{2})RE"));
  e.Register("code_sample_block",
             NewPGLModule(ModuleCodeSampleBlock, PGL.RAW,
                          PGLModulePattern{{R"RE((?i)<code\-sample\-block([^>]*)>)RE",
                                            R"RE((?i)<\/code\-sample\-block>)RE"},
                                           CodeSampleBlockPatternMethod}));
  // Paragraphs are searched by ParagraphRecogniser, a hand-written recogniser
  // of this pattern (Headings.hpp), the pattern staying the reference that
  // the tests compare it with.
  e.Register("paragraph", NewPGLModule(ModuleParagraph, PGL.RAW,
                                       PGLModulePattern{{R"RE((?m)^(([^\r\n]+(\n|\r\n|\r)?)+))RE"},
                                                        ParagraphRecogniser}));
  // Bold and italic are searched by BoldRecogniser and ItalicRecogniser,
  // hand-written recognisers of these two patterns (Inline.hpp): they return
  // what BoldOrItalicModelMethod returns with them, the pattern staying the
  // reference that the tests compare them with.
  e.Register(
      "bold",
      NewPGLModule(ModuleBold, INLINE,
                   PGLModulePattern{{R"RE((^|[^\\])\*{2}((?:[^\*]+|[\n\r]+|\*[^\*])+\*?)\*{2})RE"},
                                    BoldRecogniser}));
  e.Register(
      "italic",
      NewPGLModule(ModuleItalic, INLINE,
                   PGLModulePattern{{R"RE((^|[^\\])\*((?:[^\*]+|[\r\n]+|\*{2})+(?:\*{2})?)\*)RE"},
                                    ItalicRecogniser}));
  e.Register("underline", NewPGLModule(ModuleUnderline, INLINE, R"RE(__(([^_]+|_[^_])+)__)RE"));
  e.Register("strike", NewPGLModule(ModuleStrike, INLINE, R"RE(~~(([^~]+|~[^~])+)~~)RE"));
  e.Register("code_item", NewPGLModule(ModuleCodeItem, INLINE, R"RE(``(([^`]+|`[^`])+)``)RE"));
  e.Register("checkbox", NewPGLModule(ModuleCheckbox, INLINE, R"RE((?i)\[(?:(\-)|(x)|( ))\])RE"));
  e.Register("radio", NewPGLModule(ModuleRadio, INLINE, R"RE((?i)\((?:(\-)|(x)|( ))\))RE"));
  e.Register("tick", NewPGLModule(ModuleTick, INLINE, R"RE((?i)\{(?:(w)|(v)|(x))\})RE"));
  e.Register("color_sample",
             NewPGLModule(ModuleColorSample, INLINE,
                          R"RE((?i)\[{2}((\#[a-f0-9]{3,8})|color[ \t]+([^\[\]\t\r\n]+))\]{2})RE"));
  e.Register("exclude", NewPGLModule(ModuleExclude, PGL.SUBITEM,
                                     R"RE(\[{2}\!(([^\]]+|\][^\]]|[\r\n])*)\]{2})RE"));
  e.Register(
      "link",
      NewPGLModule(
          ModuleLink, PGL.SUBITEM,
          R"RE((?i)(\[([^\[\]]+)\])?\((([^\(\) \t]+)[ \t]+("(([^\\\\"]+|\\\\.|[\r\n]+)*)"|\'(([^\\\\\']+|\\\\.|[\r\n]+)*)\'|([^\(\)]+)?))[ \t]*\)|\[(\+?[0-9 ]{5,22}|[^ \]]+)([\t ]+([^\]]*))?\]|([a-z0-9]{3,8}\:\/{2}[^ \(\[\)\]>]+|[a-z\.0-9_\-]+@[a-z\.0-9_\-]+\.[a-z0-9]+))RE"));
  // The bytes that every match of a module must hold.
  const std::pair<const char*, const char*> needs[] = {{"special_characters", "\\"},
                                                       {"title", "#="},
                                                       {"list", "-*#+."},
                                                       {"code_block", "\"'`"},
                                                       {"table", "["},
                                                       {"quote", ">"},
                                                       {"include", "["},
                                                       {"media", "("},
                                                       {"code_doc", "["},
                                                       {"presentation_links", "["},
                                                       {"code_sample_block", "<"},
                                                       {"bold", "*"},
                                                       {"italic", "*"},
                                                       {"underline", "_"},
                                                       {"strike", "~"},
                                                       {"code_item", "`"},
                                                       {"checkbox", "["},
                                                       {"radio", "("},
                                                       {"tick", "{"},
                                                       {"color_sample", "["},
                                                       {"exclude", "["},
                                                       {"link", "([:@"}};
  for (const auto& [key, bytes] : needs) e.modules.at(key).needs = bytes;
  // Marks whose patterns hold no assertion, searched at the positions where
  // they may start: where the bytes their matches begin with stand (one of
  // each set in turn), or for links LinkCandidates.
  const std::pair<const char*, std::vector<std::string>> candidates[] = {
      {"special_characters", {"\\", "({[*\\"}},
      {"media", {"(", "(", "!", "iIvVaAsSpP"}},
      {"underline", {"_", "_"}},
      {"strike", {"~", "~"}},
      {"code_item", {"`", "`"}},
      {"checkbox", {"[", "-xX ", "]"}},
      {"radio", {"(", "-xX ", ")"}},
      {"tick", {"{", "wWvVxX", "}"}},
      {"color_sample", {"[", "[", "#cC"}},
      {"exclude", {"[", "[", "!"}}};
  for (const auto& [key, sequence] : candidates) {
    e.modules.at(key).candidates = SequenceCandidates(sequence);
  }
  e.modules.at("link").candidates = LinkCandidates;
  // Block marks that open a line, with the bytes they begin with: searched at
  // the starts of such lines only.
  const std::pair<const char*, const char*> line_starts[] = {
      {"code_block", "\"'`"}, {"table", "["},    {"quote", ">"},
      {"include", "["},       {"code_doc", "["}, {"presentation_links", "["}};
  for (const auto& [key, bytes] : line_starts) e.modules.at(key).line_starts = bytes;
  // Of those opening with "[", tables go on with "|", the others with "[".
  const std::pair<const char*, const char*> line_seconds[] = {
      {"table", "|"}, {"include", "["}, {"code_doc", "["}, {"presentation_links", "["}};
  for (const auto& [key, bytes] : line_seconds) e.modules.at(key).line_seconds = bytes;
  // Tables, headings, code blocks, quotes, code documents, marks fenced by
  // two bytes on each side, form controls, colour samples and links read
  // what they need out of the whole match.
  for (const char* key :
       {"table", "title", "code_block", "quote", "code_doc", "underline", "strike", "code_item",
        "checkbox", "radio", "tick", "color_sample", "link"}) {
    e.modules.at(key).group_count = 1;
  }
  // Paragraphs and lists often run to the end of the text while block marks
  // inside them win by key order: they are ranked by where their match
  // starts, found without reading to its end.
  e.modules.at("list").start_method = ListStartMethod;
  e.modules.at("paragraph").start_method = ParagraphStartMethod;
  e.modules.at("italic").start_method = ItalicStartMethod;
  e.Seal();
}

}  // namespace qim::pergal
