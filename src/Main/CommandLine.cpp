/*
 * Handles a start with arguments by trying two exact matches on a lone argument; whatever falls
 * through is refused, after choosing which argument to name in the message. Nothing is started or
 * ended here: the status goes back to the caller.
 */
#include "Main/CommandLine.hpp"

#include <cstdio>

namespace qim::main {

// The document names are plain text, tied to no loading code, so a change to the lookup has to be
// repeated here.
std::string HelpText() {
  return "qim: a small self-hosted web application server.\n"
         "\n"
         "Usage:\n"
         "  qim            serve the applications its settings describe, until every\n"
         "                 configured HTTP server has stopped listening\n"
         "  qim --help     show this text\n"
         "  qim --version  show the version\n"
         "\n"
         "At start qim reads its settings and its secrets from these documents:\n"
         "  settings: /Public/json/Qim.settings.json     /JSON/Qim.settings.json\n"
         "            /Public/json/Qim.go.settings.json  /JSON/Qim.go.settings.json\n"
         "            Qim.go.settings.json\n"
         "  secrets:  the same five with \"secrets\" for \"settings\" (Qim.go.secrets.json)\n"
         "Each name is looked for as it is (from the file-system root; the last one\n"
         "from the working directory), then below the folder holding the qim program,\n"
         "its parent and its grandparent; the first place where it exists is read.\n"
         "Every other file (translations, applications, servers, routes) is named by\n"
         "keys in these documents.\n"
         "Debug lines go to standard error.\n"
         "\n"
         "More: README.md at the top of Qim's source tree.\n";
}

int RunCommandLine(std::span<char* const> arguments, std::string_view version) {
  // An empty list gives an empty first argument, which matches neither option and ends in the
  // refusal.
  const std::string_view first = arguments.empty() ? "" : arguments[0];
  if (arguments.size() == 1 && first == "--help") {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (arguments.size() == 1 && first == "--version") {
    // A string_view need not end in NUL, so its length is passed as the precision.
    std::printf("qim %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }
  const bool known = first == "--help" || first == "--version";
  // Names the argument that is really out of place: "--help x" blames x, since --help alone is
  // valid, while "x --help" also blames x as the unknown first one.
  const std::string_view wrong = known && arguments.size() > 1 ? arguments[1] : first;
  std::fprintf(stderr, "qim: unexpected argument '%.*s' (see qim --help)\n",
               static_cast<int>(wrong.size()), wrong.data());
  return 2;
}

}  // namespace qim::main
