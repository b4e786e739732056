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

namespace mvtool {
namespace {

bool Listed(std::initializer_list<std::string_view> list, std::string_view option) {
  return std::find(list.begin(), list.end(), option) != list.end();
}

}  // namespace

ToolArgs::ToolArgs(int argc, char** argv, std::initializer_list<std::string_view> valueOptions,
                   std::initializer_list<std::string_view> flagOptions) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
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
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    if (name == "-h" || name == "--help" || Listed(flagOptions, name)) {
      if (inlineValue) {
        error_ = "option " + std::string(name) + " takes no value";
        return;
      }
      options_.emplace_back(name, "");
    } else if (Listed(valueOptions, name)) {
      if (inlineValue) {
        options_.emplace_back(name, *inlineValue);
      } else if (i + 1 < argc) {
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

bool ToolArgs::Has(std::string_view option) const {
  return std::any_of(options_.begin(), options_.end(), [&](const auto& o) { return o.first == option; });
}

std::optional<std::string> ToolArgs::Value(std::string_view option) const {
  for (auto it = options_.rbegin(); it != options_.rend(); ++it)
    if (it->first == option) return it->second;
  return std::nullopt;
}

std::string DataDirectory(const ToolArgs& args, const char* tool) {
  const std::string given = args.Value("-d").value_or(".");
  char resolved[PATH_MAX];
  struct stat st {};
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

std::optional<int64_t> ParseNumber(std::string_view text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

bool ReplaceFile(const std::string& path, const void* bytes, size_t size, std::string* error) {
  const std::string temp = path + ".new." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = std::string("cannot create ") + temp + ": " + std::strerror(errno);
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t left = size;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("cannot write ") + temp + ": " + std::strerror(errno);
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  const bool synced = fsync(fd) == 0;
  if (close(fd) != 0 || !synced) {
    *error = std::string("cannot write ") + temp + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    *error = std::string("cannot rename into place: ") + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace mvtool
