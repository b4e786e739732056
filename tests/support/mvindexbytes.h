#pragma once
// Byte-level helpers for index file and category file fixtures: name records and directory
// records spelled out as the files hold them, and a host over a temporary data directory with the
// maintenance steps' console.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"
#include "mvtestenv.h"

namespace mvtest {

inline std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// name, separator, directory offset, size.
inline std::string NameRec(const std::string& name, uint32_t dirOffset, uint32_t size, char separator = '<') {
  return name + separator + Le32(dirOffset) + Le32(size);
}

// A directory entry of a machine's .tmd file.
inline std::string DirEntry(const std::string& path) { return path + std::string(1, '\0'); }

// A record of a category dir file.
inline std::string CategoryDirRec(const std::string& path, uint32_t nameOffset, char separator) {
  return path + std::string(1, '\0') + separator + Le32(nameOffset);
}

// A console that records what the maintenance steps print.
class StepConsole : public ConsoleSink {
 public:
  void Print(const char* text) override { text_ += text; }
  void Clear() override { text_.clear(); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// A started host over a temporary data directory, with no waits in the maintenance steps.
class MaintHostFixture {
 public:
  explicit MaintHostFixture(const std::vector<MachineMapRecord>& machines) {
    dir.WriteMachineMap(machines);
  }
  void Start() {
    host.Timings().stopWaitMs = 1;
    host.Timings().monitorPollMs = 5;
    host.Timings().maintPollMs = 5;
    host.Timings().maintCompileWaitMs = 0;
    host.Start();
  }
  void WriteIndex(const std::string& machine, const std::string& tmd, const std::string& tmn) const {
    dir.Write("temp/index/" + machine + ".tmd", tmd);
    dir.Write("temp/index/" + machine + ".tmn", tmn);
  }

  TempDataDir dir;
  MvServiceHost host;
};

}  // namespace mvtest
