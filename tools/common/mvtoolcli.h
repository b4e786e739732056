#pragma once
// What the operator tools share: exit statuses, a small argument reader, the data directory
// (-d DIR or the working directory, as the console takes it) and messages that name a file.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvtool {

// Exit statuses of every program (the console's as well): 0 ok, 1 bad use, 2 a failure at run
// time, 3 searching disabled.
enum ExitStatus : int {
  kExitOk = 0,
  kExitBadUse = 1,          // unknown option, missing or malformed argument
  kExitFailure = 2,         // a failure at run time: a data directory, file or console that cannot be used
  kExitBadFile = kExitFailure,  // a file that cannot be read or written, or is malformed
  kExitSearchDisabled = 3,  // searching is disabled (or no console publishes the databases)
};

// The exit status section every tool's --help ends with (and its man page shows).
inline constexpr const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  done\n"
    "  1  bad use: an unknown option, a missing or malformed argument\n"
    "  2  a failure at run time: the data directory, a file or the console cannot be used, or a file is\n"
    "     malformed\n"
    "  3  searching is disabled (or no console publishes the search databases)\n";

// The command line of one tool: options are read wherever they stand; "--" ends them.
class ToolArgs {
 public:
  // valueOptions take the next argument (or "--opt=value"); flagOptions take none. Every option
  // of the tool must be listed in one of them. "-h" and "--help" are always known.
  // "-V" and "--version" are always known too.
  ToolArgs(int argc, char** argv, std::initializer_list<std::string_view> valueOptions,
           std::initializer_list<std::string_view> flagOptions);

  // False when the command line could not be read; Error() says why.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  bool HelpWanted() const { return Has("--help") || Has("-h"); }
  bool VersionWanted() const { return Has("--version") || Has("-V"); }

  bool Has(std::string_view option) const;
  // The last value given for option.
  std::optional<std::string> Value(std::string_view option) const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  std::vector<std::pair<std::string, std::string>> options_;
  std::vector<std::string> positional_;
  std::string error_;
};

// "<tool> (MoravelSearch 3.5 System Console) <version>\n".
std::string VersionText(const char* tool);
// The answer to a command line with an error, --help or --version: the exit status, after the
// message, the help text (help followed by kExitStatusHelp) or the version is printed. None when
// the tool goes on.
std::optional<int> AnswerHelpOrVersion(const ToolArgs& args, const char* tool, const char* help);

// The data directory: -d DIR when given, else the working directory; absolute, without a trailing
// '/'. Empty (and a message on stderr) when it is not a directory.
std::string DataDirectory(const ToolArgs& args, const char* tool);

// Prints "<tool>: <file>: <why>" on stderr and returns status.
int FileError(const char* tool, const std::string& file, const std::string& why, int status = kExitBadFile);
// Prints "<tool>: <why>" and a hint to --help on stderr; returns kExitBadUse.
int UsageError(const char* tool, const std::string& why);

// Decimal number in [min, max]; nothing else allowed.
std::optional<int64_t> ParseNumber(std::string_view text, int64_t min, int64_t max);

// Reads the whole file. False with why (and *missing true when it does not exist) otherwise.
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* why, bool* missing = nullptr);

// True when a console holds the data directory's lock (kConsoleLockFile) now; *holderPid is the pid it wrote (0 when
// unknown). Only looks: never takes the lock nor creates the file, so a starting console is never
// turned away by a tool.
bool ConsoleHoldsLock(const std::string& dataDirectory, long* holderPid);

// Writes bytes to a new file beside path and renames it over path, durably (store/mvreplace.h),
// so that a process that maps the old file keeps its whole view. False (why in *error, nothing
// left behind) when it fails.
bool ReplaceFile(const std::string& path, const void* bytes, size_t size, std::string* error);

}  // namespace mvtool
