// A machine map and a search machine database of arbitrary bytes through one cycle each of the ping,
// IP map and index services, on a started host with their real bodies. Whatever the records hold
// (addresses, names, flags, times), every cycle ends within its bound and nothing reads outside a
// record.
//
// The records' addresses are arbitrary, so the target runs in a network namespace of its own with
// no interface up (made once, at start-up, which needs root): every probe fails at once and nothing
// leaves the machine. Without that namespace only the loading of the files is fuzzed.
//
// Input: byte 0 gives the number of machine map records (1 to 8), the next bytes are those records
// (zero-padded), and whatever follows is the search machine database (whole records only).
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "apps/mvservicehost.h"
#include "mvfuzzfiles.h"
#include "netutils/mvnupinger/mvnupinger.h"
#include "store/mvrecords.h"

namespace {

bool g_isolated = false;

class TextPanel : public ConsoleWindow {
 public:
  bool Print(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += text;
    if (text_.size() > (1u << 20)) text_.erase(0, text_.size() - 4096);  // only the end matters here
    changed_.notify_all();
    return true;
  }
  bool Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
    return true;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }
  bool WaitFor(const char* needle, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

class Panels : public MvConsolePanelHost {
 public:
  Panels() {
    for (auto& panel : panels_) panel = std::make_shared<TextPanel>();
  }
  ConsoleWindowHandle ConsolePanel(int n) override {
    return n >= 0 && n < kConsolePanelCount ? panels_[n] : nullptr;
  }
  TextPanel& Panel(int n) { return *panels_[n]; }

 private:
  std::shared_ptr<TextPanel> panels_[kConsolePanelCount];
};

void WriteFile(const std::string& path, const void* bytes, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0) std::fwrite(bytes, 1, size, f);
  std::fclose(f);
}

void MakeDataDirectory() {
  const std::string& root = mvfuzz::DataDirectory("mvfuzz-machines");
  mkdir((root + "/names").c_str(), 0700);
  const std::string ini = "IndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\n";
  WriteFile(root + "/moravel.ini", ini.data(), ini.size());
  WriteFile(root + "/data/SearchTemplate.html", "<html></html>", 13);
  setenv("MV_SHARED_NAMES_DIR", (root + "/names").c_str(), 1);
}

// The host reads moravel.ini from, and takes as its data directory, the working directory: the
// data directory while one input runs, the fuzzer's own directory (its corpus, its crash files)
// between inputs.
struct InDataDirectory {
  InDataDirectory() {
    if (getcwd(previous, sizeof previous) == nullptr || chdir(mvfuzz::DataDirectory("mvfuzz-machines").c_str()) != 0)
      std::abort();
  }
  ~InDataDirectory() {
    if (chdir(previous) != 0) std::abort();
  }
  char previous[4096];
};

// One cycle of a service, which must end.
void RunOneCycle(MvServiceHost& host, Panels& panels, int id, int panel) {
  panels.Panel(panel).Forget();
  host.StartService(id);
  if (!panels.Panel(panel).WaitFor("Completed Cycle", 20000)) std::abort();
  host.StopService(id);
  for (int waited = 0; host.IsServiceRunning(id); ++waited) {
    if (waited > 20000) std::abort();
    usleep(1000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_isolated = unshare(CLONE_NEWNET) == 0;
  if (!g_isolated) std::fprintf(stderr, "machine_db_fuzz: no network namespace (not root?): the services do not run\n");
  MakeDataDirectory();
  MvProbeLimits limits;
  limits.echoAttempts = 1;
  limits.echoTimeoutMs = 50;
  limits.netbiosAttempts = 1;
  limits.netbiosTimeoutMs = 50;
  MvNuPinger::SetLimits(limits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  InDataDirectory inDataDirectory;
  const size_t mapCount = static_cast<size_t>(data[0] % 8) + 1;
  std::string map(mapCount * sizeof(MachineMapRecord), '\0');
  const size_t mapBytes = size - 1 < map.size() ? size - 1 : map.size();
  if (mapBytes > 0) std::memcpy(map.data(), data + 1, mapBytes);
  WriteFile("data/ValidMachineMap.dat", map.data(), map.size());
  const size_t rest = size - 1 - mapBytes;
  const size_t machines = rest / sizeof(SearchMachineRecord);
  if (machines > 0) WriteFile("data/SearchMachineDB.dat", data + 1 + mapBytes, machines * sizeof(SearchMachineRecord));
  else unlink("data/SearchMachineDB.dat");

  static Panels panels;
  MvServiceHost host;
  host.SetPanelHost(&panels);
  host.Timings().pauseStepMs = 1;
  host.Timings().stopWaitMs = 1;
  host.Timings().monitorPollMs = 1;
  host.Start();
  if (host.GetMachineMapCount() != mapCount) std::abort();
  if (host.GetSearchMachineCount() != machines) std::abort();
  if (g_isolated) {
    RunOneCycle(host, panels, SID_PING, 1);
    RunOneCycle(host, panels, SID_IPMAP, 4);
    RunOneCycle(host, panels, SID_INDEX, 3);
  }
  host.Stop();
  host.SetPanelHost(nullptr);
  return 0;
}
