// Debug lines on standard error.
//
//   DebugPrint("get:", host, port);   // unqualified: it is a macro
//   // >[DEV]>[48]/path/File.cpp(qim::drivers::HTTPDriver::listen): get:localhost8080
//
// The caller's location is captured at the call (std::source_location). Each
// line is made whole and handed to the one DebugWriter, which writes lines in
// batches: never split, interleaved or lost, and written at exit.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Utils/Patterns.hpp"
#include "Utils/Value.hpp"

namespace qim::models {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// A stand-in for standard libraries without std::source_location (libstdc++
// 12 under clang 14, the fuzzing compiler), built on the same builtins.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation location;
    location.file_ = file;
    location.function_ = function;
    location.line_ = line;
    return location;
  }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

// One frame of a call stack.
struct DebugStackLineModel {
  int64_t Line = 0;
  std::string Method;
  std::string File;
};

DebugStackLineModel NewDebugStackLineModel(int64_t line, std::string file, std::string method);
// The frame described by one match of RE_TRACE_STACK (groups 1, 3 and 4).
DebugStackLineModel NewDebugStackLineFromMatch(const utils::PatternMatch& match);
// The frame of a captured source location; the function name is reduced to
// its qualified name ("qim::drivers::HTTPDriver::listen").
DebugStackLineModel NewDebugStackLineFromLocation(const SourceLocation& location);
// The frames of a stack-trace text, innermost first (one per RE_TRACE_STACK
// match).
std::vector<DebugStackLineModel> ParseTraceStack(std::string_view trace);
// The qualified function name inside a compiler's pretty function text.
std::string QualifiedFunctionName(std::string_view pretty);

// The location part: ">[DEV]>[<line>]<file>(<method>): ".
std::string DebugLocation(const DebugStackLineModel& frame);
// The location part of a call site, made once per thread and call site (a
// call site's location names the same texts every time).
const std::string& DebugLocationAt(const SourceLocation& location);

// Writing items.
void DebugAppend(std::string& out, const utils::Value& item);
void DebugAppend(std::string& out, std::string_view item);
inline void DebugAppend(std::string& out, const std::string& item) {
  out += item;
}
inline void DebugAppend(std::string& out, const char* item) {
  out += item ? std::string_view(item) : std::string_view("nil");
}
void DebugAppend(std::string& out, std::nullptr_t);
void DebugAppend(std::string& out, bool item);
void DebugAppendSigned(std::string& out, int64_t item);
void DebugAppendUnsigned(std::string& out, uint64_t item);
void DebugAppendReal(std::string& out, double item);
void DebugPrintJSON(std::string& out, const utils::Value& item);

template <class T>
void DebugAppend(std::string& out, const T& item);

// A reference: "*" and the value, or "*nil". References to booleans and to
// anything but texts and numbers are written as JSON.
template <class T>
void DebugPrintPointer(std::string& out, const T* item) {
  using U = std::remove_cv_t<T>;
  constexpr bool scalar = std::is_arithmetic_v<U> && !std::is_same_v<U, bool>;
  constexpr bool text = std::is_same_v<U, std::string>;
  if constexpr (scalar || text) {
    if (!item) {
      out += "*nil";
      return;
    }
    out += '*';
    DebugAppend(out, *item);
  } else if constexpr (std::is_same_v<U, utils::Value>) {
    if (!item) {
      out += "null";
      return;
    }
    if (item->is_string() || item->is_number()) out += '*';
    DebugAppend(out, *item);
  } else {
    if (!item) {
      out += "null";
      return;
    }
    DebugAppend(out, *item);
  }
}

template <class T>
void DebugAppend(std::string& out, const T& item) {
  if constexpr (std::is_same_v<T, bool>) {
    out += item ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    DebugAppendSigned(out, item);
  } else if constexpr (std::is_integral_v<T>) {
    DebugAppendUnsigned(out, item);
  } else if constexpr (std::is_floating_point_v<T>) {
    DebugAppendReal(out, item);
  } else if constexpr (std::is_pointer_v<T>) {
    DebugPrintPointer(out, item);
  } else if constexpr (requires { std::shared_ptr<typename T::element_type>(item); }) {
    DebugPrintPointer(out, item.get());
  } else {
    DebugPrintJSON(out, utils::Value(item));
  }
}

// Hands one finished line to the writer of standard error.
void DebugWrite(std::string_view line);
// Returns once every line made so far is written.
void DebugFlush();

// The text of one debug line while it is being made: the calling thread's
// own buffer, reused from line to line, or the end of the lines the thread
// holds (DebugWriter::Hold), where the line stays once written (a line made
// while another is being made on the same thread gets a buffer of its own).
class DebugLine {
 public:
  // Starts the line with the location part of a call site.
  explicit DebugLine(const SourceLocation& location);
  ~DebugLine();
  DebugLine(const DebugLine&) = delete;
  DebugLine& operator=(const DebugLine&) = delete;

  std::string& Text() { return *text_; }
  // Ends the line and hands it to the writer.
  void Write();

 private:
  std::string own_;
  std::string* text_;
  bool borrowed_ = false;
  bool in_place_ = false;  // made among the lines the thread holds
  bool written_ = false;
};

// Writes one debug line located at the given source location.
template <class... Items>
void DebugPrintAt(const SourceLocation& location, const Items&... items) {
  DebugLine line(location);
  (DebugAppend(line.Text(), items), ...);
  line.Write();
}

// The frames of the calling thread's stack, innermost first, starting i levels
// above the caller. Only the caller's own frame is known (captured at the
// call); deeper frames are not recorded.
std::vector<DebugStackLineModel> GetTraceStack(int i,
                                               SourceLocation location = SourceLocation::current());

}  // namespace qim::models

// DebugPrint(items...): one line located at the call. Call it unqualified;
// it captures the caller's source location at the call site.
#define DebugPrint(...) \
  ::qim::models::DebugPrintAt(::qim::models::SourceLocation::current() __VA_OPT__(, ) __VA_ARGS__)
