// Terminal search over the category databases of a real maintenance run with many names, beside
// `grep -c -i WORD` over the same category name files (with LC_ALL=C and in the current locale) and
// `rg --count-matches -i -a WORD`, and each of mvsearch and rg also on one thread (--threads 1,
// -j1), in the same run: ROUNDS rounds, the order of the sides rotating from round to round. Writes each
// side's times (ms) to FIGURES, one "side=v1,v2,..." line each, for bench/benchstats.py; the goal
// (mvsearch within 2x of grep, and at most rg's time) is judged against the faster grep of each
// round and against rg. The benchmark checks
// its own work in every run: mvsearch must print exactly as many names as hold the word, each one
// holding it, and each grep must count the same number of them; otherwise it exits 1.
//
// Usage: search_bench MVSEARCH FIGURES [names (1000000)] [work directory (/tmp)] [rounds (7)]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
  // Each run writes a new file: the last run's output is removed before the clock starts (on a
  // disk mounted with discard, truncating the 8 MB of hits of 10 000 000 names costs ~5 ms).
  std::error_code ignored;
  if (std::filesystem::is_regular_file(out, ignored)) std::filesystem::remove(out, ignored);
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

bool HoldsWord(std::string line) {
  std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return line.find("zebra") != std::string::npos;
}

// The names mvsearch printed; -1 when a printed line does not hold the word.
long SearchHits(const std::string& path) {
  std::ifstream in(path);
  long n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (!HoldsWord(line)) {
      std::fprintf(stderr, "mvsearch printed a name without the word: %s\n", line.c_str());
      return -1;
    }
  }
  return n;
}

// The sum of grep -c's "file:count" lines.
long GrepHits(const std::string& path) {
  std::ifstream in(path);
  long n = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.rfind(':');
    n += std::atol(line.c_str() + (colon == std::string::npos ? 0 : colon + 1));
  }
  return n;
}

// One side of the comparison: its command, how its hits are counted, and its times.
struct Side {
  const char* name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string out;
  long (*hits)(const std::string&);
  std::vector<double> ms;
};

std::string Join(const std::vector<double>& values) {
  std::string s;
  char v[32];
  for (const double x : values) {
    std::snprintf(v, sizeof v, "%s%.2f", s.empty() ? "" : ",", x);
    s += v;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: search_bench MVSEARCH FIGURES [names] [work directory] [rounds]\n");
    return 1;
  }
  const std::string mvsearch = std::filesystem::absolute(argv[1]).string();
  const std::string figures = std::filesystem::absolute(argv[2]).string();
  const long names = argc > 3 ? std::atol(argv[3]) : 1000000;
  const std::string work = argc > 4 ? argv[4] : "/tmp";
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 7;
  if (names < 1 || rounds < 1) {
    std::fprintf(stderr, "names and rounds must be positive\n");
    return 1;
  }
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
  // grep's output goes to a file: with /dev/null as its output GNU grep stops at its first match.
  const std::string counts = dir + "/grep.txt";
  // ripgrep counts every match (-a: the name files are binary to it), in one thread per file.
  std::vector<std::string> rg = {"rg", "--count-matches", "-i", "-a", kWord};
  rg.insert(rg.end(), grep.begin() + 4, grep.end());
  // Each also on one thread: mvsearch --threads 1 and rg -j1.
  std::vector<std::string> rg1 = rg;
  rg1.insert(rg1.begin() + 1, "-j1");
  std::vector<Side> sides = {{"mvsearch", {mvsearch, kWord}, {}, hits, SearchHits, {}},
                             {"grep_C", grep, {"LC_ALL=C"}, counts, GrepHits, {}},
                             {"grep_locale", grep, {}, counts, GrepHits, {}},
                             {"rg", rg, {}, counts, GrepHits, {}},
                             {"mvsearch_1thread", {mvsearch, "--threads", "1", kWord}, {}, hits, SearchHits, {}},
                             {"rg_1thread", rg1, {}, counts, GrepHits, {}}};
  for (const Side& side : sides) Run(side.argv, side.out, side.env);  // warm the page cache for all
  std::vector<double> fastestGrep;
  bool sameWork = true;
  for (int round = 0; round < rounds && sameWork; ++round) {
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(static_cast<size_t>(round) + k) % sides.size()];
      const double s = Run(side.argv, side.out, side.env);
      if (s < 0) {
        std::fprintf(stderr, "%s failed\n", side.name);
        sameWork = false;
        break;
      }
      side.ms.push_back(s * 1000);
      const long found = side.hits(side.out);
      if (found != static_cast<long>(expected)) {
        std::fprintf(stderr, "round %d: %s found %ld hits, %zu names hold the word\n", round + 1, side.name, found, expected);
        sameWork = false;
        break;
      }
    }
    if (sameWork) fastestGrep.push_back(std::min(sides[1].ms.back(), sides[2].ms.back()));
  }
  if (std::getenv("MV_BENCH_DETAIL") != nullptr) {
    std::printf("detail: mvsearch --help %.1f ms, no hit %.1f ms, grep -c -i on /dev/null %.1f ms\n",
                Best(7, {mvsearch, "--help"}, "/dev/null") * 1000, Best(7, {mvsearch, "qqqqqq"}, "/dev/null") * 1000,
                Best(7, {"grep", "-c", "-i", kWord, "/dev/null"}, counts) * 1000);
  }
  if (std::getenv("MV_BENCH_HOLD") != nullptr) {
    // For profiling by hand: the databases stay published until the hold file is removed.
    const std::string hold = dir + "/hold";
    std::ofstream(hold) << "remove this file to end the bench\n";
    std::printf("holding: MV_SHARED_NAMES_DIR=%s/names; rm %s to go on\n", dir.c_str(), hold.c_str());
    std::fflush(stdout);
    while (std::filesystem::exists(hold)) usleep(200000);
  }
  host.Stop();

  std::printf("names: %ld in %ld machines, category name files %.1f MB, %zu names hold %s\n", names, kMachines,
              static_cast<double>(bytes) / 1048576.0, expected, kWord);
  std::filesystem::current_path("/");
  if (std::getenv("MV_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  else std::printf("work files kept in %s\n", dir.c_str());
  if (!sameWork) return 1;
  std::printf("every run of every side found the %zu hits\n", expected);
  std::ofstream out(figures);
  for (const Side& side : sides) out << side.name << '=' << Join(side.ms) << '\n';
  out << "fastest_grep=" << Join(fastestGrep) << '\n';
  return out ? 0 : 1;
}
