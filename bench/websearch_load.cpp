// The web search page under load: 200 clients at once searching 1 000 000 indexed names through
// HTTP on loopback. The names are compiled by a real maintenance run from index files written
// here; the console's host publishes them and mvsearchd's server (on the search core) answers.
// Each client is a person at the page: it sends a search, reads the whole page, checks the status
// and the hit count that the page states against the count computed here, pauses a while (random,
// on average the given pause) as a person reads the hits, and searches again. Every search asks
// for another number, so no answer is the same as an earlier one. A second run without pauses
// shows where the server saturates. A third run repeats the first beside clients that hold the
// server's connections: 1 000 that connect and send nothing and 100 that send one byte of a
// request every 3 s (each reconnects when the server closes it).
//
// The server's search core builds its name index in the background once the maintenance run has
// enabled searching; the load begins when it is ready, and its build time is printed beside the
// run's, its memory beside the size of the category name files. Beside the server, in the same
// run, `grep -c -i WORD` and `rg --count-matches -i -a WORD` search the same name files for a few
// of the words (their counts checked against a count of the files' bytes made here).
//
// Every client connects from a loopback address of its own (127.0.2.x and up, bound before the
// connect), as people at the page come from their own machines; the server caps connections per
// address.
//
// Usage: websearch_load [names (1000000)] [clients (200)] [seconds (10)] [pause ms (1000)] [work directory (/tmp)]
#include <fcntl.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/mvservicehost.h"
#include "netutils/mvindexfiles.h"
#include "store/mvcategories.h"
#include "store/mvrecords.h"
#include "tools/mvsearchd/mvwebcoresource.h"
#include "tools/mvsearchd/mvwebserver.h"

namespace {

constexpr int kMachines = 10;
constexpr int kFilesPerDirectory = 100;
constexpr double kGoalMedianMs = 5.0;
constexpr double kGoalP99Ms = 50.0;
constexpr double kGoalSaturatedPerSecond = 5000.0;
constexpr double kGoalIndexPerNameBytes = 2.0;
constexpr double kGoalHeldMedianMs = 10.0;
constexpr int kIdleHolders = 1000;
constexpr int kSlowHolders = 100;
constexpr int kHoldersPerAddress = 20;
constexpr int kSlowByteEveryMs = 3000;
const char* const kExtensions[] = {".mp3", ".jpg", ".avi", ".zip", ".r01", ".txt", ".dat", ".MP3", ".doc", ""};

void Fail(const std::string& why) {
  std::fprintf(stderr, "websearch_load: %s\n", why.c_str());
  std::exit(1);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) Fail("cannot write " + path);
  std::fclose(f);
}

// File n is "track NNNNNNN<ext>" on machine n % kMachines; the numbers are what the queries find.
void WriteIndexFiles(const std::string& index, long names) {
  for (int m = 0; m < kMachines; ++m) {
    char machine[32];
    std::snprintf(machine, sizeof machine, "BENCH%02d", m);
    FILE* dirFile = std::fopen((index + "/" + machine + ".tmd").c_str(), "wb");
    FILE* nameFile = std::fopen((index + "/" + machine + ".tmn").c_str(), "wb");
    if (dirFile == nullptr || nameFile == nullptr) Fail("cannot create the index files in " + index);
    uint32_t offset = 0;
    long written = 0;
    for (long n = m; n < names; n += kMachines, ++written) {
      if (written % kFilesPerDirectory == 0) {
        char path[128];
        std::snprintf(path, sizeof path, "\\\\%s\\share\\folder%05ld\\", machine, written / kFilesPerDirectory);
        offset = WriteDirEntry(path, dirFile);
      }
      char name[64];
      std::snprintf(name, sizeof name, "track %07ld%s", n, kExtensions[n % 10]);
      WriteNameRecord(name, offset, static_cast<uint32_t>(n * 37), nameFile);
    }
    WriteEndMark(nameFile);
    std::fclose(nameFile);
    std::fclose(dirFile);
  }
}

std::string MachineMap() {
  std::string bytes;
  for (int m = 0; m < kMachines; ++m) {
    MachineMapRecord record{};
    std::snprintf(record.IpAddress, sizeof record.IpAddress, "127.0.1.%d", m + 1);
    std::snprintf(record.MachineName, sizeof record.MachineName, "BENCH%02d", m);
    record.Online = 1;
    record.ScanFlag = 0;
    record.MapIndex = m;
    bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  return bytes;
}

// The queries: five-digit numbers; count[w] is the number of hits of w on the page (folders too):
// the names whose number holds w, and the other names of the folders whose number is w.
std::vector<uint32_t> CountFiveDigitWords(long names) {
  std::vector<uint32_t> count(100000, 0);
  char number[16];
  for (long n = 0; n < names; ++n) {
    std::snprintf(number, sizeof number, "%07ld", n);
    int seen[3] = {-1, -1, -1};
    for (int at = 0; at < 3; ++at) {
      const int word = std::atoi(std::string(number + at, 5).c_str());
      if (word != seen[0] && word != seen[1]) ++count[static_cast<size_t>(word)];
      seen[at] = word;
    }
    // File n is the (n / kMachines)th of its machine (WriteIndexFiles).
    const long folder = n / kMachines / kFilesPerDirectory;
    if (folder < 100000 && folder != seen[0] && folder != seen[1] && folder != seen[2]) ++count[static_cast<size_t>(folder)];
  }
  return count;
}

std::string Word(long k) {
  char word[16];
  std::snprintf(word, sizeof word, "%05ld", (k * 7919 + 1234) % 100000);
  return word;
}

// The loopback address of client n of a group (127.<group>.<n / 250>.<1 + n % 250>).
sockaddr_in ClientAddress(int group, int n) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((127u << 24) | (static_cast<uint32_t>(group) << 16) |
                            (static_cast<uint32_t>(n / 250) << 8) | static_cast<uint32_t>(1 + n % 250));
  return a;
}

// A connection to the server from the given address; -1 when it fails.
int Connect(const sockaddr_in& from, int port, int timeoutSeconds) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval wait{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  int status = 0;  // 0: no whole answer
  std::string body;
  std::string error;
};

// One GET as a browser sends it (one connection, closed after the answer), read to its end.
Answer Get(const sockaddr_in& from, int port, const std::string& target) {
  Answer answer;
  const int fd = Connect(from, port, 30);
  if (fd < 0) {
    answer.error = std::string("connect: ") + std::strerror(errno);
    return answer;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    answer.error = std::string("send: ") + std::strerror(errno);
  } else {
    char buffer[65536];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(got));
    if (got < 0) answer.error = std::string("recv: ") + std::strerror(errno);
  }
  close(fd);
  const size_t headEnd = reply.find("\r\n\r\n");
  if (answer.error.empty() && (reply.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos)) {
    answer.error = reply.empty() ? "connection closed without an answer" : "malformed answer";
  }
  if (answer.error.empty()) {
    answer.status = std::atoi(reply.c_str() + 9);
    answer.body = reply.substr(headEnd + 4);
  }
  return answer;
}

// Connections that hold the server: idle ones send nothing, slow ones one byte of a request every
// kSlowByteEveryMs. A connection the server closes is opened again at once.
class Holders {
 public:
  Holders(int port) : port_(port) {}
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_.store(true);
    thread_.join();
  }
  long Reconnects() const { return reconnects_.load(); }
  long HeldAtEnd() const { return heldAtEnd_.load(); }

 private:
  struct Held {
    sockaddr_in from;
    bool slow;
    int fd = -1;
    size_t sent = 0;
  };
  void Run() {
    std::vector<Held> held;
    for (int n = 0; n < kIdleHolders; ++n) held.push_back({ClientAddress(3, n / kHoldersPerAddress), false});
    for (int n = 0; n < kSlowHolders; ++n) held.push_back({ClientAddress(4, n / kHoldersPerAddress), true});
    const std::string request = "GET /search?q=12345 HTTP/1.1\r\nHost: bench\r\nX-Slow: " + std::string(200, 'a');
    auto nextByte = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      for (Held& h : held) {
        if (h.fd >= 0) continue;
        h.fd = Connect(h.from, port_, 5);
        h.sent = 0;
        reconnects_.fetch_add(1);
      }
      if (std::chrono::steady_clock::now() >= nextByte) {
        for (Held& h : held)
          if (h.slow && h.fd >= 0 && send(h.fd, &request[h.sent % request.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
            ++h.sent;
        nextByte += std::chrono::milliseconds(kSlowByteEveryMs);
      }
      std::vector<pollfd> polls;
      for (const Held& h : held) polls.push_back({h.fd, POLLIN, 0});
      (void)poll(polls.data(), polls.size(), 100);
      for (size_t n = 0; n < held.size(); ++n) {
        if (held[n].fd < 0 || polls[n].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = recv(held[n].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) {
          close(held[n].fd);
          held[n].fd = -1;
        }
      }
    }
    long open = 0;
    for (Held& h : held) {
      if (h.fd >= 0) {
        ++open;
        close(h.fd);
      }
    }
    heldAtEnd_.store(open);
  }

  const int port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reconnects_{0}, heldAtEnd_{0};
  std::thread thread_;
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[at];
}

struct RunFigures {
  std::vector<double> latencies;  // sorted, ms
  long errors = 0, wrong = 0;
  double seconds = 0;
  std::string firstError;
};

// clients searching for the given time, each pausing on average pauseMs between searches.
RunFigures Run(int port, int clients, int seconds, int pauseMs, const std::vector<uint32_t>& counts) {
  std::atomic<bool> stop{false};
  std::atomic<long> next{0}, errors{0}, wrong{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::mutex errorMutex;
  std::string firstError;
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c) * 2654435761u);
      std::uniform_int_distribution<int> pause(pauseMs / 2, pauseMs + pauseMs / 2);
      // The clients begin spread over one pause, as people do.
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % static_cast<unsigned>(pauseMs)));
      while (!stop.load()) {
        const std::string word = Word(next.fetch_add(1));
        const uint32_t expected = counts[static_cast<size_t>(std::atoi(word.c_str()))];
        const auto sent = std::chrono::steady_clock::now();
        const Answer res = Get(ClientAddress(2, c), port, "/search?q=" + word);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        if (res.status != 200) {
          errors.fetch_add(1);
          std::lock_guard lock(errorMutex);
          if (firstError.empty()) firstError = res.status != 0 ? "status " + std::to_string(res.status) : res.error;
        } else {
          const std::string stated = expected == 0 ? "No files found"
                                                   : std::to_string(expected) + (expected == 1 ? " file found" : " files found");
          if (res.body.find(stated) == std::string::npos) {
            wrong.fetch_add(1);
            std::lock_guard lock(errorMutex);
            const size_t at = res.body.find(" found");
            if (firstError.empty())
              firstError = "q=" + word + ": expected " + stated + ", the page says " +
                           (at == std::string::npos ? std::string("nothing") : res.body.substr(at < 40 ? 0 : at - 40, 50));
          }
          latencies[static_cast<size_t>(c)].push_back(ms);
        }
        if (pauseMs > 0 && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop.store(true);
  for (std::thread& t : threads) t.join();
  RunFigures figures;
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& l : latencies) figures.latencies.insert(figures.latencies.end(), l.begin(), l.end());
  std::sort(figures.latencies.begin(), figures.latencies.end());
  figures.errors = errors.load();
  figures.wrong = wrong.load();
  figures.firstError = firstError;
  return figures;
}

// The peers: grep -c -i (lines holding the word) and rg --count-matches -i -a (its non-overlapping
// matches) over the same name files, each run checked against those counts made here.
struct PeerFigures {
  double grepMs = 0, rgMs = 0;
  bool same = true;
};

double RunPeer(const std::vector<std::string>& argv, const std::string& out, long* count) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);  // the child's stdout starts empty
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // To a file: with /dev/null as its output GNU grep stops at its first match.
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;  // 1: no match
  *count = 0;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) *count += std::atol(line.c_str() + line.rfind(':') + 1);
  return ms;
}

PeerFigures RunPeers(const std::vector<std::string>& files, const std::vector<std::string>& words, const std::string& out) {
  // What each peer must count, from the bytes of the files (the words are digits: no case).
  std::vector<long> lines(words.size(), 0), matches(words.size(), 0);
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t w = 0; w < words.size(); ++w) {
      for (size_t at = bytes.find(words[w]); at != std::string::npos; at = bytes.find(words[w], at + words[w].size()))
        ++matches[w];
      for (size_t begin = 0; begin <= bytes.size();) {
        // GNU grep ends a line of a binary file at a zero byte as well.
        const size_t end = std::min(bytes.find_first_of(std::string_view("\n\0", 2), begin), bytes.size());
        if (std::string_view(bytes).substr(begin, end - begin).find(words[w]) != std::string_view::npos) ++lines[w];
        begin = end + 1;
      }
    }
  }
  PeerFigures figures;
  std::vector<double> grepMs, rgMs;
  for (size_t w = 0; w < words.size(); ++w) {
    std::vector<std::string> grep = {"grep", "-c", "-i", words[w]}, rg = {"rg", "--count-matches", "-i", "-a", words[w]};
    grep.insert(grep.end(), files.begin(), files.end());
    rg.insert(rg.end(), files.begin(), files.end());
    long grepCount = 0, rgCount = 0;
    grepMs.push_back(RunPeer(grep, out, &grepCount));
    rgMs.push_back(RunPeer(rg, out, &rgCount));
    if (grepMs.back() < 0 || rgMs.back() < 0 || grepCount != lines[w] || rgCount != matches[w]) {
      std::fprintf(stderr, "websearch_load: %s: grep counted %ld (expected %ld), rg %ld (expected %ld)\n",
                   words[w].c_str(), grepCount, lines[w], rgCount, matches[w]);
      figures.same = false;
    }
  }
  std::sort(grepMs.begin(), grepMs.end());
  std::sort(rgMs.begin(), rgMs.end());
  figures.grepMs = grepMs[grepMs.size() / 2];
  figures.rgMs = rgMs[rgMs.size() / 2];
  return figures;
}

void Report(const char* title, const RunFigures& f) {
  std::printf("%s: %zu searches in %.1f s (%.0f a second), errors: %ld, wrong hit counts: %ld%s%s\n", title,
              f.latencies.size(), f.seconds, static_cast<double>(f.latencies.size()) / f.seconds, f.errors, f.wrong,
              f.firstError.empty() ? "" : ", first error: ", f.firstError.c_str());
  std::printf("%s: latency median %.1f ms, 90%% %.1f ms, 99%% %.1f ms, max %.1f ms\n", title,
              Percentile(f.latencies, 0.5), Percentile(f.latencies, 0.9), Percentile(f.latencies, 0.99),
              f.latencies.empty() ? 0.0 : f.latencies.back());
}

}  // namespace

int main(int argc, char** argv) {
  const long names = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 200;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const int pauseMs = argc > 4 ? std::atoi(argv[4]) : 1000;
  const std::string base = argc > 5 ? argv[5] : "/tmp";
  std::string work = base + "/mvwebbench-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) Fail("cannot make a work directory in " + base);
  for (const char* sub : {"/data", "/data/search", "/temp", "/temp/index", "/names"})
    mkdir((work + sub).c_str(), 0700);
  WriteFile(work + "/moravel.ini", "[Moravel]\nIndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\n");
  WriteFile(work + "/data/SearchTemplate.html", "<html><body><h1>Bench</h1><!-- results --></body></html>\n");
  WriteFile(work + "/data/ValidMachineMap.dat", MachineMap());
  WriteIndexFiles(work + "/temp/index", names);
  setenv("MV_SHARED_NAMES_DIR", (work + "/names").c_str(), 1);
  if (chdir(work.c_str()) != 0) Fail("cannot enter " + work);

  // The console's maintenance run compiles the databases and publishes them.
  MvServiceHost host;
  host.Timings().maintPollMs = 20;
  host.Timings().maintCompileWaitMs = 10;
  host.Start();
  const auto compileStart = std::chrono::steady_clock::now();
  host.StartService(SID_MAINT);
  while (host.Service(SID_MAINT)->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (host.GetControlBlock() == nullptr || host.GetControlBlock()->SearchingEnabled != 1)
    Fail("the maintenance run did not enable searching");
  const double compileSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - compileStart).count();
  const std::vector<uint32_t> counts = CountFiveDigitWords(names);

  mvweb::CoreSource source;
  // The core maps the databases at once and builds its name index in the background.
  const mvsearch::NameIndexFigures index = source.NameIndex(3600 * 1000);
  if (!index.ready) Fail("the search core built no name index");
  std::vector<std::string> nameFiles;
  for (int c = 0; c < SC_COUNT; ++c) {
    const std::string file = work + "/data/search/" + kCategoryFiles[2 * c].fileName;
    if (std::filesystem::exists(file)) nameFiles.push_back(file);
  }
  // The search alone (the core, one search at a time on this thread, no HTTP), each count checked.
  std::vector<double> alone;
  long aloneWrong = 0;
  for (long k = 0; k < 2000; ++k) {
    mvweb::WebQuery q;
    q.text = Word(k);
    mvweb::WebResults r;
    const auto began = std::chrono::steady_clock::now();
    source.Search(q, 0, 20, r);
    alone.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (r.total != counts[static_cast<size_t>(std::atoi(q.text.c_str()))]) ++aloneWrong;
  }
  std::sort(alone.begin(), alone.end());
  const PeerFigures peers = RunPeers(nameFiles, {Word(1), Word(2), Word(3)}, work + "/peer.txt");
  mvweb::ServerOptions options;
  options.port = 0;
  options.templatePath = work + "/data/SearchTemplate.html";
  mvweb::WebServer server(source, options);
  if (!server.Bind()) Fail("cannot listen on loopback");
  std::thread serving([&] { server.Run(); });

  std::printf("names: %ld on %d machines; server threads: %d; %u processors\n", names, kMachines, server.Threads(),
              std::thread::hardware_concurrency());
  std::printf("maintenance run (compile) %.1f s; name index build after it %.2f s (%u names, %d of %d categories)\n",
              compileSeconds, index.buildSeconds, index.names, index.categories, SC_COUNT);
  const double perNameByte = static_cast<double>(index.bytes) / static_cast<double>(std::max<size_t>(1, index.nameFileBytes));
  std::printf("name index %.1f MB for %.1f MB of name files: %.2fx (goal under %.1fx)\n",
              static_cast<double>(index.bytes) / 1048576.0, static_cast<double>(index.nameFileBytes) / 1048576.0,
              perNameByte, kGoalIndexPerNameBytes);
  std::printf("the core alone, one search at a time: median %.2f ms, 99%% %.2f ms (%zu searches, %ld wrong hit counts)\n",
              Percentile(alone, 0.5), Percentile(alone, 0.99), alone.size(), aloneWrong);
  std::printf("one search over the same name files: grep -c -i %.1f ms, rg --count-matches -i -a %.1f ms (median of 3 "
              "words; counts %s)\n",
              peers.grepMs, peers.rgMs, peers.same ? "checked" : "WRONG");
  const RunFigures people = Run(server.Port(), clients, seconds, pauseMs, counts);
  char title[96];
  std::snprintf(title, sizeof title, "%d clients pausing %d ms on average", clients, pauseMs);
  Report(title, people);
  const double median = Percentile(people.latencies, 0.5);
  const double p99 = Percentile(people.latencies, 0.99);
  std::printf("median latency %.1f ms (goal under %.0f ms), 99%% %.1f ms (goal under %.0f ms), errors %ld (goal 0)\n",
              median, kGoalMedianMs, p99, kGoalP99Ms, people.errors + people.wrong);
  const RunFigures saturated = Run(server.Port(), clients, seconds, 0, counts);
  std::snprintf(title, sizeof title, "%d clients without pauses (saturation)", clients);
  Report(title, saturated);
  const double perSecond = static_cast<double>(saturated.latencies.size()) / saturated.seconds;
  std::printf("saturated %.0f searches a second (goal at least %.0f), errors %ld (goal 0)\n", perSecond,
              kGoalSaturatedPerSecond, saturated.errors + saturated.wrong);

  // The server's deadline (10 s) passes several times for the held connections meanwhile.
  Holders holders(server.Port());
  holders.Start();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every held connection is open
  const size_t openAtStart = server.OpenConnections();
  const RunFigures held = Run(server.Port(), clients, 2 * seconds + 5, pauseMs, counts);
  const size_t openAtEnd = server.OpenConnections();
  holders.Stop();
  std::snprintf(title, sizeof title, "%d clients pausing %d ms beside %d idle and %d slow connections", clients,
                pauseMs, kIdleHolders, kSlowHolders);
  Report(title, held);
  std::printf("held connections: server holds %zu at the start, %zu at the end; %ld (re)connects of the holders\n",
              openAtStart, openAtEnd, holders.Reconnects());
  const double heldMedian = Percentile(held.latencies, 0.5);
  std::printf("median latency beside slow and idle clients %.1f ms (goal under %.0f ms), errors %ld (goal 0)\n",
              heldMedian, kGoalHeldMedianMs, held.errors + held.wrong);
  server.Stop();
  serving.join();

  host.Stop();
  if (chdir("/") == 0) std::filesystem::remove_all(work);
  const bool met = people.errors == 0 && people.wrong == 0 && !people.latencies.empty() && median < kGoalMedianMs &&
                   p99 < kGoalP99Ms && saturated.errors == 0 && saturated.wrong == 0 &&
                   perSecond >= kGoalSaturatedPerSecond && perNameByte < kGoalIndexPerNameBytes && held.errors == 0 &&
                   held.wrong == 0 && !held.latencies.empty() && heldMedian < kGoalHeldMedianMs;
  std::printf("goals %s\n", met ? "met" : "NOT met");
  return met && peers.same && aloneWrong == 0 ? 0 : 1;
}
