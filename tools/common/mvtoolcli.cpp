/*
 * Gives the command-line tools their argument reading, uniform messages and exit statuses, and
 * their access to files in the data directory. A tool builds a ToolArgs, passes it to
 * AnswerHelpOrVersion and goes on only when that returns nothing; DataDirectory then turns -d into
 * an absolute path. Functions that can fail print or hand back a reason, and leave ending the
 * program to the caller. Files are read whole and replaced whole, never edited in place.
 */
#include "tools/common/mvtoolcli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/file_handle.h"
#include "store/mvfilenames.h"
#include "store/mvreplace.h"

#ifndef MV_VERSION
// Used only when the build does not define MV_VERSION itself.
#define MV_VERSION "3.5"
#endif

namespace mvtool {
namespace {

bool Listed(std::initializer_list<std::string_view> list, std::string_view option) {
  return std::find(list.begin(), list.end(), option) != list.end();
}

}  // namespace

// Reads the arguments once, left to right, and stops at the first error. The options read before
// it stay stored, so Ok() has to be asked before the other accessors mean anything.
ToolArgs::ToolArgs(int argc, char** argv, std::initializer_list<std::string_view> valueOptions,
                   std::initializer_list<std::string_view> flagOptions) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" is too short to be an option and counts as positional. A negative number such as
    // "-5" is taken as an option unless "--" came before it.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional_.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    // Only long options are split at '=': "--timeout=30" becomes the name "--timeout" and the
    // value "30", while "-d=x" stays whole and is refused as unknown.
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    if (name == "-h" || name == "--help" || name == "-V" || name == "--version" || Listed(flagOptions, name)) {
      // The optional tells "--json=" from "--json": an empty inline value is still a value, and is
      // refused.
      if (inlineValue) {
        error_ = "option " + std::string(name) + " takes no value";
        return;
      }
      options_.emplace_back(name, "");
    } else if (Listed(valueOptions, name)) {
      if (inlineValue) {
        options_.emplace_back(name, *inlineValue);
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, so "-d --json" gives -d the value
        // "--json". Advancing i keeps it from being read again as an option.
        options_.emplace_back(name, argv[++i]);
      } else {
        error_ = "option " + std::string(name) + " needs a value";
        return;
      }
    } else {
      error_ = "unknown option " + std::string(arg);
      return;
    }
  }
}

std::string VersionText(const char* tool) {
  return std::string(tool) + " (MoravelSearch 3.5 System Console) " + MV_VERSION + "\n";
}

std::optional<int> AnswerHelpOrVersion(const ToolArgs& args, const char* tool, const char* help) {
  // Errors come before help, so a line with both --help and an unknown option gets the usage
  // error.
  if (!args.Ok()) return UsageError(tool, args.Error());
  if (args.HelpWanted()) {
    std::fputs(help, stdout);
    std::fputs("\n", stdout);
    std::fputs(kExitStatusHelp, stdout);
    return kExitOk;
  }
  if (args.VersionWanted()) {
    std::fputs(VersionText(tool).c_str(), stdout);
    return kExitOk;
  }
  return std::nullopt;
}

bool ToolArgs::Has(std::string_view option) const {
  return std::any_of(options_.begin(), options_.end(), [&](const auto& o) { return o.first == option; });
}

std::optional<std::string> ToolArgs::Value(std::string_view option) const {
  // Searching from the back makes the last one win: "-d a -d b" yields "b".
  for (auto it = options_.rbegin(); it != options_.rend(); ++it)
    if (it->first == option) return it->second;
  return std::nullopt;
}

std::string DataDirectory(const ToolArgs& args, const char* tool) {
  const std::string given = args.Value("-d").value_or(".");
  char resolved[PATH_MAX];
  struct stat st {};
  // A path that resolves to something other than a directory fails only the S_ISDIR test, which
  // sets no errno. Clearing it first keeps an older error number out of the message.
  errno = 0;
  if (realpath(given.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s: %s: not a data directory: %s\n", tool, given.c_str(),
                 errno != 0 ? std::strerror(errno) : "not a directory");
    return {};
  }
  return resolved;
}

int FileError(const char* tool, const std::string& file, const std::string& why, int status) {
  std::fprintf(stderr, "%s: %s: %s\n", tool, file.c_str(), why.c_str());
  return status;
}

int UsageError(const char* tool, const std::string& why) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool, why.c_str(), tool);
  return kExitBadUse;
}

// from_chars skips no spaces and takes no '+', and a number too large for int64_t comes back as an
// error. Comparing ptr with end refuses trailing text: "30s" stops at the 's'.
std::optional<int64_t> ParseNumber(std::string_view text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

// bytes is left alone when the file cannot be opened, but holds the part read so far when a later
// read fails.
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* why, bool* missing) {
  if (missing != nullptr) *missing = false;
  // Opened without blocking, so a named pipe under the name is refused instead of waited on.
  int error = 0;
  const mvplat::UniqueFd file(mvplat::OpenRegularFd(path.c_str(), &error));
  const int fd = file.Get();
  if (fd < 0) {
    if (missing != nullptr) *missing = error == ENOENT;
    *why = mvplat::OpenProblem(error);
    return false;
  }
  bytes->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool ConsoleHoldsLock(const std::string& dataDirectory, long* holderPid) {
  *holderPid = 0;
  const std::string path = DataFilePath(dataDirectory, kConsoleLockFile);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;  // no console has run here
  // /proc/locks names every flock by device and inode: "1: FLOCK ADVISORY WRITE 4242 08:01:1234 0 EOF".
  // Only the inode number is compared: on an overlay file system the device there need not be
  // the one stat reports.
  std::ifstream locks("/proc/locks");
  std::string line;
  // The leading colon anchors the number: inode 234 must not match a lock on "08:01:1234", which
  // ends in 234 but not in ":234".
  const std::string wanted = ":" + std::to_string(st.st_ino);
  bool held = false;
  while (!held && std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    long pid = 0;
    fields >> number >> kind;
    // Such a line has one more field, so the real kind is read again; otherwise the pid and device
    // would be taken from the wrong columns.
    if (kind == "->") fields >> kind;  // a waiter, listed under the holder
    fields >> mode >> access >> pid >> device;
    held = kind == "FLOCK" && device.size() > wanted.size() && device.ends_with(wanted) &&
           std::count(device.begin(), device.end(), ':') == 2;
  }
  if (!held) return false;
  std::string text, why;
  // The pid comes from the lock file's text, not from the lock table. An unreadable file or one
  // without a leading number leaves it 0, and the answer is still true.
  if (ReadWholeFile(path, &text, &why)) *holderPid = std::atol(text.c_str());
  return true;
}

bool ReplaceFile(const std::string& path, const void* bytes, size_t size, std::string* error) {
  mvstore::MvReplacement file;
  const std::string beside = mvstore::ReplacementPath(path.c_str());
  if (!file.Open(path.c_str())) {
    *error = "cannot create " + beside + ": " + std::strerror(errno);
    return false;
  }
  // The data is flushed before the rename, so that a crash cannot leave path naming a file whose
  // contents never reached the disk.
  if (!file.Write(bytes, size) || !file.Sync()) {
    *error = "cannot write " + beside + ": " + std::strerror(errno);
    return false;
  }
  if (!file.RenameOver()) {
    *error = std::string("cannot rename into place: ") + std::strerror(errno);
    return false;
  }
  // The rename itself lives in the folder and needs its own flush. When this step fails, path
  // already names the new file, so false does not mean that the old contents are still there.
  if (!mvstore::SyncDirectoryOf(path.c_str())) {
    *error = "renamed into place, but its folder cannot be flushed: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace mvtool
