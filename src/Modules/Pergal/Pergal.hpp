// The Pergal markup engine: turns documents written in Pergal into HTML.
//
// The engine is a registry of modules. A module is a recogniser (its patterns
// and a pattern method that returns its next match in a text) and a method
// that renders one match to HTML. Analyse walks a text, repeatedly picking the
// active module whose next match starts earliest (on equal starts, the module
// earlier in `keys` wins), copying the unclaimed text before it unchanged and
// letting the module append its output after it. The whole page is written
// into one buffer: module methods and nested analyses append to the buffer
// they are given instead of returning strings for their callers to copy.
//
//   auto engine = qim::pergal::NewPergal();            // once, at start-up
//   auto [html, options] = engine->Process(text, PGL.HTML, "/site/doc.md");
//
// One engine serves every request thread at once: after NewPergal it is never
// changed, and everything one rendering needs (heading ids handed out so far,
// files being included, nesting depth) lives in a PGLContext that the
// rendering owns and passes down through Process, build, Analyse and every
// module method.
//
// Writing a module method
// -----------------------
// Every module method has the ModuleMethod signature:
//
//   void ModuleXxx(std::string& out, const Pergal& engine, const PatternMatch& matches,
//                  int language, std::string_view path, PGLContext& context);
//
// - out: the buffer the method appends its HTML to; what it holds already
//   belongs to the caller and stays as it is.
// - matches: the module's match, groups as its pattern method built them.
//   Group(i) is safe for any i. The method never sees the text around it.
//   Groups are views into the analysed text, never into out.
// - language: the language bits; append nothing when (language & PGL.HTML) == 0.
// - path: the path of the document being rendered (a file, or the directory
//   of an included file); pass it on unchanged to nested Analyse calls.
// - context: this rendering's state; pass it on to every nested Analyse,
//   Process or Id call. Add fields to PGLContext when a module needs more
//   per-rendering state (never keep such state in the engine).
// - To render running text inside the match straight into out:
//     engine.AnalyseInto(out, text, language, PGL.SUBITEM, path, context)
//
// Module methods are declared in one header per family (Headings.hpp,
// Lists.hpp, Tables.hpp, Inline.hpp, Links.hpp, CodeBlocks.hpp, CodeDocs.hpp,
// Includes.hpp, PresentationLinks.hpp) and registered in NewPergal.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Modules/Pergal/PGLSettings.hpp"
#include "Modules/Pergal/Patterns.hpp"
#include "Utils/FileState.hpp"

namespace qim::pergal {

class Pergal;

// The protective marks of MarkReplace and RestoreMarks: from, the fragment's
// decimal number, to. pattern finds one mark and captures the number.
struct ItemMark {
  std::string from = "###@&&_";
  std::string to = "_&&@###";
  std::unique_ptr<const RE2> pattern;
};

// The engine's constants. HTML is a language bit; RAW, SUBITEM and LINKED are
// analysis modes. HTML and SUBITEM share the value 1 but are never compared
// with each other.
struct PGLConstants {
  static constexpr int HTML = 1;
  static constexpr int RAW = 0;
  static constexpr int SUBITEM = 1;
  static constexpr int LINKED = 2;
  // "<", ">", "&" to their entity names.
  std::map<std::string, std::string, std::less<>> html_special_characters;
  // Quote type characters to type names ("?" to "ask", ...).
  std::map<std::string, std::string, std::less<>> quote_special;
  ItemMark item_mark;

  PGLConstants();
};

extern const PGLConstants PGL;

// Mark sets.
inline constexpr std::string_view LIST_MARKS = "-*+";
inline constexpr std::string_view LIST_LATIN_MARKS = "aAiI";
inline constexpr std::string_view TABLE_MARKS = "^_=";

// Deepest nesting of Analyse calls within one rendering. Deeper text is
// copied through unrendered, so hostile nesting cannot exhaust the stack.
inline constexpr int kMaxAnalyseDepth = 128;

// What one rendering owns. Process makes a fresh one for a top-level call;
// included documents share the includer's context, so heading ids stay unique
// within the whole page and come out the same on every request.
struct PGLContext {
  // Every heading id handed out by Id so far.
  std::unordered_set<std::string> ids_cache;
  // Per id base, the next "-N" suffix worth trying (all lower ones are taken).
  std::unordered_map<std::string, int64_t> ids_next_suffix;
  // The files being included, outermost first (the include module's guard
  // against cycles and runaway depth).
  std::vector<std::string> include_stack;
  // Current nesting of Analyse calls.
  int depth = 0;
  // When set, told of every file the rendering consults, with the state its
  // outcome was decided from: the path as the engine named it, and the bytes
  // read from it (null for a look at the state alone, such as whether an
  // include exists or names a directory). A page cache keeps these to tell
  // when a rendering is out of date.
  std::function<void(std::string_view path, const utils::FileState& state,
                     const std::string* content)>
      consulted;
};

// A module's compiled patterns, in the order they were given.
using PatternList = std::vector<std::unique_ptr<const RE2>>;
// Searches data with the module's patterns and returns its next match there
// (Ok false when there is none). Span gives the text the module consumes.
using PatternMethod = std::function<PatternMatch(std::string_view data, const PatternList&)>;
// Where the module's next match in data starts, as Span[0] of the pattern
// method's match would say, or -1 when there is none.
using StartMethod = std::function<int64_t(std::string_view data, const PatternList&)>;
// The next position at or after from in text where a match of a module's
// pattern may start, or std::string_view::npos when there is none. Every
// position where a match starts must be one; the others are only tried.
using CandidateMethod = std::function<size_t(std::string_view text, size_t from)>;
// Renders one match (see "Writing a module method" above).
using ModuleMethod =
    std::function<void(std::string& out, const Pergal& engine, const PatternMatch& matches,
                       int language, std::string_view path, PGLContext& context)>;

// A module's pattern set given with a pattern method of its own.
struct PGLModulePattern {
  std::vector<std::string> patterns;
  PatternMethod method;
};

// One registered module.
struct PGLModule {
  // Mode bits under which the module is active besides block level.
  int mode = PGLConstants::RAW;
  PatternList patterns;
  PatternMethod pattern_method;
  ModuleMethod method;
  // Bytes of which every match holds at least one. A text without any of them
  // is not searched (most running text holds no mark at all); empty: always
  // search.
  std::string needs;
  // needs as a table of bytes, made by Pergal::Seal (set needs before it).
  std::array<bool, 256> needs_table{};
  // needs as bits of the engine's numbering of every module's needed bytes,
  // made by Pergal::Seal (0 when needs is empty or the engine has none).
  uint64_t needs_bits = 0;
  // True when the pattern method finds nothing in a text where its first
  // pattern finds nothing (the default method, and methods that begin with a
  // search for their first pattern). Analyse then rules out every such module
  // whose pattern is absent from its text with one combined search.
  bool prefilter = false;
  // True when pattern_method is the plain search of the first pattern (a
  // module made from a pattern text). Analyse then finds only where such a
  // match lies and works out its groups when the match is used: the same
  // groups the plain search gives, without paying for matches that an earlier
  // one overtakes.
  bool plain_search = false;
  // For a plain search: how many groups, group 0 first, the method reads
  // (0: all of them). Analyse works out no more once the match is selected.
  int group_count = 0;
  // For a plain search whose every match begins at the start of a line
  // ("(?m)^" first) with one of these bytes: Analyse tries the pattern
  // anchored at such line starts only (FindAtLineStarts) instead of reading
  // every byte with an unanchored search. Empty: the unanchored search.
  std::string line_starts;
  // With line_starts: bytes one of which follows the first byte of every
  // match; lines whose second byte is none of them are not tried. Empty: any.
  std::string line_seconds;
  // For a plain search whose pattern holds no assertion ("^", "$", "\b"...),
  // so that whether a match starts at a position depends on the text from
  // there on alone: the positions where a match may start. Analyse then tries
  // the pattern anchored at those positions (FindAtCandidates), and only as
  // far into the text as the module could still be selected; what it has
  // ruled out stays ruled out as the text is consumed. Empty: the searches
  // above.
  CandidateMethod candidates;
  // Optional, and first choice when set. Analyse ranks the module by this
  // start alone and runs pattern_method only once it selects the module, so
  // long matches that earlier ones keep overtaking are not searched to their
  // end again and again.
  StartMethod start_method;
};

// pattern with every repetition made lazy ("a+" becomes "a+?"): it matches
// the same texts from the same positions, so its leftmost match starts where
// the pattern's does.
std::string LazyPatternText(std::string_view pattern);
// A start method that searches the lazy form of pattern.
StartMethod LazyStartMethod(std::string_view pattern);

// Where the leftmost match of pattern in text lies, [start, end), for a
// pattern whose every match is non-empty and begins at the start of a line
// with one of the bytes of firsts: the pattern is tried anchored at those
// line starts alone, in order. The same span as an unanchored search; false
// when there is none.
// With seconds given, only lines whose second byte is one of them are tried
// (every match must have one there).
bool FindAtLineStarts(std::string_view text, const RE2& pattern, std::string_view firsts,
                      int64_t& start, int64_t& end, std::string_view seconds = {});

// Where the leftmost match of pattern in text that starts at or after from
// and before bound lies, [start, end), for a pattern without assertions and
// a from before which no match starts: the pattern is tried anchored at the
// positions candidates gives, in order. The same span as an unanchored
// search when that one starts before bound; false when no match starts
// there, with next set to the first candidate not tried (text.size() when
// there is none): no match starts before it.
//
// A try that fails may have read the text to its end, so with budget given,
// each one takes the bytes from where it starts to the end of text from it;
// once budget is below 0 the search stops there, false, next at the
// candidate it stopped before (the caller then searches as it would without
// candidates, which reads each byte once).
bool FindAtCandidates(std::string_view text, const RE2& pattern, const CandidateMethod& candidates,
                      size_t from, size_t bound, int64_t& start, int64_t& end, size_t& next,
                      int64_t* budget = nullptr);
// Hand-written recogniser of the closing pattern of a block opened with
// fence ("(?m)^\s*" and the fence, which begins with a byte other than a
// blank): where its leftmost match in text lies, [start, end); false when
// there is none.
bool FindClosingFence(std::string_view text, std::string_view fence, int64_t& start, int64_t& end);

// The candidates of a pattern whose every match begins with one of bytes.
CandidateMethod ByteCandidates(std::string_view bytes);
// The candidates of a pattern whose every match begins with one of the bytes
// of sequence[0], then one of sequence[1], and so on: tries at the other
// bytes of the first set are not made.
CandidateMethod SequenceCandidates(std::vector<std::string> sequence);

// One pattern text searched with the default pattern method (Match);
// prefilter and plain_search are on.
PGLModule NewPGLModule(ModuleMethod method, int mode, std::string_view pattern);
// Every pattern text compiled in order; the record's method searches.
PGLModule NewPGLModule(ModuleMethod method, int mode, PGLModulePattern pattern);

// The options read from a document's options block.
using PGLOptions = std::map<std::string, std::string>;

class Pergal {
 public:
  Pergal() = default;
  Pergal(const Pergal&) = delete;
  Pergal& operator=(const Pergal&) = delete;
  virtual ~Pergal() = default;

  // Module keys in priority order (the tie-break of Analyse).
  std::vector<std::string> keys;
  // Key to module.
  std::map<std::string, PGLModule, std::less<>> modules;
  // Outside host names and domains the modules consult (PGLSettings.hpp).
  PGLSettings settings;

  // Renders a whole document with a fresh context: reads and removes the
  // options block, renders the text of every Pergal block through build and
  // passes everything around the blocks through unchanged.
  std::pair<std::string, PGLOptions> Process(std::string_view data, int language,
                                             std::string_view path) const;
  // The same within an existing rendering (included whole documents).
  std::pair<std::string, PGLOptions> Process(std::string_view data, int language,
                                             std::string_view path, PGLContext& context) const;
  // Process appending the HTML to out; returns the options.
  PGLOptions ProcessInto(std::string& out, std::string_view data, int language,
                         std::string_view path, PGLContext& context) const;
  // The HTML of one Pergal block.
  std::string build(std::string_view data, int language, std::string_view path,
                    PGLContext& context) const;
  // build appending to out.
  void BuildInto(std::string& out, std::string_view data, int language, std::string_view path,
                 PGLContext& context) const;
  // data analysed with the modules active in mode.
  std::string Analyse(std::string_view data, int language, int mode, std::string_view path,
                      PGLContext& context) const;
  // Analyse appending to out (which data must not point into). Virtual so
  // that a test can put a plain reference loop in its place under the same
  // modules: every nested analysis (module methods, build, includes) comes
  // back through it.
  virtual void AnalyseInto(std::string& out, std::string_view data, int language, int mode,
                           std::string_view path, PGLContext& context) const;
  // A heading id for text, unique within the rendering, recorded in context.
  std::string Id(std::string_view text, PGLContext& context) const;
  // Forgets the ids handed out in context.
  void ResetIds(PGLContext& context) const;

  // The module registered under key, or null.
  const PGLModule* Module(std::string_view key) const;

  // The modules active in mode (0 to 3), in key order.
  const std::vector<const PGLModule*>& Active(int mode) const { return active_[mode & 3]; }
  // For the modules Active(mode), in order: whether each may match in data.
  // A module with prefilter on is false when its first pattern matches
  // nowhere in data (one combined search over all of them); every other
  // module is true. Returns false, and leaves may as it was, when mode has
  // no combined search (block level has none) or the search gave up.
  bool MayMatch(std::string_view data, int mode, std::vector<char>& may) const;

  // Fills keys and modules and prepares the per-mode module lists; used by
  // NewPergal.
  void Register(std::string key, PGLModule module);
  void Seal();

 private:
  // Module pointers in key order, with their modes.
  std::vector<const PGLModule*> ordered_;
  // Active modules for the modes 0 to 3.
  std::vector<const PGLModule*> active_[4];
  // Per mode of running text (1 to 3), the first patterns of the active
  // modules with prefilter on, as one set, and for each of its entries the
  // module's index in active_.
  std::unique_ptr<RE2::Set> prefilter_[4];
  std::vector<size_t> prefilter_items_[4];
  // The bit of each byte in the modules' needs_bits (0 for a byte no module
  // needs), when the needed bytes are 64 at most (need_bits_ set).
  std::array<uint64_t, 256> need_bit_{};
  bool need_bits_ = false;
  // The bytes the modules searched at line starts begin with.
  std::array<bool, 256> line_first_{};
  // Per mode, the bits of every active module's needs, and whether an active
  // module needs no byte: without such a module, a short text that holds
  // none of those bytes is copied through as it is.
  uint64_t mode_needs_[4] = {};
  bool mode_needless_[4] = {true, true, true, true};
  // Closing patterns of the fences a block can be opened with (the blocks
  // are closed by FindClosingFence, which stands for them).
  std::map<std::string, std::unique_ptr<const RE2>, std::less<>> closing_;
};

// Builds the engine with its 23 modules; settings hold the outside host names
// and domains (their defaults unless the caller gives its own).
std::shared_ptr<Pergal> NewPergal(PGLSettings settings = {});
// What NewPergal does to its new engine: registers the 23 modules in engine
// (empty until then) and seals it. An engine of a derived type gets the same
// registry this way.
void RegisterPergalModules(Pergal& engine, PGLSettings settings = {});

// data without the indentation common to its non-empty lines.
std::string PGLRemoveDefaultTabulations(std::string_view data);
// data with the first indentation bytes of every line taken off (all of a
// shorter line): Replace(data, RE_LINES, ...) cutting each match, in one
// pass.
std::string RemoveIndentation(std::string_view data, size_t indentation);
// "<", ">" and "&" written as entities, in one pass.
std::string FilterHTMLSpecialCharacters(std::string_view text);
// The same appended to out.
void AppendFilteredHTML(std::string& out, std::string_view text);
// text with the match (found in text) replaced by the next protective mark;
// the matched text is appended to fragments. Unchanged when !matches.Ok.
std::string MarkReplace(std::string_view text, const PatternMatch& matches,
                        std::vector<std::string>& fragments);
// Every protective mark replaced by its fragment, marks inside restored
// fragments included. A mark never expands inside its own fragment, a number
// out of range restores nothing, and no mark text is left in the result.
std::string RestoreMarks(std::string_view text, const std::vector<std::string>& fragments);
// Hand-written recogniser of PGL.item_mark.pattern
// ("\#{3}\@\&{2}_([0-9]+)_\&{2}\@\#{3}"): where its leftmost match in text
// lies, [start, end), and the digits of its number (group 1); false when
// there is none. RestoreMarks finds marks with it.
bool FindItemMark(std::string_view text, size_t& start, size_t& end, std::string_view& digits);

// Group 0 as it stands (for HTML), the stand-in method of modules whose
// rendering is not written yet.
void MatchedText(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                 std::string_view path, PGLContext& context);

}  // namespace qim::pergal
