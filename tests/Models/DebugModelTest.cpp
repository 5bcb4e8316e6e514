/*
 * Prints debug lines while standard error points at a temporary file, then compares the captured
 * text with the expected location prefix and items. It covers nested and dropped lines, with and
 * without a hold on the thread, and the written form of each kind of item. Two further tests need
 * no capture: they check how a function name is cut from the compiler's signature text and how a
 * stack trace is split into frames.
 */
#include "Models/DebugModel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "Models/DebugWriter.hpp"

namespace qim::models {
namespace {

// Runs fn with standard error sent to a file and returns what was written.
template <class Fn>
std::string CaptureStderr(Fn&& fn) {
  // This must be a writable array, because mkstemp puts the real name over the X characters.
  char path[] = "/tmp/qim-debug-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  fn();
  // Must run before standard error is restored; lines still buffered would otherwise go to the
  // original descriptor and be missing from the file.
  DebugFlush();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  // Opening the path anew reads from the start of the file, whatever offset fd was left at.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

// Stores the number of the line just below the assignment, so the print must stay directly under
// it; even a comment put between them breaks the location test.
void CallerFunction(int* line) {
  *line = __LINE__ + 1;
  DebugPrint("a", 1, nullptr);
}

TEST(DebugModelTest, LocationIsTheCallersLineFileAndFunction) {
  int line = 0;
  std::string out = CaptureStderr([&] { CallerFunction(&line); });
  // Items follow one another with no separator and a null pointer is written as nil, which turns
  // "a", 1, nullptr into a1nil.
  EXPECT_EQ(out, ">[DEV]>[" + std::to_string(line) + "]" + __FILE__ +
                     "(qim::models::{anonymous}::CallerFunction): a1nil\n");
  std::string empty = CaptureStderr([] { DebugPrint(); });
  EXPECT_TRUE(empty.ends_with("): \n")) << empty;
}

// A line made while another is being made on the same thread (an item whose
// writing prints) gets a buffer of its own: both lines come out whole, the
// inner one first. A line dropped unwritten leaves nothing. The same holds
// for a thread that holds its lines, where a line is made in place.
TEST(DebugModelTest, ALineMadeWhileAnotherIsBeingMadeStaysApart) {
  for (bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "holding" : "not holding");
    std::string out = CaptureStderr([holding] {
      // Being local to the callback, the hold ends before CaptureStderr flushes and restores
      // standard error.
      std::optional<DebugWriter::Hold> hold;
      if (holding) hold.emplace();
      DebugPrint("before");
      {
        // The outer line is begun first but written last, so the inner one has to come out ahead
        // of it.
        DebugLine outer(SourceLocation::current());
        outer.Text() += "outer-";
        DebugPrint("inner");
        outer.Text() += "end";
        outer.Write();
      }
      {
        DebugLine dropped(SourceLocation::current());
        dropped.Text() += "dropped";
      }
      DebugPrint("after");
    });
    // Each search includes the end of the prefix and the newline, so a line that was split or
    // mixed with another would not be found.
    const size_t before = out.find("): before\n");
    const size_t inner = out.find("): inner\n");
    const size_t outer = out.find("): outer-end\n");
    const size_t after = out.find("): after\n");
    ASSERT_NE(before, std::string::npos) << out;
    ASSERT_NE(inner, std::string::npos) << out;
    ASSERT_NE(outer, std::string::npos) << out;
    ASSERT_NE(after, std::string::npos) << out;
    EXPECT_LT(before, inner);
    EXPECT_LT(inner, outer);
    EXPECT_LT(outer, after);
    EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
    // Four lines are written: before, inner, outer and after. The dropped one must not leave even
    // a newline.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  }
}

// Floating-point items have a sign, six decimals and an exponent of at least three digits, so
// 38080.0 becomes +3.808000e+004. Numbers inside a Value are written as in JSON instead, giving
// [[1,2],3]. Pointers show a star and the value they point to, except the bool pointer, which
// prints as plain true. One-byte integers print as numbers, not characters.
TEST(DebugModelTest, ItemsAreWrittenByKind) {
  int five = 5;
  int* none = nullptr;
  double half = 0.5;
  bool yes = true;
  std::string text = "t";
  struct Case {
    std::function<void()> print;
    std::string items;
  };
  const Case cases[] = {
      {[&] { DebugPrint(38080.0); }, "+3.808000e+004"},
      {[&] { DebugPrint(0.5f); }, "+5.000000e-001"},
      {[&] { DebugPrint(-1e-300); }, "-1.000000e-300"},
      {[&] { DebugPrint(std::numeric_limits<double>::quiet_NaN()); }, "NaN"},
      {[&] { DebugPrint(-std::numeric_limits<double>::infinity()); }, "-Inf"},
      {[&] { DebugPrint(&five); }, "*5"},
      {[&] { DebugPrint(none); }, "*nil"},
      {[&] { DebugPrint(&half); }, "*+5.000000e-001"},
      {[&] { DebugPrint(&text); }, "*t"},
      {[&] { DebugPrint(&yes); }, "true"},
      {[&] { DebugPrint(uint8_t{200}, int8_t{-3}, false); }, "200-3false"},
      {[&] {
         DebugPrint(Value::list({Value::list({1.0, 2.0}), 3.0}));
       },
       "[[1,2],3]"},
      {[&] {
         DebugPrint(Value(Dict{{"b", "<"}, {"a", Value()}}));
       },
       R"({"a":null,"b":"\u003c"})"},
      {[&] { DebugPrint("line\nbreak"); }, "line\nbreak"},
      {[&] { DebugPrint(Value(Handler())); }, "[object]"},
  };
  for (const auto& c : cases) {
    std::string out = CaptureStderr(c.print);
    const size_t start = out.find("): ");
    ASSERT_NE(start, std::string::npos) << out;
    // Skips the three characters of the prefix's end and compares all the rest, so an item with
    // its own newline is checked whole.
    EXPECT_EQ(out.substr(start + 3), c.items + "\n");
  }
}

// The return type, the arguments and what follows them are cut off. Spaces inside a return type's
// template arguments must not be taken for the start of the name, and the first parentheses of
// operator() belong to the name.
TEST(DebugModelTest, QualifiedFunctionNames) {
  struct Case {
    const char* pretty;
    const char* name;
  };
  const Case cases[] = {
      {"void qim::drivers::HTTPDriver::listen(Writer&, const Request&) const",
       "qim::drivers::HTTPDriver::listen"},
      {"int main()", "main"},
      {"std::vector<std::pair<int, int> > qim::F(int)", "qim::F"},
      {"qim::models::QimModel qim::application::NewQim(const Value&, std::shared_ptr<W>)",
       "qim::application::NewQim"},
      {"void qim::X<T>::Run() [with T = int]", "qim::X<T>::Run"},
      {"bool qim::A::operator()(int) const", "qim::A::operator()"},
  };
  for (const auto& c : cases) EXPECT_EQ(QualifiedFunctionName(c.pretty), c.name);
}

// The goroutine heading makes no frame; after it, two lines make one frame. The method loses its
// argument list but keeps the parentheses in (*Type), and the offset after the line number is
// dropped.
TEST(DebugModelTest, TraceStackTextParses) {
  const std::string trace =
      "goroutine 1 [running]:\n"
      "Qim/Models.(*Type).Method(0x1, 0x2)\n"
      "\t/src/Models/Debug.go:48 +0x1d\n"
      "main.main()\n"
      "\t/src/Main/Server.go:12 +0x25\n";
  auto frames = ParseTraceStack(trace);
  // Stops the test here on a wrong count, since the checks below index the frames.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Method, "Qim/Models.(*Type).Method");
  EXPECT_EQ(frames[0].File, "/src/Models/Debug.go");
  EXPECT_EQ(frames[0].Line, 48);
  EXPECT_EQ(frames[1].Method, "main.main");
  EXPECT_EQ(frames[1].Line, 12);
}

}  // namespace
}  // namespace qim::models
