/*
 * Makes debug lines and passes them to DebugWriter. A DebugLine chooses a buffer, starts it with
 * the call site's location, collects items through the DebugAppend overloads and is ended by
 * Write; its destructor then releases the buffer. The location comes from a stack frame whose
 * function text has been cut down to a qualified name. The location cache and the line buffer
 * belong to the thread, so using them takes no lock.
 */
#include "Models/DebugModel.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "Models/DebugWriter.hpp"
#include "Utils/Utils.hpp"

namespace qim::models {

DebugStackLineModel NewDebugStackLineModel(int64_t line, std::string file, std::string method) {
  // The struct declares Method before File, the reverse of the parameters, so the two are swapped
  // here on purpose.
  return DebugStackLineModel{line, std::move(method), std::move(file)};
}

DebugStackLineModel NewDebugStackLineFromMatch(const utils::PatternMatch& match) {
  DebugStackLineModel frame;
  if (match.Groups.size() < 5) return frame;
  int64_t line = 0;
  const std::string& digits = match.Groups[4];
  // On missing digits or a number out of range, from_chars leaves line at 0.
  std::from_chars(digits.data(), digits.data() + digits.size(), line);
  return NewDebugStackLineModel(line, match.Groups[3], match.Groups[1]);
}

std::string QualifiedFunctionName(std::string_view pretty) {
  // "void qim::drivers::HTTPDriver::listen(Writer&, const Request&) const"
  // -> "qim::drivers::HTTPDriver::listen". Template arguments and parameter
  // lists are skipped by bracket depth; the name is the last word before the
  // outermost parameter list.
  size_t open = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    // Parentheses inside template brackets are not taken for the parameter list, and the '>' of
    // "->" closes nothing.
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0 && !(i > 0 && pretty[i - 1] == '-')) {
      --depth;
    } else if (c == '(' && depth == 0) {
      // "operator()" keeps its own parentheses.
      if (i >= 8 && pretty.substr(i - 8, 8) == "operator" && pretty.substr(i, 2) == "()") {
        // Together with the loop's own step this passes both parentheses, so "bool
        // A::operator()(int)" is cut at the second '(' and keeps "bool A::operator()".
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  // When no parameter list was found, open is npos and the whole text is kept.
  std::string_view head = pretty.substr(0, open);
  // The name starts after the last space outside template brackets.
  size_t start = 0;
  // This scan runs backwards, so '>' enters brackets and '<' leaves them. "void a::f<int, long>"
  // passes the space after the comma and stops at the one after "void", keeping the arguments in
  // the name.
  depth = 0;
  for (size_t i = head.size(); i-- > 0;) {
    const char c = head[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  // A pointer or reference return type can leave its sign on the name: "char *a::f" yields "*a::f"
  // here, and the sign is then stripped.
  std::string_view name = head.substr(start);
  while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
  return std::string(name.empty() ? pretty : name);
}

DebugStackLineModel NewDebugStackLineFromLocation(const SourceLocation& location) {
  return NewDebugStackLineModel(location.line(), location.file_name(),
                                QualifiedFunctionName(location.function_name()));
}

std::vector<DebugStackLineModel> ParseTraceStack(std::string_view trace) {
  std::vector<DebugStackLineModel> frames;
  const auto& P = utils::Patterns();
  // Replace serves only to visit the matches; the text it builds is thrown away.
  P.Replace(trace, P.RE_TRACE_STACK, utils::PatternReplacer([&](const utils::PatternMatch& m) {
              frames.push_back(NewDebugStackLineFromMatch(m));
              return std::string();
            }));
  return frames;
}

std::vector<DebugStackLineModel> GetTraceStack(int i, SourceLocation location) {
  std::vector<DebugStackLineModel> frames;
  if (i == 0) frames.push_back(NewDebugStackLineFromLocation(location));
  return frames;
}

std::string DebugLocation(const DebugStackLineModel& frame) {
  std::string out = ">[DEV]>[";
  out += std::to_string(frame.Line);
  out += ']';
  out += frame.File;
  out += '(';
  out += frame.Method;
  out += "): ";
  return out;
}

void DebugAppend(std::string& out, std::string_view item) {
  out.append(item);
}
// The returned reference stays good for the thread's lifetime: entries are never erased, and an
// unordered_map does not move its elements when it grows.
const std::string& DebugLocationAt(const SourceLocation& location) {
  // Keyed by the texts' addresses: equal addresses name equal texts, so a
  // key can only ever stand for one location part.
  struct Site {
    const char* file;
    const char* function;
    uint_least32_t line;
    bool operator==(const Site&) const = default;
  };
  struct SiteHash {
    size_t operator()(const Site& site) const noexcept {
      // Hashes the pointers, not the characters, which matches how Site compares.
      size_t h = std::hash<const void*>{}(site.file);
      h = h * 31 + std::hash<const void*>{}(site.function);
      return h * 31 + site.line;
    }
  };
  thread_local std::unordered_map<Site, std::string, SiteHash> known;
  const Site site{location.file_name(), location.function_name(), location.line()};
  auto found = known.find(site);
  if (found == known.end()) {
    found = known.emplace(site, DebugLocation(NewDebugStackLineFromLocation(location))).first;
  }
  return found->second;
}

void DebugAppend(std::string& out, std::nullptr_t) {
  out += "nil";
}
void DebugAppend(std::string& out, bool item) {
  out += item ? "true" : "false";
}

void DebugAppendSigned(std::string& out, int64_t item) {
  out += std::to_string(item);
}
void DebugAppendUnsigned(std::string& out, uint64_t item) {
  out += std::to_string(item);
}

void DebugAppendReal(std::string& out, double item) {
  // NaN and the infinities are handled first because printf's text for them has no exponent to
  // widen.
  if (std::isnan(item)) {
    out += "NaN";
    return;
  }
  if (std::isinf(item)) {
    out += item > 0 ? "+Inf" : "-Inf";
    return;
  }
  // +3.808000e+004: sign, one digit, six decimals, a three-digit exponent.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%+.6e", item);
  std::string s(buf);
  const size_t e = s.find('e');
  if (e != std::string::npos) {
    // Skips the 'e' and the exponent's sign: 38080 prints as "+3.808000e+04", and its "04" is
    // padded to "004".
    std::string exponent = s.substr(e + 2);
    while (exponent.size() < 3) exponent.insert(0, "0");
    s = s.substr(0, e + 2) + exponent;
  }
  out += s;
}

void DebugPrintJSON(std::string& out, const utils::Value& item) {
  std::string json = utils::JSONEncode(item);
  out += json.empty() ? "[object]" : json;
}

void DebugAppend(std::string& out, const utils::Value& item) {
  // A text at the top level is written raw, while one inside a list or dictionary goes through
  // JSON with its container.
  switch (item.kind()) {
    case Kind::Null:
      out += "nil";
      return;
    case Kind::String:
    case Kind::Bytes:
      out += item.as_string();
      return;
    case Kind::Bool:
      DebugAppend(out, item.as_bool());
      return;
    case Kind::Float32:
    case Kind::Float64:
      DebugAppendReal(out, item.as_double());
      return;
    default:
      if (item.is_signed_integer()) {
        DebugAppendSigned(out, item.as_int());
      } else if (item.is_unsigned_integer()) {
        DebugAppendUnsigned(out, item.as_uint());
      } else {
        DebugPrintJSON(out, item);
      }
  }
}

namespace {

// A buffer that grew past this for one long line is let go afterwards.
constexpr size_t kKeptLineCapacity = size_t{16} << 10;

// While busy is set, a DebugLine on this thread is using text, and a second one started meanwhile
// must go elsewhere.
struct LineBuffer {
  std::string text;
  bool busy = false;
};
thread_local LineBuffer line_buffer;

}  // namespace

// Tries the thread's held lines first, then its reusable buffer, and otherwise stays with own_.
DebugLine::DebugLine(const SourceLocation& location) : text_(&own_) {
  if (std::string* held = DebugWriter::BeginHeldLine()) {
    // Made in place among the lines the thread holds.
    in_place_ = true;
    text_ = held;
    // Appends, because the buffer may already contain earlier held lines; the other two buffers
    // are overwritten instead.
    text_->append(DebugLocationAt(location));
    return;
  }
  if (!line_buffer.busy) {
    line_buffer.busy = true;
    borrowed_ = true;
    text_ = &line_buffer.text;
  }
  text_->assign(DebugLocationAt(location));
}

DebugLine::~DebugLine() {
  if (in_place_) {
    // A line abandoned before Write, for example by an exception while an item is appended, is cut
    // off so that no partial line remains among the held ones.
    if (!written_) DebugWriter::DropHeldLine();
    return;
  }
  // A line in own_ must leave the shared buffer alone, since the outer line is still using it.
  if (!borrowed_) return;
  if (line_buffer.text.capacity() > kKeptLineCapacity) {
    // The swap frees the memory, which clear would keep.
    std::string().swap(line_buffer.text);
  } else {
    line_buffer.text.clear();
  }
  line_buffer.busy = false;
}

void DebugLine::Write() {
  *text_ += '\n';
  if (in_place_) {
    // Must be set, or the destructor would drop a line already handed over. Text must not be used
    // after this, as the held buffer may be emptied.
    written_ = true;
    DebugWriter::Get().EndHeldLine();
    return;
  }
  DebugWrite(*text_);
}

void DebugWrite(std::string_view line) {
  // By the time this returns the line has been copied or written, so the caller may reuse its
  // buffer.
  DebugWriter::Get().Write(line);
}

void DebugFlush() {
  // Hands over the calling thread's own held lines first, then waits until they are written.
  DebugWriter::Get().Flush();
}

}  // namespace qim::models
