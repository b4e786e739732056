#pragma once
// The command line of mvconsole, read before anything else starts.
//
//   mvconsole [-d DIR] [--headless] [--log-max-bytes N] [--log-keep N] [window options]
//   mvconsole --help | --version
//
// Options the console does not know that begin with a single '-' (such as -platform offscreen)
// are left for the window library; the headless console refuses them.
#include <cstdint>
#include <string>
#include <vector>

#include "apps/mvconsolelog.h"

struct MvConsoleOptions {
  bool help = false;
  bool version = false;
  bool headless = false;
  std::string dataDirectory;  // empty: the working directory
  MvConsoleLogLimits logLimits;
  std::vector<std::string> windowArguments;  // argv[0] first, then what is left for the window library
};

// Exit statuses of mvconsole.
constexpr int kMvExitOk = 0;
constexpr int kMvExitUsage = 1;    // a bad command line
constexpr int kMvExitStartup = 2;  // the console could not start (its message is on stderr)

// False with the reason in error for a bad command line.
bool MvParseConsoleOptions(int argc, char** argv, MvConsoleOptions& options, std::string& error);
const char* MvConsoleUsage();
// "mvconsole (MoravelSearch 3.5 System Console) VERSION\n"
std::string MvConsoleVersionText();
