// Compile throughput of the category compile for one machine with many files, beside a plain
// sequential copy of the same input bytes (cat of the machine's two index files into one file on
// the same disk), run alternately several times. Prints each round's seconds of both for
// bench/run_maint_compile_bench.sh, which gives medians and spread. Each round checks its work: the
// six category files hold every file of the machine, each under its directory, as many per
// category as the machine's record says, and the copy has every input byte. The check runs in a child
// process, so the peak memory printed is the compile's own.
// With a directory file size given, the machine's directory records are spread over a directory
// file of that size (the bytes between them zero: empty records, left as holes of a sparse file),
// which shows that the compile's memory does not grow with the directory file.
// Usage: maint_compile_bench [files (1000000)] [work directory (.)] [rounds (5)] [directory file bytes]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "apps/mvapmaint/mvcategorycompiler.h"
#include "apps/mvapmaint/mvcategoryfiles.h"
#include "apps/mvservicehost.h"
#include "netutils/mvindexfiles.h"

namespace {

constexpr int kFilesPerDirectory = 100;
const char* const kExtensions[] = {".mp3", ".jpg", ".avi", ".zip", ".r01", ".txt", ".dat", ".MP3", ".doc", ""};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long PeakRssKb() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void WriteMachine(const std::string& tmd, const std::string& tmn, long files, uint64_t dirBytes) {
  FILE* dirFile = std::fopen(tmd.c_str(), "wb");
  FILE* nameFile = std::fopen(tmn.c_str(), "wb");
  if (dirFile == nullptr || nameFile == nullptr) {
    std::perror("index files");
    std::exit(1);
  }
  char path[128], name[64];
  uint32_t offset = 0;
  const long directories = (files + kFilesPerDirectory - 1) / kFilesPerDirectory;
  const uint64_t spacing = dirBytes > 0 && directories > 0 ? (dirBytes - 1) / static_cast<uint64_t>(directories) : 0;
  for (long n = 0; n < files; ++n) {
    if (n % kFilesPerDirectory == 0) {
      std::snprintf(path, sizeof path, "\\\\BENCHPC\\share\\folder%06ld\\", n / kFilesPerDirectory);
      if (spacing > 0 && fseeko(dirFile, static_cast<off_t>(spacing * static_cast<uint64_t>(n / kFilesPerDirectory)), SEEK_SET) != 0) {
        std::perror("directory file");
        std::exit(1);
      }
      offset = WriteDirEntry(path, dirFile);
    }
    std::snprintf(name, sizeof name, "some file name %07ld%s", n, kExtensions[n % 10]);
    WriteNameRecord(name, offset, static_cast<uint32_t>(n * 37), nameFile);
  }
  WriteEndMark(nameFile);
  // A spread directory file ends with the 0x00 of an empty record, as every directory file does.
  if (dirBytes > 0 && (fseeko(dirFile, static_cast<off_t>(dirBytes - 1), SEEK_SET) != 0 || std::fputc(0, dirFile) == EOF)) {
    std::perror("directory file");
    std::exit(1);
  }
  std::fclose(nameFile);
  std::fclose(dirFile);
}

double CompileOnce(const std::string& out, const std::string& tmd, const std::string& tmn, SearchMachineRecord& record) {
  const auto start = std::chrono::steady_clock::now();
  MvCategoryCompiler compiler;
  if (!compiler.AllocateBuffer() || !compiler.Create(out.c_str(), nullptr)) {
    std::fprintf(stderr, "cannot create the category files in %s\n", out.c_str());
    std::exit(1);
  }
  FILE* dirFile = std::fopen(tmd.c_str(), "rb");
  FILE* nameFile = std::fopen(tmn.c_str(), "rb");
  std::memset(&record, 0, sizeof record);
  compiler.CompileMachine(record, dirFile, nameFile);
  std::fclose(dirFile);
  std::fclose(nameFile);
  compiler.Close();
  return Seconds(start);
}

double CopyOnce(const std::string& tmd, const std::string& tmn, const std::string& copy) {
  const std::string command = "cat '" + tmd + "' '" + tmn + "' > '" + copy + "'";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cat failed\n");
    std::exit(1);
  }
  return Seconds(start);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Empty when the category files in out hold exactly the machine's `files` files as its record says.
std::string CheckCompile(const std::string& out, const SearchMachineRecord& record, long files) {
  long total = 0;
  for (int c = 0; c < SC_COUNT; ++c) {
    if (record.NameStart[c] == NoOffset) {
      if (record.CategoryFiles[c] != 0) return "category " + std::to_string(c) + " has files but no start";
      continue;
    }
    const std::string names = ReadWhole(out + "/" + kCategoryFiles[2 * c].fileName);
    const std::string dirs = ReadWhole(out + "/" + kCategoryFiles[2 * c + 1].fileName);
    MvCategoryPartReader reader(reinterpret_cast<const uint8_t*>(names.data()), names.size(),
                                reinterpret_cast<const uint8_t*>(dirs.data()), dirs.size(), record.NameStart[c]);
    long count = 0;
    CategoryNameEntry entry;
    while (reader.Next(&entry)) {
      const std::string_view name(entry.record.name, entry.record.nameLength);
      // Each file lies in its own directory: file n in folder n / kFilesPerDirectory.
      char folder[64];
      const long n = name.starts_with("some file name ") ? std::atol(std::string(name.substr(15, 7)).c_str()) : -1;
      std::snprintf(folder, sizeof folder, "\\\\BENCHPC\\share\\folder%06ld\\", n / kFilesPerDirectory);
      if (!entry.directoryFound || n < 0 || entry.directory != folder) {
        return "category " + std::to_string(c) + " holds a wrong record at " + std::to_string(entry.position);
      }
      ++count;
    }
    if (reader.Truncated() || count != record.CategoryFiles[c]) {
      return "category " + std::to_string(c) + " holds " + std::to_string(count) + " files, its record says " +
             std::to_string(record.CategoryFiles[c]);
    }
    total += count;
  }
  if (total != files || record.TotalFiles != files) {
    return "the categories hold " + std::to_string(total) + " files of " + std::to_string(files);
  }
  return "";
}

// The check reads whole category files into memory: it runs in a child process of its own, so
// that the peak memory of this process stays the compile's (and the copy's) alone.
std::string CheckCompileApart(const std::string& out, const SearchMachineRecord& record, long files) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe for the check";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return "no process for the check";
  if (pid == 0) {
    close(fds[0]);
    const std::string fault = CheckCompile(out, record, files);
    const char* p = fault.data();
    for (size_t left = fault.size(); left > 0;) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(1);
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string fault;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) fault.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the check did not finish";
  return fault;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string base = argc > 2 ? argv[2] : ".";
  const int rounds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 5;
  const uint64_t dirBytes = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
  std::string work = base + "/mvbench-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string tmd = work + "/BENCHPC.tmd", tmn = work + "/BENCHPC.tmn", out = work + "/search";
  mkdir(out.c_str(), 0755);
  WriteMachine(tmd, tmn, files, dirBytes);
  const double inputBytes =
      static_cast<double>(std::filesystem::file_size(tmd) + std::filesystem::file_size(tmn));
  const long rssBefore = PeakRssKb();

  SearchMachineRecord record;
  const std::string copy = work + "/copy.bin";
  std::printf("machine: %ld files, %.1f MB of index files (directory file %.1f MB)\n", files,
              inputBytes / 1048576.0, static_cast<double>(std::filesystem::file_size(tmd)) / 1048576.0);
  for (int round = 0; round < rounds; ++round) {
    // The side that goes first changes each round.
    double compileSeconds = 0, copySeconds = 0;
    if (round % 2 == 0) {
      compileSeconds = CompileOnce(out, tmd, tmn, record);
      copySeconds = CopyOnce(tmd, tmn, copy);
    } else {
      copySeconds = CopyOnce(tmd, tmn, copy);
      compileSeconds = CompileOnce(out, tmd, tmn, record);
    }
    const std::string fault = CheckCompileApart(out, record, files);
    if (!fault.empty() || static_cast<double>(std::filesystem::file_size(copy)) != inputBytes) {
      std::fprintf(stderr, "round %d did not do the work: %s\n", round + 1, fault.empty() ? "the copy is short" : fault.c_str());
      std::filesystem::remove_all(work);
      return 1;
    }
    std::printf("round compile_mb_per_s=%.1f copy_mb_per_s=%.1f\n", inputBytes / 1048576.0 / compileSeconds,
                inputBytes / 1048576.0 / copySeconds);
  }
  std::printf("result peak_rss_mb=%.1f (the compiles and copies; %.1f MB before them; directory buffer 10 MB; the "
              "checks run apart)\n",
              PeakRssKb() / 1024.0, rssBefore / 1024.0);
  std::filesystem::remove_all(work);
  return 0;
}
