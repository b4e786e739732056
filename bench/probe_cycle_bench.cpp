// One ping cycle and one IP map cycle of the real services over a list of machines, beside Debian's
// fping with the same limits (`fping -q -c 4 -p 5000 -t 5000 -i 1`, four tries of 5000 ms, no
// spacing of its own between targets) on the same list, several rounds. The order of the three sides rotates from round to round (fping, ping, IP
// map; then ping, IP map, fping; ...), so that no side always comes first or last. Run by
// bench/probe_cycle_bench.sh inside the network namespace it makes (live and silently dead
// addresses); it checks that every side found the same machines alive in every round, and writes
// each side's seconds per round to FIGURES ("side=v1,v2,..." lines) for the script's statistics.
// Exits 1 when the sides disagreed.
//   probe_cycle_bench LIVE_LIST DEAD_LIST ROUNDS FIGURES
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class Panel : public ConsoleWindow {
 public:
  bool Print(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += text;
    changed_.notify_all();
    return true;
  }
  bool Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
    return true;
  }
  void Reset() { Clear(); }
  bool WaitFor(const std::string& needle, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

class Panels : public MvConsolePanelHost {
 public:
  Panels() {
    for (auto& p : panels_) p = std::make_shared<Panel>();
  }
  ConsoleWindowHandle ConsolePanel(int n) override { return n >= 0 && n < kConsolePanelCount ? panels_[n] : nullptr; }
  Panel& Get(int n) { return *panels_[n]; }

 private:
  std::shared_ptr<Panel> panels_[kConsolePanelCount];
};

std::vector<std::string> ReadList(const char* path) {
  std::vector<std::string> list;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) list.push_back(line);
  return list;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The machine map and the search machine database over the list, in list order.
void WriteRecords(const std::vector<std::string>& all) {
  std::string map(all.size() * sizeof(MachineMapRecord), '\0');
  std::string db(all.size() * sizeof(SearchMachineRecord), '\0');
  for (size_t i = 0; i < all.size(); ++i) {
    MachineMapRecord m{};
    std::strncpy(m.IpAddress, all[i].c_str(), sizeof m.IpAddress - 1);
    m.ScanFlag = 1;
    m.MapIndex = static_cast<int32_t>(i);
    std::memcpy(map.data() + i * sizeof m, &m, sizeof m);
    SearchMachineRecord s{};
    std::strncpy(s.IpAddress, all[i].c_str(), sizeof s.IpAddress - 1);
    std::snprintf(s.MachineName, sizeof s.MachineName, "PC%03zu", i);
    s.MapIndex = static_cast<int32_t>(i);
    std::memcpy(db.data() + i * sizeof s, &s, sizeof s);
  }
  WriteFile("data/ValidMachineMap.dat", map);
  WriteFile("data/SearchMachineDB.dat", db);
}

// fping's own summary on stderr, one line per target: "addr : xmt/rcv/%loss = 4/4/0%, ...".
double RunFping(const std::vector<std::string>& all, std::set<std::string>* alive) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<std::string> args = {"fping", "-q", "-c", "4", "-p", "5000", "-t", "5000", "-i", "1"};
  args.insert(args.end(), all.begin(), all.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    execvp("fping", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t sent = line.find(" : xmt/rcv/%loss = ");
    if (sent == std::string::npos) continue;
    int xmt = 0, rcv = 0;
    // The address is padded with blanks before the colon.
    if (std::sscanf(line.c_str() + sent + 19, "%d/%d", &xmt, &rcv) == 2 && rcv > 0)
      alive->insert(line.substr(0, line.find(' ')));
  }
  return seconds;
}

// One cycle of a service from its start to its completion line; the panel's text is kept.
double RunCycle(MvServiceHost& host, Panel& panel, int id, std::string* text) {
  panel.Reset();
  const auto start = Clock::now();
  host.StartService(id);
  const bool completed = panel.WaitFor("Completed Cycle", 600);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  host.StopService(id);
  while (host.IsServiceRunning(id)) usleep(10000);
  *text = panel.Text();
  return completed ? seconds : -1;
}

// The addresses whose line in the cycle's text carries the answered form.
std::set<std::string> AnsweredInText(const std::string& text, const std::string& answeredMark, size_t* lines) {
  std::set<std::string> answered;
  std::istringstream in(text);
  *lines = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t mark = line.find("&b&:");
    if (mark == std::string::npos) continue;
    ++*lines;
    if (line.find(answeredMark) != std::string::npos) answered.insert(line.substr(0, mark));
  }
  return answered;
}

// One side's seconds per round, as the script's statistics take them.
std::string Joined(const std::vector<double>& runs) {
  std::string out;
  char buf[32];
  for (const double v : runs) {
    std::snprintf(buf, sizeof buf, "%s%.3f", out.empty() ? "" : ",", v);
    out += buf;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s LIVE_LIST DEAD_LIST ROUNDS FIGURES\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> live = ReadList(argv[1]);
  const std::vector<std::string> dead = ReadList(argv[2]);
  const int rounds = std::max(1, std::atoi(argv[3]));
  const std::string figuresPath = argv[4];
  // Live and dead mixed through the list, as on a LAN.
  std::vector<std::string> all;
  for (size_t i = 0, l = 0, d = 0; l < live.size() || d < dead.size(); ++i) {
    if (l < live.size() && (d >= dead.size() || i % 5 == 0)) all.push_back(live[l++]);
    else all.push_back(dead[d++]);
  }
  const std::set<std::string> liveSet(live.begin(), live.end());

  char pattern[] = "/tmp/mvprobebench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  const std::string dir = pattern;
  fs::create_directories(dir + "/data/search");
  fs::create_directories(dir + "/temp/index");
  fs::create_directories(dir + "/names");
  setenv("MV_SHARED_NAMES_DIR", (dir + "/names").c_str(), 1);
  fs::current_path(dir);
  WriteFile("moravel.ini", "[Moravel]\nIndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\n");
  WriteFile("data/SearchTemplate.html", "<html><body>search</body></html>\n");
  WriteRecords(all);

  Panels panels;
  bool ok = true;
  std::vector<double> fping, ping, ipmap;
  {
    MvServiceHost host;
    host.SetPanelHost(&panels);
    host.Timings().pauseStepMs = 10;  // so that the stop after the cycle is quick; the cycle itself is as in use
    host.Start();
    std::printf("%zu addresses, %zu answer, %zu silently dead; production limits (4 x 5000 ms echo, 3 x 1000 ms NetBIOS)\n",
                all.size(), live.size(), dead.size());
    for (int r = 1; r <= rounds; ++r) {
      std::set<std::string> fpingAlive;
      std::string pingText, ipmapText;
      double f = -1, p = -1, m = -1;
      const std::function<void()> sides[] = {
          [&] { f = RunFping(all, &fpingAlive); },
          [&] { p = RunCycle(host, panels.Get(1), SID_PING, &pingText); },
          [&] { m = RunCycle(host, panels.Get(4), SID_IPMAP, &ipmapText); },
      };
      const char* names[] = {"fping", "ping", "IP map"};
      std::string order;
      for (int k = 0; k < 3; ++k) {
        const int side = (r - 1 + k) % 3;
        sides[side]();
        order += std::string(k ? ", " : "") + names[side];
      }
      size_t pingLines = 0, ipmapLines = 0;
      const std::set<std::string> pingAlive = AnsweredInText(pingText, "is &0&Online", &pingLines);
      const std::set<std::string> ipmapAlive = AnsweredInText(ipmapText, "(&b&", &ipmapLines);
      size_t onlineBytes = 0;
      for (uint32_t i = 0; i < host.GetSearchMachineCount(); ++i) onlineBytes += host.GetSearchMachineRecord(i)->Online;
      const bool same = f >= 0 && p >= 0 && m >= 0 && fpingAlive == liveSet && pingAlive == liveSet &&
                        ipmapAlive == liveSet && pingLines == all.size() && ipmapLines == all.size() &&
                        onlineBytes == live.size();
      std::printf("round %d (%s): fping %.2f s (%zu alive), ping cycle %.2f s (%zu online of %zu lines), "
                  "IP map cycle %.2f s (%zu answered of %zu lines)%s\n",
                  r, order.c_str(), f, fpingAlive.size(), p, pingAlive.size(), pingLines, m, ipmapAlive.size(), ipmapLines,
                  same ? "" : "  <- the sides disagree");
      if (!same) std::printf("  alive: fping %zu, ping %zu, IP map %zu of %zu; Online bytes %zu\n", fpingAlive.size(),
                             pingAlive.size(), ipmapAlive.size(), live.size(), onlineBytes);
      std::fflush(stdout);
      ok = ok && same;
      fping.push_back(f);
      ping.push_back(p);
      ipmap.push_back(m);
    }
    host.Stop();
  }
  std::error_code ec;
  fs::current_path("/", ec);
  fs::remove_all(dir, ec);

  std::ofstream(figuresPath) << "fping=" << Joined(fping) << "\nping_cycle=" << Joined(ping)
                             << "\nipmap_cycle=" << Joined(ipmap) << "\n";
  std::printf("work checked (every side found the same %zu machines alive every round): %s\n", live.size(),
              ok ? "yes" : "NO");
  return ok ? 0 : 1;
}
