#pragma once
// A started host for the ping, IP map and index services through their real bodies: a data
// directory with the given records, services pausing 1 ms a step, short probe limits, a NetBIOS
// responder and a fixed clock. Meant for tests that run in a network namespace of their own.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"
#include "mvisolation.h"
#include "mvnetbiosfake.h"
#include "mvprobelimits.h"
#include "mvtestenv.h"
#include "platform/clock.h"

namespace mvtest {

constexpr int32_t kSceneNow = 1000000;
inline int32_t SceneNow() { return kSceneNow; }

inline SearchMachineRecord MakeSearchMachine(const char* ip, const char* name, int32_t mapIndex, uint8_t online) {
  SearchMachineRecord r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.IpAddress, ip, sizeof r.IpAddress - 1);
  std::strncpy(r.MachineName, name, sizeof r.MachineName - 1);
  r.MapIndex = mapIndex;
  r.Online = online;
  return r;
}

inline MachineMapRecord Machine(const char* ip, const char* name, int32_t flag, int32_t index, int32_t lastSeen,
                                const char* hostName = "") {
  MachineMapRecord r = MakeMachine(ip, name, flag, index);
  r.LastSeen = lastSeen;
  std::strncpy(r.HostName, hostName, sizeof r.HostName - 1);
  return r;
}

struct SceneOptions {
  MvProbeLimits limits{4, 150, 2, 100};
  std::string netbiosAddress = "127.0.0.1";  // where the responder answers "LOOPPC"
};

struct Scene {
  explicit Scene(const std::vector<MachineMapRecord>& map, const std::vector<SearchMachineRecord>& machines = {},
                 const SceneOptions& options = {})
      : limits(options.limits), netbios(options.netbiosAddress) {
    dir.WriteMachineMap(map);
    if (!machines.empty()) {
      std::string bytes(machines.size() * sizeof(SearchMachineRecord), '\0');
      std::memcpy(bytes.data(), machines.data(), bytes.size());
      dir.Write("data/SearchMachineDB.dat", bytes);
    }
    netbios.AnswerNames({{"LOOPPC"}, {"WORKGROUP", 0x00, 0x8400}});
    mvplat::SetTimeSourceForTests(&SceneNow);
    host.SetPanelHost(&panels);
    host.Timings().pauseStepMs = 1;
    host.Timings().stopWaitMs = 1;
    host.Timings().monitorPollMs = 1;
    host.Start();
  }
  ~Scene() {
    host.Stop();
    mvplat::SetTimeSourceForTests(nullptr);
  }
  std::string RunOneCycle(int id, int panel, int timeoutMs = 10000) {
    host.StartService(id);
    EXPECT_TRUE(panels.Panel(panel).WaitForText("Completed Cycle", timeoutMs));
    host.StopService(id);
    EXPECT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(id); }));
    return panels.Panel(panel).Text();
  }
  MachineMapRecord& Map(uint32_t n) { return *host.GetMachineMapRecord(n); }

  ScopedProbeLimits limits;
  TempDataDir dir;
  NetBiosResponderFake netbios;
  ScopedNetBiosPort port{netbios.Port()};
  RecordingPanelHost panels;
  MvServiceHost host;
};

// Echo requests this network namespace has sent so far (the kernel's own counter).
inline long OutEchos() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Icmp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
      if (name == "OutEchos") return std::stol(number);
  }
  return -1;
}

// Runs the current test again in a fresh network namespace (loopback up) with the given hosts file;
// setup is a shell command run inside the namespace first.
inline void RunInFreshNamespace(const std::string& setup, const std::string& hosts = "127.0.0.1 localhost\n") {
  TestNetns ns;
  if (!ns.Ok()) GTEST_SKIP() << "cannot make a network namespace here";
  if (!setup.empty()) {
    ASSERT_TRUE(ns.Run(setup)) << setup;
  }
  RunCurrentTestIsolated({hosts, ns.Name()});
}

}  // namespace mvtest
