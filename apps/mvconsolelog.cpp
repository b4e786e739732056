/*
 * Copies what the console panels print into one log file per panel. A tee window passes each print
 * to Write and then to the window it wraps; Write strips the markup, takes the panel's lock and
 * cuts the text at newlines, and WriteLine stamps, escapes and appends each piece, opening or
 * rotating the file first when needed. The helpers below Write rely on the lock it holds. The
 * SIGHUP handler only raises a counter; each file compares it with the value from its last open
 * and reopens itself at its next write.
 */
#include "apps/mvconsolelog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "apps/mvmarkuptext.h"
#include "platform/file_handle.h"
#include "platform/text.h"
#include "store/mvfilenames.h"

namespace {

std::atomic<unsigned> g_reopenGeneration{0};
// A counter built on a lock could deadlock when the signal interrupts the thread that holds that
// lock.
static_assert(std::atomic<unsigned>::is_always_lock_free, "the SIGHUP handler needs a lock-free counter");

void OnSighup(int) { MvRequestConsoleLogReopen(); }

// Gives an empty stamp when the local time cannot be formed, so the line is still logged, only
// without its time.
std::string LineStamp() {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local) == 0) {
    stamp[0] = '\0';
  }
  return stamp;
}

// write may take only part of the data, so the rest is offered again, and a call interrupted by a
// signal is repeated. After false, a first part may already be in the file.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The log comes first and has no say in the result: Print returns what the inner window returns,
// or true without one.
class TeeWindow final : public ConsoleWindow {
 public:
  TeeWindow(std::shared_ptr<MvConsoleLog> log, int panel, ConsoleWindowHandle inner)
      : log_(std::move(log)), panel_(panel), inner_(std::move(inner)) {}
  bool Print(const char* text) override {
    log_->Write(panel_, text);
    return inner_ ? inner_->Print(text) : true;
  }
  bool Clear() override { return inner_ ? inner_->Clear() : true; }

 private:
  std::shared_ptr<MvConsoleLog> log_;
  int panel_;
  ConsoleWindowHandle inner_;
};

}  // namespace

// The mutex guards the fields that change after construction. The size is read at open and then
// counted up; atLineStart tells whether the next piece begins a line.
struct MvConsoleLog::PanelFile {
  std::mutex mutex;
  std::string path;  // empty for a panel without a log
  mvplat::UniqueFd fd;
  uint64_t size = 0;
  bool atLineStart = true;
  bool reported = false;
  unsigned generation = 0;
};

const char* MvPanelLogName(int panel) {
  switch (panel) {
    case 0: return "maintenance";
    case 1: return "ping";
    case 3: return "index";
    case 4: return "ipmap";
    case 5: return "searchmonitor";
    default: return nullptr;
  }
}

MvConsoleLog::MvConsoleLog(std::string directory, MvConsoleLogLimits limits)
    : directory_(std::move(directory)), limits_(limits), files_(new PanelFile[kConsolePanelCount]) {
  for (int n = 0; n < kConsolePanelCount; ++n) {
    if (const char* name = MvPanelLogName(n)) files_[static_cast<size_t>(n)].path = directory_ + "/" + name + ".log";
  }
}

MvConsoleLog::~MvConsoleLog() = default;

bool MvConsoleLog::OpenFile(PanelFile& file) {
  // Read before the open: a reopen request that arrives while the file is being opened leaves the
  // numbers different, so the next write opens it again instead of missing the request.
  file.generation = g_reopenGeneration.load();
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  // Only a regular file: a named pipe under the name without a reader would hold every line.
  int error = 0;
  file.fd.Reset(mvplat::OpenRegularFdToWrite(file.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640, &error));
  struct stat st{};
  if (file.fd.IsOpen() && ::fstat(file.fd.Get(), &st) == 0) {
    file.size = static_cast<uint64_t>(st.st_size);
    // A successful open arms the stderr message again, so a later failure is reported anew.
    file.reported = false;
    return true;
  }
  if (error == 0) error = errno;
  if (!file.reported) {
    std::fprintf(stderr, "mvconsole: cannot write the log file %s: %s\n", file.path.c_str(),
                 mvplat::OpenProblem(error).c_str());
    file.reported = true;
  }
  file.fd.Reset();
  return false;
}

void MvConsoleLog::RotateFile(PanelFile& file) {
  file.fd.Reset();
  auto numbered = [&file](int k) { return file.path + "." + std::to_string(k); };
  if (limits_.keep <= 0) {
    ::unlink(file.path.c_str());
  } else {
    // Works from the highest number down, so no file is overwritten before it has moved. With keep
    // at 4, .3 replaces .4, .2 becomes .3, .1 becomes .2, and the current file then becomes .1.
    for (int k = limits_.keep - 1; k >= 1; --k) ::rename(numbered(k).c_str(), numbered(k + 1).c_str());
    ::rename(file.path.c_str(), numbered(1).c_str());
  }
  OpenFile(file);
}

void MvConsoleLog::WriteLine(PanelFile& file, const std::string& line, bool endsLine) {
  std::string piece;
  if (file.atLineStart && !line.empty()) piece = LineStamp();
  // A control character that reached a line (a text from the network not escaped where it was
  // printed) is written as \xNN: a log file read with tail or less is never driven by it.
  piece += mvplat::EscapeControls(line);
  if (endsLine) piece += '\n';
  if (piece.empty()) return;
  if (file.fd.IsOpen() && file.generation != g_reopenGeneration.load()) file.fd.Reset();
  if (!file.fd.IsOpen() && !OpenFile(file)) return;
  // Rotation only between lines, so that every file holds whole lines.
  if (file.atLineStart && file.size > 0 && file.size + piece.size() > limits_.maxBytes) {
    // An empty file is never rotated, so a piece longer than the limit is still written. With a
    // limit of 100 bytes, 90 in the file and a piece of 20, rotation comes first.
    RotateFile(file);
    if (!file.fd.IsOpen()) return;
  }
  if (WriteAll(file.fd.Get(), piece.data(), piece.size())) {
    file.size += piece.size();
    file.atLineStart = endsLine;
  } else if (!file.reported) {
    // A full disk: said once, and the lines go on to the panel.
    std::fprintf(stderr, "mvconsole: cannot write the log file %s: %s\n", file.path.c_str(), std::strerror(errno));
    file.reported = true;
  }
}

void MvConsoleLog::Write(int panel, const char* text) {
  if (panel < 0 || panel >= kConsolePanelCount || text == nullptr) return;
  PanelFile& file = files_[static_cast<size_t>(panel)];
  if (file.path.empty()) return;
  const std::string plain = MvStripMarkup(text);
  // Held for the whole text, so the lines of one print are not mixed with those of another thread
  // on the same panel.
  std::lock_guard<std::mutex> lock(file.mutex);
  std::string_view rest(plain);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      // Text without a newline leaves the line open: "abc" followed by "def\n" becomes one line
      // with one stamp.
      WriteLine(file, std::string(rest), false);
      break;
    }
    WriteLine(file, std::string(rest.substr(0, end)), true);
    rest.remove_prefix(end + 1);
  }
}

ConsoleWindowHandle MvTeeConsoleLog(const std::shared_ptr<MvConsoleLog>& log, int panel, ConsoleWindowHandle inner) {
  if (!log) return inner;
  return std::make_shared<TeeWindow>(log, panel, std::move(inner));
}

std::shared_ptr<MvConsoleLog> MvMakeConsoleLog(const MvConsoleLogLimits& limits) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // The directory is fixed at this call, so the change to the data directory has to come before
  // it.
  return std::make_shared<MvConsoleLog>(DataFilePath((ec ? std::filesystem::path(".") : cwd).string(), kPanelLogDirectory),
                                        limits);
}

void MvRequestConsoleLogReopen() { g_reopenGeneration.fetch_add(1); }

void MvReopenConsoleLogsOnSighup() {
  struct sigaction action = {};
  action.sa_handler = &OnSighup;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}
