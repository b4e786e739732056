// The ping, IP map and index services with their records' probes in flight together, through their
// real bodies, in a network namespace of the test's own: 127.0.0.x answers, 10.250.9.x drops every
// packet silently, 10.250.8.x has no route at all.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/mvprobelines.h"
#include "mvtrackingscene.h"
#include "netutils/mvshareindexer.h"

using mvtest::InIsolatedChild;
using mvtest::Machine;
using mvtest::MakeMachine;
using mvtest::MakeSearchMachine;
using mvtest::Scene;
using mvtest::SceneOptions;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kNow = mvtest::kSceneNow;

// A veth end without ARP: what is sent into it reaches the other end, which forwards nothing.
const char kSilentRoute[] =
    "ip link add mvd0 type veth peer name mvd1 && ip link set mvd0 arp off && ip addr add 10.250.10.1/32 dev mvd0 && "
    "ip link set mvd0 up && ip link set mvd1 up && ip route add 10.250.9.0/24 dev mvd0";
const std::string kHosts = "127.0.0.1 localhost\n127.0.0.3 named.lan\n10.250.9.3 deadnamed.lan\n";

#define MV_ISOLATE(setup)                                \
  if (!InIsolatedChild()) {                              \
    MV_SKIP_UNLESS_ROOT();                               \
    mvtest::RunInFreshNamespace(setup, kHosts);          \
    return;                                              \
  }

SceneOptions Options(int inFlight, int echoTimeoutMs = 150) {
  SceneOptions options;
  options.limits = MvProbeLimits{4, echoTimeoutMs, 2, 100, inFlight};
  options.netbiosAddress = "127.0.0.4";  // a NetBIOS name but no DNS name
  return options;
}

// Live, nameless, NetBIOS-only, silently dead, unreachable machines and an FTP site, mixed.
std::vector<MachineMapRecord> IpMapList() {
  std::vector<MachineMapRecord> map = {
      Machine("127.0.0.1", "OLD", 1, 0, 0),                // answers; DNS name; no NetBIOS there
      Machine("127.0.0.2", "", 1, 1, 0),                   // answers; no name of any kind
      Machine("10.250.9.1", "GONE", 1, 2, 0),              // silent, named, never seen: expires
      Machine("127.0.0.3", "NAMED", 1, 3, 0),              // answers; DNS name
      Machine("127.0.0.4", "", 1, 4, 0),                   // answers; NetBIOS name only
      Machine("10.250.9.2", "", 1, 5, 0),                  // silent, nameless
      Machine("10.250.9.3", "DEADNAMED", 1, 6, kNow - 10), // silent, DNS name, seen lately
      Machine("10.250.8.1", "UNREACH", 1, 7, 0),           // no route: ends at once, expires
      Machine("127.0.0.5", "FTP", 2, 8, 0, "ftp.lan"),     // FTP site: look-up only
  };
  for (int i = 10; i < 18; ++i) {
    const std::string ip = "10.250.9." + std::to_string(i);
    map.push_back(Machine(ip.c_str(), "", 1, static_cast<int32_t>(map.size()), 0));
  }
  return map;
}

struct CycleResult {
  std::string text;
  std::string map;
  std::string machines;
  int netbiosRequests = 0;
  Clock::duration elapsed{};
};

CycleResult RunCycle(int id, int panel, const std::vector<MachineMapRecord>& map,
                     const std::vector<SearchMachineRecord>& machines, int inFlight, int echoTimeoutMs = 150) {
  Scene scene(map, machines, Options(inFlight, echoTimeoutMs));
  const auto start = Clock::now();
  CycleResult result;
  result.text = scene.RunOneCycle(id, panel, 30000);
  result.elapsed = Clock::now() - start;
  scene.host.FlushMachineFiles();
  result.map = scene.dir.Read("data/ValidMachineMap.dat");
  if (!machines.empty()) result.machines = scene.dir.Read("data/SearchMachineDB.dat");
  result.netbiosRequests = scene.netbios.RequestCount();
  return result;
}

void ExpectSameAsOneByOne(int id, int panel, const std::vector<MachineMapRecord>& map,
                          const std::vector<SearchMachineRecord>& machines = {}) {
  const CycleResult one = RunCycle(id, panel, map, machines, 1);
  const CycleResult all = RunCycle(id, panel, map, machines, 256);
  EXPECT_EQ(all.text, one.text);
  EXPECT_TRUE(all.map == one.map) << "machine map records differ";
  EXPECT_TRUE(all.machines == one.machines) << "search machine records differ";
  EXPECT_EQ(all.netbiosRequests, one.netbiosRequests);
  // Eight and more silent machines cost one echo series together, not one each.
  EXPECT_LT(all.elapsed * 2, one.elapsed) << "in flight: " << all.elapsed.count() << " one by one: " << one.elapsed.count();
}

TEST(ProbeFlightTest, IpMapCycleIsTheOneByOneCycle) {
  MV_ISOLATE(kSilentRoute);
  const std::vector<MachineMapRecord> map = IpMapList();
  ExpectSameAsOneByOne(SID_IPMAP, 4, map);

  const CycleResult all = RunCycle(SID_IPMAP, 4, map, {}, 256);
  std::string expected =
      "127.0.0.1&b&: &0&localhost (&b&&0&)\n"
      "127.0.0.2&b&: &0& (&b&&0&)\n"
      "10.250.9.1&b&: &0& (&g&Expiring GONE&0&)\n"
      "127.0.0.3&b&: &0&named.lan (&b&&0&)\n"
      "127.0.0.4&b&: &0&LOOPPC (&b&LOOPPC&0&)\n"
      "10.250.9.2&b&: &0& (&g&Offline&0&)\n"
      "10.250.9.3&b&: &0&deadnamed.lan (&g&Offline&0&)\n"
      "10.250.8.1&b&: &0& (&g&Expiring UNREACH&0&)\n"
      "127.0.0.5&b&: &0&ftp.lan (&b&ftp site&0&)\n";
  for (int i = 10; i < 18; ++i) expected += "10.250.9." + std::to_string(i) + "&b&: &0& (&g&Offline&0&)\n";
  expected += "&R&-----&0& Completed Cycle &R&-----\n\n&R&[ * &0&IP Map Maint Service Stopped &R& * ]\n";
  EXPECT_EQ(all.text, expected);
  // The reverse look-up's NetBIOS fall-back answered for the NetBIOS name as well.
  EXPECT_EQ(all.netbiosRequests, 1);
}

TEST(ProbeFlightTest, PingCycleIsTheOneByOneCycle) {
  MV_ISOLATE(kSilentRoute);
  std::vector<SearchMachineRecord> machines;
  std::vector<MachineMapRecord> map = IpMapList();
  for (const MachineMapRecord& m : map) {
    machines.push_back(MakeSearchMachine(m.IpAddress, "PC", static_cast<int32_t>(machines.size()), 1));
  }
  machines.push_back(MakeSearchMachine("127.0.0.1", "STRAY", 99, 0));
  ExpectSameAsOneByOne(SID_PING, 1, map, machines);

  const CycleResult all = RunCycle(SID_PING, 1, map, machines, 256);
  // A live machine without any name is online like any other.
  EXPECT_NE(all.text.find("127.0.0.2&b&:&0& PC is &0&Online\n"), std::string::npos) << all.text;
  EXPECT_NE(all.text.find("10.250.9.2&b&:&0& PC is &0&&g&Offline\n"), std::string::npos) << all.text;
  EXPECT_NE(all.text.find("127.0.0.1&b&:&0& STRAY is &0&Online\n"), std::string::npos) << all.text;
}

// Only the online tests go ahead; the runs themselves (here FTP sites that the list lacks) go one
// machine at a time, in record order.
TEST(ProbeFlightTest, IndexCycleIsTheOneByOneCycle) {
  MV_ISOLATE(kSilentRoute);
  std::vector<MachineMapRecord> map = {MakeMachine("127.0.0.1", "SITEA", 2, 0), MakeMachine("127.0.0.2", "", 1, 1),
                                       MakeMachine("127.0.0.3", "NOIDX", 0, 2)};
  for (int i = 10; i < 18; ++i) {
    const std::string ip = "10.250.9." + std::to_string(i);
    map.push_back(MakeMachine(ip.c_str(), ("DEAD" + std::to_string(i)).c_str(), 1, static_cast<int32_t>(map.size())));
  }
  map.push_back(MakeMachine("127.0.0.4", "SITEB", 2, static_cast<int32_t>(map.size())));
  ExpectSameAsOneByOne(SID_INDEX, 3, map);

  const CycleResult all = RunCycle(SID_INDEX, 3, map, {}, 256);
  std::string expected =
      "&R&\\\\SITEA: FTP Site not found\n"
      "  &g&Expired machine\n"
      "&g&\\\\NOIDX: Do Not Index\n";
  for (int i = 10; i < 18; ++i)
    expected += "&g&\\\\DEAD" + std::to_string(i) + ": Machine Offline\n  &g&Expired machine\n";
  expected +=
      "&R&\\\\SITEB: FTP Site not found\n"
      "  &g&Expired machine\n"
      "&R&-----&0& Completed Cycle &R&-----\n\n"
      "&R&[ * &0&Indexer Service Stopped &R& * ]\n";
  EXPECT_EQ(all.text, expected);
}

// Silent machines beyond one window: with 256 in flight each block of 256 costs a whole echo series;
// with moravel.ini's default every record is probed at once, and the lines stay in record order.
TEST(ProbeFlightTest, ADeadMachineHoldsBackOnlyTheLinesBehindIt) {
  MV_ISOLATE(kSilentRoute);
  std::vector<MachineMapRecord> map;
  std::vector<SearchMachineRecord> machines;
  for (int i = 0; i < 600; ++i) {
    const std::string ip = i % 7 == 3 ? "127.0.0.1" : "10.250.9." + std::to_string(1 + i % 250);
    map.push_back(Machine(ip.c_str(), "", 1, static_cast<int32_t>(map.size()), 0));
    machines.push_back(MakeSearchMachine(ip.c_str(), "PC", static_cast<int32_t>(machines.size()), 1));
  }
  const CycleResult window = RunCycle(SID_PING, 1, map, machines, 256, 250);
  const CycleResult all = RunCycle(SID_PING, 1, map, machines, kMostProbesInFlight, 250);
  EXPECT_EQ(all.text, window.text);
  EXPECT_TRUE(all.machines == window.machines) << "search machine records differ";
  // Three echo series against one.
  EXPECT_LT(all.elapsed * 3 / 2, window.elapsed) << "all: " << all.elapsed.count() << " 256: " << window.elapsed.count();
}

// Hundreds of NetBIOS queries at once share one socket: with only 64 descriptors allowed every
// answering machine still gets its name.
TEST(ProbeFlightTest, AFlightOfHundredsNeedsAFewDescriptors) {
  MV_ISOLATE(kSilentRoute);
  std::vector<MachineMapRecord> map;
  for (int i = 0; i < 400; ++i)
    map.push_back(Machine(i % 2 ? "127.0.0.4" : "10.250.9.5", "", 1, static_cast<int32_t>(map.size()), 0));
  const rlimit few{64, 64};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  const CycleResult all = RunCycle(SID_IPMAP, 4, map, {}, kMostProbesInFlight);
  std::string expected;
  for (int i = 0; i < 400; ++i)
    expected += i % 2 ? "127.0.0.4&b&: &0&LOOPPC (&b&LOOPPC&0&)\n" : "10.250.9.5&b&: &0& (&g&Offline&0&)\n";
  expected += "&R&-----&0& Completed Cycle &R&-----\n\n&R&[ * &0&IP Map Maint Service Stopped &R& * ]\n";
  EXPECT_EQ(all.text, expected);
}

// After a start the index service takes each machine once the IP map service has named it, so the
// first cycle sees every machine that has a name by then (the NetBIOS answers come slowly here;
// "Do Not Index" machines show the name without a crawl; the nameless one is passed over without a
// line).
TEST(ProbeFlightTest, TheFirstIndexCycleTakesMachinesAsTheyAreNamed) {
  MV_ISOLATE(kSilentRoute);
  const std::vector<MachineMapRecord> map = {Machine("127.0.0.4", "", 0, 0, 0), Machine("127.0.0.2", "", 0, 1, 0),
                                             Machine("127.0.0.4", "", 0, 2, 0)};
  SceneOptions options = Options(kMostProbesInFlight);
  options.limits.netbiosTimeoutMs = 2000;
  Scene scene(map, {}, options);
  scene.netbios.AnswerWith([](const std::string& request) -> std::optional<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return mvtest::BuildNodeStatusReply(request, {{"LOOPPC"}});
  });
  scene.host.StartService(SID_IPMAP);
  EXPECT_EQ(scene.RunOneCycle(SID_INDEX, 3, 20000),
            "&g&\\\\LOOPPC: Do Not Index\n"
            "&g&\\\\LOOPPC: Do Not Index\n"
            "&R&-----&0& Completed Cycle &R&-----\n\n"
            "&R&[ * &0&Indexer Service Stopped &R& * ]\n");
}

// An echo that went ahead is asked again at the crawl's turn once it is older than its lifetime,
// answered or not.
TEST(ProbeFlightTest, IndexAsksAStaleAnswerAgain) {
  MV_ISOLATE(kSilentRoute);
  const std::vector<MachineMapRecord> map = {MakeMachine("127.0.0.1", "SITEA", 2, 0),
                                             MakeMachine("127.0.0.2", "SITEB", 2, 1),
                                             MakeMachine("10.250.9.10", "DEAD", 1, 2)};
  for (const int lifetimeMs : {60000, 0}) {
    SceneOptions options = Options(256);
    options.limits.answerLifetimeMs = lifetimeMs;
    Scene scene(map, {}, options);
    const long before = mvtest::OutEchos();
    const std::string text = scene.RunOneCycle(SID_INDEX, 3);
    EXPECT_NE(text.find("&g&\\\\DEAD: Machine Offline\n"), std::string::npos) << text;
    // Two live machines and four attempts at the dead one; when stale, all of it once more.
    EXPECT_EQ(mvtest::OutEchos() - before, lifetimeMs == 0 ? 12 : 6) << lifetimeMs;
  }
}

// A stop lets no new record enter, and the records in flight are finished first, as a machine being
// echoed is one at a time: their echoes run together, so within one series. Here five silent
// machines are in flight when the stop comes: each is written and printed, in record order.
TEST(ProbeFlightTest, StopMidCycleFinishesTheRecordsInFlight) {
  MV_ISOLATE(kSilentRoute);
  std::vector<MachineMapRecord> map;
  std::vector<SearchMachineRecord> machines;
  for (int i = 10; i < 30; ++i) {
    const std::string ip = "10.250.9." + std::to_string(i);
    map.push_back(Machine(ip.c_str(), "NAME", 1, static_cast<int32_t>(map.size()), 0));
    machines.push_back(MakeSearchMachine(ip.c_str(), "NAME", static_cast<int32_t>(machines.size()), 1));
    map.back().Online = 1;
  }
  const struct {
    int id;
    int panel;
    const char* stopLine;
  } services[] = {{SID_PING, 1, "&R&[ * &0&Ping Service Stopped &R& * ]\n"},
                  {SID_IPMAP, 4, "&R&[ * &0&IP Map Maint Service Stopped &R& * ]\n"}};
  for (const auto& s : services) {
    SceneOptions options = Options(5, 400);
    Scene scene(map, machines, options);
    scene.host.StartService(s.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto asked = Clock::now();
    scene.host.StopService(s.id);
    ASSERT_TRUE(mvtest::WaitUntil([&] { return !scene.host.IsServiceRunning(s.id); }, 5000));
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(2500)) << s.id;
    std::string expected;
    for (int i = 10; i < 15; ++i) {
      const std::string ip = "10.250.9." + std::to_string(i);
      expected += s.id == SID_PING ? ip + "&b&:&0& NAME is &0&&g&Offline\n" : ip + "&b&: &0& (&g&Expiring NAME&0&)\n";
    }
    EXPECT_EQ(scene.panels.Panel(s.panel).Text(), expected + s.stopLine);
    for (uint32_t i = 0; i < 20; ++i) {
      char name[17];
      scene.host.CopyMachineName(scene.Map(i), name);
      const bool inFlight = i < 5;
      if (s.id == SID_PING) {
        EXPECT_EQ(scene.host.GetSearchMachineRecord(i)->Online, inFlight ? 0 : 1) << i;
        EXPECT_EQ(scene.Map(i).Online, inFlight ? 0 : 1) << i;
      } else {
        EXPECT_STREQ(name, inFlight ? "" : "NAME") << i;
      }
    }
  }
}

// The database is unmapped (as by a maintenance run) while an echo is in flight: the record is fetched
// again when the echo ends, so a record that is gone is skipped.
TEST(ProbeFlightTest, PingSkipsARecordThatIsGoneWhenItsEchoEnds) {
  MV_ISOLATE(kSilentRoute);
  Scene scene({Machine("10.250.9.10", "GONE", 1, 0, 0)}, {MakeSearchMachine("10.250.9.10", "GONE", 0, 1)},
              Options(256, 300));
  scene.host.StartService(SID_PING);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  scene.host.UnloadFiles(MVF_SEARCH_MACHINE_DB);
  ASSERT_TRUE(scene.panels.Panel(1).WaitForText("Completed Cycle"));
  scene.host.StopService(SID_PING);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !scene.host.IsServiceRunning(SID_PING); }));
  EXPECT_EQ(scene.panels.Panel(1).Text().find("GONE"), std::string::npos) << scene.panels.Panel(1).Text();
}

// As a user who may open neither kind of ICMP socket, the ping and IP map panels say so, with the
// remedy, at the start of every cycle.
TEST(ProbeFlightTest, WithoutAnIcmpSocketEachCycleSaysWhy) {
  MV_ISOLATE("echo '1 0' > /proc/sys/net/ipv4/ping_group_range");
  // This process exists for this test alone: it becomes nobody for good.
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setgid(65534), 0);
  ASSERT_EQ(setuid(65534), 0);
  const struct {
    int id;
    int panel;
    const char* line;
  } services[] = {{SID_PING, 1, "P:127.0.0.1&b&:&0& PC is &0&&g&Offline\n"},
                  {SID_IPMAP, 4, "P:127.0.0.1&b&: &0&localhost (&g&Offline&0&)\n"}};
  for (const auto& s : services) {
    Scene scene({Machine("127.0.0.1", "", 1, 0, 0)}, {MakeSearchMachine("127.0.0.1", "PC", 0, 1)}, Options(256));
    scene.host.StartService(s.id);
    mvtest::RecordingConsole& panel = scene.panels.Panel(s.panel);
    ASSERT_TRUE(panel.WaitForText("Beginning Cycle 2"));
    ASSERT_TRUE(panel.WaitForText("Completed Cycle"));
    scene.host.StopService(s.id);
    ASSERT_TRUE(mvtest::WaitUntil([&] { return !scene.host.IsServiceRunning(s.id); }));
    const std::vector<std::string> events = panel.Events();
    ASSERT_GE(events.size(), 7u);
    const std::string noSocket = std::string("P:") + kNoIcmpSocketLine;
    EXPECT_EQ(events[0], noSocket);
    EXPECT_EQ(events[1], s.line);
    EXPECT_EQ(events[2], "P:&R&-----&0& Completed Cycle &R&-----\n\n");
    EXPECT_EQ(events[3], "C");
    EXPECT_EQ(events[4], "P:&R&-----&0& Beginning Cycle 2 &R&-----\n");
    EXPECT_EQ(events[5], noSocket);
    EXPECT_EQ(events[6], s.line);
  }
}

}  // namespace
