// The ping and IP map maintenance services through their real bodies on a real host. Each test
// runs in a network namespace of its own (loopback only: 10.250.8.x leads nowhere) with a hosts
// file of its own, so that echoes and look-ups stay inside.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mvtrackingscene.h"

using mvtest::InIsolatedChild;

namespace {

using mvtest::Machine;
using mvtest::MakeSearchMachine;
using mvtest::Scene;

// Runs one service at a time over hand-made machine records, then compares the panel text and the
// records left behind. Every test begins with MV_ISOLATE, which runs the same test again in a
// prepared child and returns in the parent, so the rest of the body is executed in the child
// alone. There a Scene sets the records before a host, and RunOneCycle or an explicit start and
// stop yields the text. The services take kNow as the present, which makes the LastSeen values
// exact.
constexpr int32_t kNow = mvtest::kSceneNow;
constexpr int32_t kNameExpire = 86400;  // NameExpire of the test data directory's moravel.ini

// Longer than the 64-byte HostName field, so the cut shows: 63 characters stay, made of 30, the
// dot and 32 of the second part. The dot keeps both labels within the 63 characters DNS allows.
const std::string kLongName = std::string(30, 'a') + "." + std::string(39, 'b');  // 70 characters
// The 10.250.8.x addresses have no entry, so their look-ups bring no name.
const std::string kHosts = "127.0.0.1 localhost\n127.0.0.2 " + kLongName + "\n127.0.0.3 ftp.example.lan\n";

// Has to be the first statement of a test, since its return leaves the test body in the parent.
// The argument is a shell command that prepares the namespace; without one, std::string() gives an
// empty command.
#define MV_ISOLATE(...)                                                   \
  if (!InIsolatedChild()) {                                               \
    MV_SKIP_UNLESS_ROOT();                                                \
    mvtest::RunInFreshNamespace(std::string(__VA_ARGS__), kHosts);        \
    return;                                                               \
  }

TEST(IpMapServiceTest, OneCycleWritesTheFourLines) {
  MV_ISOLATE();
  Scene scene({
      Machine("127.0.0.1", "OLD", 1, 0, 0),                      // answers, NetBIOS name LOOPPC
      Machine("127.0.0.2", "EXCEPTIONNAME", 1, 1, 0),           // answers, no NetBIOS there
      Machine("127.0.0.3", "FTPNAME", 2, 2, 0),                  // FTP site: never echoed
      Machine("10.250.8.5", "NEVERSEEN", 1, 3, 0, "kept.lan"),  // offline, LastSeen 0
      Machine("10.250.8.6", "FUTURE", 1, 4, kNow + 1000),        // offline, clock set back
      Machine("10.250.8.7", "", 1, 5, kNow - 10),                // offline, no name
      Machine("10.250.8.8", "RECENT", 1, 6, kNow - 10),          // offline, seen lately
      Machine("10.250.8.9", "ATLIMIT", 1, 7, kNow - kNameExpire),     // unseen exactly NameExpire: kept
      Machine("10.250.8.10", "PASTLIMIT", 1, 8, kNow - kNameExpire - 1),  // one second more: expires
      Machine("10.250.8.11", "NL\nNAME", 1, 9, 0, "tab\there"),  // names from the network: escaped
  });
  const std::string cut = kLongName.substr(0, 63);
  // An offline machine with a name is "Expiring" if LastSeen is 0, lies ahead of now or is more
  // than 86400 seconds old. At exactly 86400 it is still "Offline", at 86401 it expires. A machine
  // without a name is just "Offline". The line shows the name that is about to be cleared.
  EXPECT_EQ(scene.RunOneCycle(SID_IPMAP, 4),
            "127.0.0.1&b&: &0&localhost (&b&LOOPPC&0&)\n"
            "127.0.0.2&b&: &0&" + cut + " (&b&&0&)\n"
            "127.0.0.3&b&: &0&ftp.example.lan (&b&ftp site&0&)\n"
            "10.250.8.5&b&: &0&kept.lan (&g&Expiring NEVERSEEN&0&)\n"
            "10.250.8.6&b&: &0& (&g&Expiring FUTURE&0&)\n"
            "10.250.8.7&b&: &0& (&g&Offline&0&)\n"
            "10.250.8.8&b&: &0& (&g&Offline&0&)\n"
            "10.250.8.9&b&: &0& (&g&Offline&0&)\n"
            "10.250.8.10&b&: &0& (&g&Expiring PASTLIMIT&0&)\n"
            "10.250.8.11&b&: &0&tab\\x09here (&g&Expiring NL\\x0aNAME&0&)\n"
            "&R&-----&0& Completed Cycle &R&-----\n\n"
            "&R&[ * &0&IP Map Maint Service Stopped &R& * ]\n");

  // An answer sets LastSeen to now and replaces the name by the NetBIOS name, which is empty if
  // none is given. Expiring clears the name but leaves LastSeen alone, and an FTP site keeps both.
  const struct {
    const char* name;
    int32_t lastSeen;
  } expected[] = {{"LOOPPC", kNow}, {"", kNow},   {"FTPNAME", 0},     {"", 0},
                  {"", kNow + 1000}, {"", kNow - 10}, {"RECENT", kNow - 10},
                  {"ATLIMIT", kNow - kNameExpire}, {"", kNow - kNameExpire - 1}};
  for (uint32_t i = 0; i < std::size(expected); ++i) {
    char name[17];
    scene.host.CopyMachineName(scene.Map(i), name);
    EXPECT_STREQ(name, expected[i].name) << i;
    EXPECT_EQ(scene.Map(i).LastSeen, expected[i].lastSeen) << i;
  }
  // Compares all 64 bytes, so that the terminator in the last one is checked too.
  EXPECT_EQ(std::string(scene.Map(1).HostName, 64), cut + std::string(1, '\0'));
  // The host name outlives the expired machine name when the look-up finds nothing.
  EXPECT_STREQ(scene.Map(3).HostName, "kept.lan");
}

TEST(IpMapServiceTest, AnExpiredNameIsOfflineInTheNextCycle) {
  MV_ISOLATE();
  Scene scene({Machine("10.250.8.5", "NEVERSEEN", 1, 0, 0)});
  scene.host.StartService(SID_IPMAP);
  mvtest::RecordingConsole& panel = scene.panels.Panel(4);
  ASSERT_TRUE(panel.WaitForText("Beginning Cycle 2"));
  // The second cycle must be complete before the stop, so that its machine line is among the
  // events.
  ASSERT_TRUE(panel.WaitForText("Completed Cycle"));
  scene.host.StopService(SID_IPMAP);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !scene.host.IsServiceRunning(SID_IPMAP); }));
  // Events keep what a clear wipes from the text, so both cycles can be compared.
  const std::vector<std::string> events = panel.Events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], "P:10.250.8.5&b&: &0& (&g&Expiring NEVERSEEN&0&)\n");
  EXPECT_EQ(events[1], "P:&R&-----&0& Completed Cycle &R&-----\n\n");
  EXPECT_EQ(events[2], "C");
  EXPECT_EQ(events[3], "P:&R&-----&0& Beginning Cycle 2 &R&-----\n");
  EXPECT_EQ(events[4], "P:10.250.8.5&b&: &0& (&g&Offline&0&)\n");
}

TEST(PingServiceTest, WritesOnlineInBothRecords) {
  MV_ISOLATE();
  Scene scene({Machine("127.0.0.1", "LOOPPC", 1, 0, 0), Machine("10.250.8.5", "GONE", 1, 1, 0)},
              {MakeSearchMachine("127.0.0.1", "LOOPPC", 0, 0), MakeSearchMachine("10.250.8.5", "GONE", 1, 1),
               MakeSearchMachine("127.0.0.1", "STRAY", 99, 0), MakeSearchMachine("127.0.0.1", "NEGATIVE", -1, 0)});
  // Raised beforehand, so that the 0 checked below has to come from the unanswered echo.
  scene.Map(1).Online = 1;
  EXPECT_EQ(scene.RunOneCycle(SID_PING, 1),
            "127.0.0.1&b&:&0& LOOPPC is &0&Online\n"
            "10.250.8.5&b&:&0& GONE is &0&&g&Offline\n"
            "127.0.0.1&b&:&0& STRAY is &0&Online\n"
            "127.0.0.1&b&:&0& NEGATIVE is &0&Online\n"
            "&R&-----&0& Completed Cycle &R&-----\n\n"
            "&R&[ * &0&Pinger Service Stopped &R& * ]\n");
  // STRAY and NEGATIVE answer, so their own records go online, although 99 and -1 lie outside the
  // two map records.
  const uint8_t searchOnline[] = {1, 0, 1, 1};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(scene.host.GetSearchMachineRecord(i)->Online, searchOnline[i]) << i;
  EXPECT_EQ(scene.Map(0).Online, 1);
  EXPECT_EQ(scene.Map(1).Online, 0);
  EXPECT_EQ(scene.host.GetMachineMapCount(), 2u) << "a bad MapIndex touches no record";
}

// Every echo goes unanswered here (4 x 150 ms). One record at a time, a stop requested while a
// machine is being echoed is seen before the next machine.
TEST(PingServiceTest, StopBetweenMachinesIsTheFirstStopLine) {
  // The kernel then leaves every echo unanswered. The setting belongs to the network namespace, so
  // the machine running the tests keeps its own.
  MV_ISOLATE("echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all");
  mvtest::SceneOptions oneAtATime;
  oneAtATime.limits.recordsInFlight = 1;
  Scene scene({Machine("127.0.0.1", "LOOPPC", 1, 0, 0)},
              {MakeSearchMachine("127.0.0.1", "A", 0, 1), MakeSearchMachine("127.0.0.1", "B", 0, 1),
               MakeSearchMachine("127.0.0.1", "C", 0, 1)},
              oneAtATime);
  scene.host.StartService(SID_PING);
  ASSERT_TRUE(scene.panels.Panel(1).WaitForText("A is"));
  scene.host.StopService(SID_PING);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !scene.host.IsServiceRunning(SID_PING); }));
  const std::string text = scene.panels.Panel(1).Text();
  // B may already be in its echo when the stop arrives and may still print its line. At 600 ms for
  // each unanswered machine, the stop comes well before C.
  EXPECT_EQ(text.find("C is"), std::string::npos) << text;
  EXPECT_EQ(text.find("Completed Cycle"), std::string::npos) << text;
  const std::string stop = "&R&[ * &0&Ping Service Stopped &R& * ]\n";
  ASSERT_GE(text.size(), stop.size());
  // Only the end is compared, because the lines of A and perhaps B come first.
  EXPECT_EQ(text.substr(text.size() - stop.size()), stop);
  // A was finished before the stop, so its result must be in the record.
  EXPECT_EQ(scene.host.GetSearchMachineRecord(0)->Online, 0);
}

}  // namespace
