// The program itself: started as a site owner starts it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Support/QimProcess.hpp"
#include "../Support/TempTree.hpp"

namespace qim {
namespace {

using testing::QimProcess;
using testing::TempTree;

TEST(ServerTest, WithNothingConfiguredItEndsAtOnceWithStatusZero) {
  TempTree tree;
  // Without the leak check at exit, which would give the debug writer time
  // to write on its own.
  QimProcess program(tree.Root(), {}, {"ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(program.WaitExit(), 0);
  // The debug lines of start-up are written although main returned at once.
  EXPECT_TRUE(program.Errors().starts_with(">[DEV]>[")) << program.Errors();
  EXPECT_TRUE(program.Errors().ends_with("\n")) << program.Errors();
}

// --help and --version answer on standard output and end; anything else is
// one line on standard error and status 2, and nothing is served.
TEST(ServerTest, CommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> in_output;  // texts the standard output holds
    std::string in_error;                // a text of the one error line
  };
  const std::vector<Case> cases = {
      {{"--help"},
       0,
       {"Usage:", "--version", "/JSON/Qim.settings.json", "Qim.go.settings.json",
        "Qim.go.secrets.json", "README.md"},
       ""},
      {{"--version"}, 0, {std::string("qim ") + QIM_VERSION + "\n"}, ""},
      {{"--frobnicate"}, 2, {}, "'--frobnicate'"},
      {{"-h"}, 2, {}, "'-h'"},
      {{"help"}, 2, {}, "'help'"},
      {{""}, 2, {}, "''"},
      {{"--help", "extra"}, 2, {}, "'extra'"},
      {{"--version", "--help"}, 2, {}, "'--help'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    TempTree tree;
    // A configured server would show as debug lines: none may appear.
    tree.Write("Qim.go.settings.json", R"({"http_servers":{"main":{"port":0}}})");
    QimProcess program(tree.Root(), c.arguments);
    EXPECT_EQ(program.WaitExit(), c.status);
    const std::string output = program.Output();
    const std::string errors = program.Errors();
    if (c.status == 0) {
      EXPECT_EQ(errors, "");
      for (const auto& text : c.in_output)
        EXPECT_NE(output.find(text), std::string::npos) << output;
    } else {
      EXPECT_EQ(output, "");
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;  // one line
      EXPECT_NE(errors.find(c.in_error), std::string::npos) << errors;
    }
  }
  // --version prints exactly the version line.
  TempTree tree;
  QimProcess version(tree.Root(), {"--version"});
  EXPECT_EQ(version.WaitExit(), 0);
  EXPECT_EQ(version.Output(), std::string("qim ") + QIM_VERSION + "\n");
}

}  // namespace
}  // namespace qim
