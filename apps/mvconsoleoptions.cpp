/*
 * Turns the command line of mvconsole into MvConsoleOptions and holds its help and version texts.
 * The parser walks the arguments from left to right; one lambda recognises a long option in both
 * spellings, another fetches its value, and ParseNumber checks the numeric ones. The first bad
 * argument ends the parse with its reason in error, and the options are then only partly filled.
 * Help and version merely set flags, so the arguments after them are still checked.
 */
#include "apps/mvconsoleoptions.h"

#include <charconv>
#include <cstring>
#include <string_view>

#ifndef MV_VERSION
// Used only when the build does not define the version itself.
#define MV_VERSION "3.5"
#endif

namespace {

// The whole text must be the number: an empty text, "12x", "+5" or a value too large for the type
// fails and leaves out unchanged. For the unsigned byte limit "-1" fails here too, while for the
// int it parses and is left to the caller's range check.
template <typename Number>
bool ParseNumber(std::string_view text, Number& out) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

}  // namespace

const char* MvConsoleUsage() {
  // The defaults named in this text repeat those of MvConsoleLogLimits (4u << 20 is 4194304, and 4
  // files) and must change with them.
  return "Usage: mvconsole [-d DIR] [--headless] [options]\n"
         "The operator console of MoravelSearch 3.5: finds the machines of the LAN, crawls their shares and FTP\n"
         "sites, and compiles the search databases. It runs in its data directory (moravel.ini, data/, temp/index/).\n"
         "\n"
         "  -d, --data-dir DIR     the data directory (default: the working directory)\n"
         "      --headless         run without a window, as a service: the scanners start each second while\n"
         "                         searching is enabled\n"
         "      --log-max-bytes N  rotate a panel's log file before it grows past N bytes (default 4194304)\n"
         "      --log-keep N       rotated log files kept per panel (default 4)\n"
         "  -h, --help             show this help and exit\n"
         "  -V, --version          show the version and exit\n"
         "\n"
         "Every panel's lines go to data/logs/<panel>.log (ping, index, ipmap, maintenance, searchmonitor), in\n"
         "both modes. In both, SIGUSR1 starts a maintenance run, SIGHUP reopens the log files, SIGINT or\n"
         "SIGTERM stops the console. `mvctl status|maintain|enable|disable` talks to a running console through the socket\n"
         "data/mvconsole.sock. Other options beginning with '-' go to the window library (for example\n"
         "-platform offscreen).\n"
         "\n"
         "moravel.ini's MaintenanceEvery (seconds; 0 or absent: only on request) starts maintenance runs on a\n"
         "schedule, in both modes. Its IndexParallel (1 to 64, default 8) is the number of machines crawled at\n"
         "once, each by the crawl helper mvcrawl beside mvconsole; 1 crawls one machine at a time.\n"
         "\n"
         "Exit status:\n"
         "  0  a normal stop\n"
         "  1  bad use: an unknown option, a missing or malformed argument\n"
         "  2  a failure at run time: the console cannot start (its message is on stderr)\n"
         "  3  searching is disabled (not an exit status of mvconsole; the other tools use it)\n";
}

std::string MvConsoleVersionText() { return std::string("mvconsole (MoravelSearch 3.5 System Console) ") + MV_VERSION + "\n"; }

bool MvParseConsoleOptions(int argc, char** argv, MvConsoleOptions& options, std::string& error) {
  options = MvConsoleOptions{};
  // The program name is put in even when argv has none, so a size above 1 at the end means that a
  // window option was given.
  options.windowArguments.push_back(argc > 0 && argv[0] != nullptr ? argv[0] : "mvconsole");
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option's value: the next argument, or the text after '=' in --name=value.
    auto value = [&](std::string_view name, std::string& out) -> bool {
      // For "--log-keep=7" the name has 10 characters, arg[10] is '=' and the value is "7". With
      // nothing after the '=' the value is empty, which the callers refuse.
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        out = std::string(arg.substr(name.size() + 1));
        return true;
      }
      if (i + 1 >= argc) {
        error = std::string(name) + " needs a value";
        return false;
      }
      // Moves the outer loop's index too, so the value is not read again as an option. It is taken
      // even when it begins with '-'.
      out = argv[++i];
      return true;
    };
    auto is = [&](std::string_view name) {
      // The '=' must follow the full name, so "--log-keeper" is not taken for "--log-keep". Short
      // options have no '=' form.
      return arg == name || (name.substr(0, 2) == "--" && arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                             arg[name.size()] == '=');
    };
    std::string text;
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "-V" || arg == "--version") {
      options.version = true;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "-d" || is("--data-dir")) {
      if (!value(arg == "-d" ? "-d" : "--data-dir", text)) return false;
      if (text.empty()) {
        error = "the data directory must not be empty";
        return false;
      }
      options.dataDirectory = text;
    } else if (is("--log-max-bytes")) {
      if (!value("--log-max-bytes", text)) return false;
      if (!ParseNumber(text, options.logLimits.maxBytes) || options.logLimits.maxBytes == 0) {
        error = "--log-max-bytes needs a positive number of bytes, not '" + text + "'";
        return false;
      }
    } else if (is("--log-keep")) {
      if (!value("--log-keep", text)) return false;
      if (!ParseNumber(text, options.logLimits.keep) || options.logLimits.keep < 0 || options.logLimits.keep > 99) {
        error = "--log-keep needs a number from 0 to 99, not '" + text + "'";
        return false;
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      // A window library option, with its value when one follows (-platform offscreen).
      options.windowArguments.emplace_back(arg);
      // Whether the option takes a value is not known here, so a next argument without a leading
      // '-' goes along with it. In "-platform offscreen --headless" the first two are passed on
      // and the third is parsed as usual.
      if (i + 1 < argc && argv[i + 1][0] != '-') options.windowArguments.emplace_back(argv[++i]);
    } else {
      // Reached by a bare word, a lone "-" and an unknown option with two dashes.
      error = "unknown argument '" + std::string(arg) + "'";
      return false;
    }
  }
  // Tested after the loop, so it does not matter whether --headless comes before or after the
  // window option.
  if (options.headless && options.windowArguments.size() > 1) {
    error = "the headless console takes no window option ('" + options.windowArguments[1] + "')";
    return false;
  }
  return true;
}
