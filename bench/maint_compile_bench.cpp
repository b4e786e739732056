// Compile throughput of the category compile for one machine with many files, beside a plain
// sequential copy of the same input bytes (cat of the machine's two index files into one file on
// the same disk), each the best of five runs. Usage: maint_compile_bench [files (1000000)] [work directory (.)]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "apps/mvapmaint/mvcategorycompiler.h"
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

void WriteMachine(const std::string& tmd, const std::string& tmn, long files) {
  FILE* dirFile = std::fopen(tmd.c_str(), "wb");
  FILE* nameFile = std::fopen(tmn.c_str(), "wb");
  if (dirFile == nullptr || nameFile == nullptr) {
    std::perror("index files");
    std::exit(1);
  }
  char path[128], name[64];
  uint32_t offset = 0;
  for (long n = 0; n < files; ++n) {
    if (n % kFilesPerDirectory == 0) {
      std::snprintf(path, sizeof path, "\\\\BENCHPC\\share\\folder%06ld\\", n / kFilesPerDirectory);
      offset = WriteDirEntry(path, dirFile);
    }
    std::snprintf(name, sizeof name, "some file name %07ld%s", n, kExtensions[n % 10]);
    WriteNameRecord(name, offset, static_cast<uint32_t>(n * 37), nameFile);
  }
  WriteEndMark(nameFile);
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

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string base = argc > 2 ? argv[2] : ".";
  std::string work = base + "/mvbench-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string tmd = work + "/BENCHPC.tmd", tmn = work + "/BENCHPC.tmn", out = work + "/search";
  mkdir(out.c_str(), 0755);
  WriteMachine(tmd, tmn, files);
  const double inputBytes =
      static_cast<double>(std::filesystem::file_size(tmd) + std::filesystem::file_size(tmn));
  const long rssBefore = PeakRssKb();

  double bestCompile = 1e9, bestCopy = 1e9;
  SearchMachineRecord record;
  for (int round = 0; round < 5; ++round) {
    bestCompile = std::min(bestCompile, CompileOnce(out, tmd, tmn, record));
    bestCopy = std::min(bestCopy, CopyOnce(tmd, tmn, work + "/copy.bin"));
  }
  const long rssAfter = PeakRssKb();

  const double mb = inputBytes / 1048576.0;
  std::printf("machine: %ld files, %.1f MB of index files (%d files compiled)\n", files, mb, record.TotalFiles);
  std::printf("compile: %.3f s  %.1f MB/s\n", bestCompile, mb / bestCompile);
  std::printf("copy:    %.3f s  %.1f MB/s\n", bestCopy, mb / bestCopy);
  std::printf("ratio compile/copy: %.2f (goal at least 0.25)\n", bestCopy / bestCompile);
  std::printf("peak memory: %.1f MB before the compile, %.1f MB after (directory buffer 10 MB)\n",
              rssBefore / 1024.0, rssAfter / 1024.0);
  std::filesystem::remove_all(work);
  return 0;
}
