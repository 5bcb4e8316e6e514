// The program's command line: none is needed to serve; --help and --version
// answer and end; anything else is refused.
//
//   if (argc > 1) return qim::main::RunCommandLine({argv + 1, argv + argc}, "1.0.0");
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qim::main {

// The text --help prints.
std::string HelpText();

// Answers the given arguments (the program name left out, at least one):
// --help prints HelpText() and --version the version on standard output,
// status 0; anything else prints one line on standard error, status 2. The
// result is the exit status.
int RunCommandLine(std::span<char* const> arguments, std::string_view version);

}  // namespace qim::main
