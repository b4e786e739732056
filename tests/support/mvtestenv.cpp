/*
 * Gives a test its own data directory, consoles that remember what was printed, and waits with a
 * time limit. TempDataDir changes the working directory and an environment variable of the whole
 * process, so nested objects must be destroyed in reverse order of creation. Services print into a
 * RecordingConsole from their threads while the test reads copies or waits under the same mutex.
 * Debug output goes into one global list, shared by all DebugCapture objects.
 */
#include "mvtestenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/debug_output.h"

namespace mvtest {
namespace fs = std::filesystem;

TempDataDir::TempDataDir(bool withDefaults) {
  // A writable array, because mkdtemp() replaces the X characters in place with the name it made.
  char pattern[] = "/tmp/mvtest-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  fs::create_directories(path_ + "/data/search");
  fs::create_directories(path_ + "/temp/index");
  fs::create_directories(path_ + "/names");
  // The old value is copied before setenv() replaces it, and the flag keeps a variable that was
  // unset apart from one that was empty.
  if (const char* old = std::getenv("MV_SHARED_NAMES_DIR")) {
    hadNamesDir_ = true;
    oldNamesDir_ = old;
  }
  setenv("MV_SHARED_NAMES_DIR", (path_ + "/names").c_str(), 1);
  oldCwd_ = fs::current_path().string();
  fs::current_path(path_);
  if (withDefaults) {
    Write("moravel.ini", "[Moravel]\nIndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\n");
    WriteMachineMap({MakeMachine("127.0.0.1", "", 1, 0)});
    Write("data/SearchTemplate.html", "<html><body>search</body></html>\n");
  }
}

// Leaves the directory before deleting it. The error_code forms keep a failed step from throwing
// out of the destructor.
TempDataDir::~TempDataDir() {
  std::error_code ec;
  fs::current_path(oldCwd_, ec);
  if (hadNamesDir_) setenv("MV_SHARED_NAMES_DIR", oldNamesDir_.c_str(), 1);
  else unsetenv("MV_SHARED_NAMES_DIR");
  fs::remove_all(path_, ec);
}

void TempDataDir::Write(const std::string& relative, const std::string& bytes) const {
  std::ofstream out(File(relative), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, just like an empty one; Exists() tells them apart.
std::string TempDataDir::Read(const std::string& relative) const {
  std::ifstream in(File(relative), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDataDir::Exists(const std::string& relative) const { return fs::exists(File(relative)); }

void TempDataDir::Remove(const std::string& relative) const {
  std::error_code ec;
  fs::remove(File(relative), ec);
}

// The file is the records' memory image, one after the other without a header. An empty vector
// gives a file of zero bytes.
void TempDataDir::WriteMachineMap(const std::vector<MachineMapRecord>& records) const {
  std::string bytes(records.size() * sizeof(MachineMapRecord), '\0');
  if (!records.empty()) std::memcpy(bytes.data(), records.data(), bytes.size());
  Write("data/ValidMachineMap.dat", bytes);
}

MvTimings ShortTimings() {
  MvTimings t;
  t.pauseStepMs = 1;
  t.stopWaitMs = 1;
  t.monitorPollMs = 5;
  t.maintPollMs = 20;
  t.maintCompileWaitMs = 10;
  return t;
}

MachineMapRecord MakeMachine(const char* ip, const char* machineName, int32_t scanFlag, int32_t mapIndex) {
  MachineMapRecord r;
  // Clearing the whole record also zeroes its padding, so equal arguments give equal bytes in a
  // file. Copying at most size - 1 characters keeps the final zero, and longer names are cut.
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.IpAddress, ip, sizeof r.IpAddress - 1);
  std::strncpy(r.MachineName, machineName, sizeof r.MachineName - 1);
  r.ScanFlag = scanFlag;
  r.MapIndex = mapIndex;
  return r;
}

bool RecordingConsole::Print(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ += text;
  events_.push_back(std::string("P:") + text);
  changed_.notify_all();
  return true;
}

bool RecordingConsole::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.clear();
  events_.push_back("C");
  changed_.notify_all();
  return true;
}

std::string RecordingConsole::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

std::vector<std::string> RecordingConsole::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// The text is checked before the first wait, so a needle already printed returns at once. Text
// that a Clear() removes before the check is missed; Events() still has it.
bool RecordingConsole::WaitForText(const std::string& needle, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return text_.find(needle) != std::string::npos; });
}

RecordingPanelHost::RecordingPanelHost() {
  for (auto& panel : panels_) panel = std::make_shared<RecordingConsole>();
}

ConsoleWindowHandle RecordingPanelHost::ConsolePanel(int n) {
  if (n < 0 || n >= kConsolePanelCount) return nullptr;
  return panels_[n];
}

// The condition is tested before the deadline, so it runs at least once even with a timeout of 0.
// It runs on the caller's thread.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {
// Global because the hook is a plain function pointer that carries no object. Only one
// DebugCapture should live at a time: a second one empties the list, and destroying either removes
// the hook.
std::mutex g_debugMutex;
std::vector<std::string> g_debugLines;
void RecordDebug(const char* text) {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  g_debugLines.emplace_back(text);
}
}  // namespace

DebugCapture::DebugCapture() {
  {
    std::lock_guard<std::mutex> lock(g_debugMutex);
    g_debugLines.clear();
  }
  mvplat::SetDebugOutputHook(&RecordDebug);
}

DebugCapture::~DebugCapture() { mvplat::SetDebugOutputHook(nullptr); }

std::vector<std::string> DebugCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  return g_debugLines;
}

}  // namespace mvtest
