// mvconsole: the operator console. The process-wide objects are the application object and the
// service host, constructed in that order (and destroyed in the reverse order at exit); the host
// reads moravel.ini and the data files of the data directory (-d DIR, else the working directory).
// With --headless the console runs without a window (and without the window library).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "apps/mvconsolelog.h"
#include "apps/mvconsoleoptions.h"
#include "apps/mvheadless.h"
#include "apps/mvservicehost.h"
#include "interface/mvconsoleapp.h"

static MvConsoleApp theApp;
static MvServiceHost theHost;

int main(int argc, char** argv) {
  MvConsoleOptions options;
  std::string error;
  if (!MvParseConsoleOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "mvconsole: %s\nTry 'mvconsole --help'.\n", error.c_str());
    return kMvExitUsage;
  }
  if (options.help) {
    std::fputs(MvConsoleUsage(), stdout);
    return kMvExitOk;
  }
  if (options.version) {
    std::fputs(MvConsoleVersionText().c_str(), stdout);
    return kMvExitOk;
  }
  // The host takes the working directory as its data directory.
  if (!options.dataDirectory.empty() && ::chdir(options.dataDirectory.c_str()) != 0) {
    std::fprintf(stderr, "mvconsole: cannot use the data directory %s: %s\n", options.dataDirectory.c_str(),
                 std::strerror(errno));
    return kMvExitStartup;
  }
  if (options.headless) return MvRunHeadless(options);

  MvReopenConsoleLogsOnSighup();
  theHost.SetConsoleLog(MvMakeConsoleLog(options.logLimits));
  std::vector<char*> windowArgv;
  for (std::string& arg : options.windowArguments) windowArgv.push_back(arg.data());
  windowArgv.push_back(nullptr);
  const int status = theApp.Run(static_cast<int>(windowArgv.size() - 1), windowArgv.data());
  theHost.SetConsoleLog(nullptr);
  return status;
}
