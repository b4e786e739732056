// Terminal search over the category databases of a real maintenance run with many names, beside
// `grep -c -i WORD` over the same category name files, in the same run, each the best of seven.
// Goal: mvsearch answers within 2x the time of grep. The benchmark checks its own work: mvsearch
// must print exactly the names that hold the word.
//
// Usage: search_bench MVSEARCH [names (1000000)] [work directory (/tmp)]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"
#include "netutils/mvindexfiles.h"

namespace {

constexpr long kMachines = 10;
constexpr long kFilesPerDirectory = 50;
constexpr const char* kWord = "Zebra";
const char* const kExtensions[] = {".mp3", ".jpg", ".avi", ".zip", ".txt", ".dat", ".MP3", ".doc", ".png", ""};
const char* const kWords[] = {"holiday", "Track", "report", "Setup", "photo", "mix", "draft", "final"};

// The name of file n; every 97th holds the word, in changing case.
std::string FileName(long n) {
  char name[96];
  const char* word = n % 97 == 0 ? (n % 2 == 0 ? "zebra" : "ZEBRA") : kWords[n % 8];
  std::snprintf(name, sizeof name, "%s %s %06ld - %s%s", kWords[(n / 8) % 8], word, n, kWords[(n / 3) % 8],
                kExtensions[n % 10]);
  return name;
}

// Runs argv with stdout to a file; returns the seconds it took (-1 when it failed).
double Run(const std::vector<std::string>& argv, const std::string& out, const std::vector<std::string>& env = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    if (f == nullptr) _exit(126);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // grep -c exits 1 when nothing matches; anything else is a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? seconds : -1;
}

double Best(int runs, const std::vector<std::string>& argv, const std::string& out, const std::vector<std::string>& env = {}) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double s = Run(argv, out, env);
    if (s < 0) {
      std::fprintf(stderr, "%s failed\n", argv[0].c_str());
      std::exit(1);
    }
    best = std::min(best, s);
  }
  return best;
}

size_t Lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search_bench MVSEARCH [names] [work directory]\n");
    return 1;
  }
  const std::string mvsearch = std::filesystem::absolute(argv[1]).string();
  const long names = argc > 2 ? std::atol(argv[2]) : 1000000;
  const std::string work = argc > 3 ? argv[3] : "/tmp";
  char pattern[512];
  std::snprintf(pattern, sizeof pattern, "%s/mvsearchbench-XXXXXX", work.c_str());
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  for (const char* sub : {"/data/search", "/temp/index", "/names"}) std::filesystem::create_directories(dir + sub);
  setenv("MV_SHARED_NAMES_DIR", (dir + "/names").c_str(), 1);
  std::filesystem::current_path(dir);
  std::ofstream("moravel.ini") << "IndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\n";
  std::ofstream("data/SearchTemplate.html") << "<html></html>\n";

  // The machine map and one index pair per machine, written by the indexers' writer.
  std::string map;
  size_t expected = 0;
  for (long m = 0; m < kMachines; ++m) {
    MachineMapRecord r{};
    std::snprintf(r.IpAddress, sizeof r.IpAddress, "10.0.0.%ld", m + 1);
    std::snprintf(r.MachineName, sizeof r.MachineName, "BENCH%02ld", m);
    r.ScanFlag = 1;
    r.MapIndex = static_cast<int32_t>(m);
    map.append(reinterpret_cast<const char*>(&r), sizeof r);
    MvIndexFilePair pair;
    if (!pair.Open(".", r.MachineName, sizeof r.MachineName)) return 1;
    uint32_t offset = 0;
    for (long n = m; n < names; n += kMachines) {
      if ((n / kMachines) % kFilesPerDirectory == 0) {
        char path[96];
        std::snprintf(path, sizeof path, "\\\\%s\\share\\folder %06ld\\", r.MachineName, n / kFilesPerDirectory);
        if (!pair.AddDirectory(path, &offset)) return 1;
      }
      pair.AddName(FileName(n).c_str(), offset, static_cast<uint32_t>(n));
      expected += n % 97 == 0 ? 1 : 0;
    }
    pair.Finish();
  }
  std::ofstream("data/ValidMachineMap.dat", std::ios::binary) << map;

  // A real maintenance run compiles them; the host publishes the databases under their names.
  MvServiceHost host;
  host.Timings().maintCompileWaitMs = 0;
  host.Timings().maintPollMs = 10;
  host.Start();
  host.StartService(SID_MAINT);
  while (host.Service(SID_MAINT)->IsRunning()) usleep(20000);
  if (host.GetControlBlock() == nullptr || host.GetControlBlock()->SearchingEnabled != 1) {
    std::fprintf(stderr, "the maintenance run did not enable searching\n");
    return 1;
  }

  std::vector<std::string> grep = {"grep", "-c", "-i", kWord};
  uintmax_t bytes = 0;
  for (int c = 0; c < SC_COUNT; ++c) {
    const std::string file = std::string("data/search/") + kCategoryFiles[2 * c].fileName;
    grep.push_back(file);
    bytes += std::filesystem::file_size(file);
  }
  const std::string hits = dir + "/hits.txt";
  Run({mvsearch, kWord}, hits);  // warm the page cache for both
  // grep's output goes to a file: with /dev/null as its output GNU grep stops at its first match.
  const std::string counts = dir + "/grep.txt";
  Run(grep, counts);
  const double searchSeconds = Best(7, {mvsearch, kWord}, hits);
  const double grepC = Best(7, grep, counts, {"LC_ALL=C"});
  const double grepLocale = Best(7, grep, counts);
  const size_t found = Lines(hits);
  if (std::getenv("MV_BENCH_DETAIL") != nullptr) {
    std::printf("detail: mvsearch --help %.1f ms, no hit %.1f ms, grep -c -i on /dev/null %.1f ms\n",
                Best(7, {mvsearch, "--help"}, "/dev/null") * 1000, Best(7, {mvsearch, "qqqqqq"}, "/dev/null") * 1000,
                Best(7, {"grep", "-c", "-i", kWord, "/dev/null"}, counts) * 1000);
  }
  host.Stop();

  std::printf("names: %ld in %ld machines, category name files %.1f MB\n", names, kMachines, static_cast<double>(bytes) / 1048576.0);
  std::printf("mvsearch %s: %.1f ms, %zu hits (expected %zu)\n", kWord, searchSeconds * 1000, found, expected);
  std::printf("grep -c -i %s (LC_ALL=C): %.1f ms; in this locale: %.1f ms\n", kWord, grepC * 1000, grepLocale * 1000);
  const double ratio = searchSeconds / std::min(grepC, grepLocale);
  std::printf("mvsearch / fastest grep: %.2f (goal: at most 2.00) %s\n", ratio, ratio <= 2.0 ? "MET" : "NOT MET");
  std::filesystem::current_path("/");
  if (std::getenv("MV_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  else std::printf("work files kept in %s\n", dir.c_str());
  if (found != expected) {
    std::fprintf(stderr, "mvsearch printed %zu hits, %zu names hold the word\n", found, expected);
    return 1;
  }
  return ratio <= 2.0 ? 0 : 2;
}
