// The probe in network namespaces of the test's own, with a hosts file of its own: echoes that go
// unanswered, texts that send nothing, the NetBIOS fall-back of the reverse look-up, the two kinds
// of ICMP socket, and Samba's nmbd as a real NetBIOS peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "mvisolation.h"
#include "mvnetbiosfake.h"
#include "mvprobelimits.h"
#include "mvnmbdpeer.h"
#include "mvtrackingscene.h"
#include "netutils/mvnupinger/mvnupinger.h"
#include "platform/icmp_echo.h"

using mvtest::InIsolatedChild;
using mvtest::RunCurrentTestIsolated;
using mvtest::TestNetns;

namespace {

using Clock = std::chrono::steady_clock;
using mvtest::OutEchos;

#define MV_ISOLATE_IN_NAMESPACE(...)        \
  if (!InIsolatedChild()) {                 \
    MV_SKIP_UNLESS_ROOT();                  \
    mvtest::RunInFreshNamespace(__VA_ARGS__); \
    return;                                 \
  }

class ProbeIsolatedTest : public ::testing::Test {
 protected:
  mvtest::ScopedProbeLimits limits_{MvProbeLimits{4, 200, 2, 100}};
};

TEST_F(ProbeIsolatedTest, UnansweredEchoGivesFalseAfterTheLimit) {
  MV_ISOLATE_IN_NAMESPACE("echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all");
  MvNuPinger probe;
  if (!probe.CanEcho()) GTEST_SKIP() << "no ICMP socket";
  const long before = OutEchos();
  const auto start = Clock::now();
  EXPECT_FALSE(probe.EchoByAddress("127.0.0.1"));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(4 * 200 - 20));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4 * 200 + 600));
  EXPECT_EQ(OutEchos() - before, 4) << "four attempts";
}

TEST_F(ProbeIsolatedTest, TextsThatAreNoAddressSendNothing) {
  MV_ISOLATE_IN_NAMESPACE("");
  MvNuPinger probe;
  if (!probe.CanEcho()) GTEST_SKIP() << "no ICMP socket";
  const long before = OutEchos();
  ASSERT_TRUE(probe.EchoByAddress("127.0.0.1"));
  ASSERT_EQ(OutEchos() - before, 1) << "an answered echo costs one request";
  for (const char* text : {"255.255.255.255", "localhost", "10.1.2", "1.2.3.4.5", "x"})
    EXPECT_FALSE(probe.EchoByAddress(text)) << text;
  EXPECT_EQ(OutEchos() - before, 1);
}

// 127.0.0.2 answers echoes but has neither a hosts entry nor a NetBIOS name: it is echoed all the
// same, at its own address, without any look-up on the way.
TEST_F(ProbeIsolatedTest, AddressWithoutHostEntryIsEchoedAllTheSame) {
  MV_ISOLATE_IN_NAMESPACE("");
  mvtest::NetBiosResponderFake silent("127.0.0.2");
  silent.Silent();
  mvtest::ScopedNetBiosPort port(silent.Port());
  MvNuPinger probe;
  if (!probe.CanEcho()) GTEST_SKIP() << "no ICMP socket";
  const long before = OutEchos();
  EXPECT_TRUE(probe.EchoByAddress("127.0.0.2"));
  EXPECT_EQ(OutEchos() - before, 1);
  EXPECT_EQ(silent.RequestCount(), 0) << "the echo asks no NetBIOS name";
  char name[256] = "untouched";
  EXPECT_FALSE(probe.ReverseLookup(name, sizeof name, "127.0.0.2"));
  EXPECT_STREQ(name, "untouched");
}

// Without a DNS name the machine's NetBIOS name is its host entry, as on a LAN without reverse DNS.
TEST_F(ProbeIsolatedTest, ReverseLookupFallsBackToTheNetBiosName) {
  MV_ISOLATE_IN_NAMESPACE("");
  mvtest::NetBiosResponderFake fake("127.0.0.2");
  fake.AnswerNames({{"LANPC"}, {"WORKGROUP", 0x00, 0x8400}});
  mvtest::ScopedNetBiosPort port(fake.Port());
  MvNuPinger probe;
  char name[256] = "";
  ASSERT_TRUE(probe.ReverseLookup(name, sizeof name, "127.0.0.2"));
  EXPECT_STREQ(name, "LANPC");
  if (probe.CanEcho()) {
    EXPECT_TRUE(probe.EchoByAddress("127.0.0.2"));
  }
  // An empty name table is no host entry.
  fake.AnswerNames({});
  EXPECT_FALSE(probe.ReverseLookup(name, sizeof name, "127.0.0.2"));
}

// In a namespace of its own too: the unknown name goes on to the resolver, whose 127.0.0.1 must not
// be a caching server of the machine that would ask the machine's DNS server.
TEST_F(ProbeIsolatedTest, NamesComeFromTheHostsFile) {
  MV_ISOLATE_IN_NAMESPACE("", "127.0.0.1 localhost\n127.0.0.1 abcdefghijklmno\n127.0.0.3 third.example.lan\n");
  mvtest::NetBiosResponderFake fake;
  fake.AnswerNames({{"CUTNAME"}});
  mvtest::ScopedNetBiosPort port(fake.Port());
  MvNuPinger probe;
  char out[16];
  // A call name longer than 15 characters is cut to its first 15, which the hosts file knows.
  ASSERT_TRUE(probe.NetBiosName(out, sizeof out, "abcdefghijklmnopqrstuvwxyz"));
  EXPECT_STREQ(out, "CUTNAME");
  char dotted[16];
  ASSERT_TRUE(probe.ForwardLookup("\\\\third.example.lan", dotted, sizeof dotted));
  EXPECT_STREQ(dotted, "127.0.0.3");
  char name[256];
  ASSERT_TRUE(probe.ReverseLookup(name, sizeof name, "127.0.0.3"));
  EXPECT_STREQ(name, "third.example.lan");
  EXPECT_FALSE(probe.ForwardLookup("unknown.example.lan", dotted, sizeof dotted));
}

TEST(IcmpEchoSocketTest, DatagramSocketWhereTheGroupMayPing) {
  MV_ISOLATE_IN_NAMESPACE("echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range");
  mvplat::IcmpEchoSocket socket;
  ASSERT_TRUE(socket.IsOpen());
  EXPECT_FALSE(socket.IsRaw());
  EXPECT_EQ(socket.Echo(htonl(INADDR_LOOPBACK), 2000), mvplat::EchoOutcome::Answered);
  EXPECT_EQ(socket.Echo(htonl(INADDR_LOOPBACK), 2000), mvplat::EchoOutcome::Answered);
  EXPECT_EQ(socket.Echo(inet_addr("10.250.9.9"), 2000), mvplat::EchoOutcome::Unreachable);
}

// As an ordinary user who may use neither kind of socket: one line that says why, and no echo.
TEST(IcmpEchoSocketTest, WithoutAnySocketTheProbeSaysWhyAndAnswersFalse) {
  MV_ISOLATE_IN_NAMESPACE("echo '1 0' > /proc/sys/net/ipv4/ping_group_range");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    MvNuPinger probe;
    const bool canEcho = probe.CanEcho();
    const bool answered = probe.EchoByAddress("127.0.0.1");
    _exit(canEcho ? 4 : answered ? 5 : 0);
  }
  close(pipeFds[1]);
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop to nobody, 4: a socket opened, 5: an echo answered";
  EXPECT_EQ(output.rfind("\nCould not open an ICMP socket (datagram: ", 0), 0u) << output;
  EXPECT_NE(output.find("run as root, grant cap_net_raw, or add the user's group to net.ipv4.ping_group_range\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2) << "one line";
}

TEST(IcmpEchoSocketTest, RawSocketWhenNobodyMayUseDatagrams) {
  MV_ISOLATE_IN_NAMESPACE("echo '1 0' > /proc/sys/net/ipv4/ping_group_range");
  mvplat::IcmpEchoSocket socket;
  ASSERT_TRUE(socket.IsOpen());
  EXPECT_TRUE(socket.IsRaw());
  EXPECT_NE(socket.DatagramError(), 0);
  EXPECT_EQ(socket.Echo(htonl(INADDR_LOOPBACK), 2000), mvplat::EchoOutcome::Answered);
  // Nothing routes there in a namespace with only loopback.
  EXPECT_EQ(socket.Echo(inet_addr("10.250.9.9"), 2000), mvplat::EchoOutcome::Unreachable);
}

// A raw socket receives the echo replies of every ICMP user of the machine, so while it is idle its
// queue fills with replies to others' requests. A full queue must not crowd out its own next reply.
TEST(IcmpEchoSocketTest, OthersRepliesQueuedMeanwhileDoNotCrowdOutOurs) {
  MV_ISOLATE_IN_NAMESPACE("echo '1 0' > /proc/sys/net/ipv4/ping_group_range");
  mvplat::IcmpEchoSocket idle, busy;
  ASSERT_TRUE(idle.IsRaw() && busy.IsRaw());
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(busy.Echo(htonl(INADDR_LOOPBACK), 1000), mvplat::EchoOutcome::Answered);
  EXPECT_EQ(idle.Echo(htonl(INADDR_LOOPBACK), 300), mvplat::EchoOutcome::Answered);
}

// One socket, many requests outstanding: every reply is matched to its own request by sequence (and,
// on a raw socket, identifier) and destination, for both kinds of socket.
TEST(IcmpEchoSocketTest, ManyRequestsOutstandingOnOneSocket) {
  MV_ISOLATE_IN_NAMESPACE("");
  for (const char* range : {"1 0", "0 2147483647"}) {
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << range;
    mvplat::IcmpEchoSocket socket;
    ASSERT_TRUE(socket.IsOpen());
    std::map<uint16_t, uint32_t> sent;  // sequence -> destination
    for (uint32_t i = 1; i <= 200; ++i) {
      const uint32_t destination = htonl(INADDR_LOOPBACK + i);  // 127.0.0.2 ... 127.0.0.201
      uint16_t sequence = 0;
      ASSERT_EQ(socket.Send(destination, &sequence), mvplat::EchoOutcome::Answered);
      ASSERT_TRUE(sent.emplace(sequence, destination).second) << "a sequence used twice";
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!sent.empty() && Clock::now() < deadline) {
      pollfd p{socket.Descriptor(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      mvplat::EchoReport report;
      while (socket.ReadReport(&report)) {
        ASSERT_EQ(report.outcome, mvplat::EchoOutcome::Answered);
        const auto it = sent.find(report.sequence);
        ASSERT_NE(it, sent.end()) << "a reply to no request of ours, or a second one";
        EXPECT_EQ(it->second, report.destination);
        sent.erase(it);
      }
    }
    EXPECT_TRUE(sent.empty()) << sent.size() << " unanswered on the " << (socket.IsRaw() ? "raw" : "datagram") << " socket";
  }
}

// A router namespace answers for 10.250.11.0/24 with ICMP "host unreachable" and silently drops
// 10.250.12.0/24: both kinds of socket end the attempt at once instead of waiting out the time limit.
// Every raw ICMP socket of the machine also receives the errors that other sockets' requests cause,
// so a socket waiting for a silent machine must not take another's report (same sequence) as its own.
TEST(IcmpEchoSocketTest, IcmpErrorFromARouterEndsTheAttempt) {
  if (!InIsolatedChild()) {
    MV_SKIP_UNLESS_ROOT();
    TestNetns router, client;
    if (!router.Ok() || !client.Ok()) GTEST_SKIP() << "cannot make network namespaces here";
    ASSERT_TRUE(mvtest::ConnectNamespaces(router, "10.250.7.1", client, "10.250.7.2"));
    ASSERT_TRUE(router.Run("echo 1 > /proc/sys/net/ipv4/ip_forward && ip route add unreachable 10.250.11.0/24 && "
                           "ip route add blackhole 10.250.12.0/24"));
    ASSERT_TRUE(client.Run("ip route add 10.250.11.0/24 via 10.250.7.1 && ip route add 10.250.12.0/24 via 10.250.7.1"));
    RunCurrentTestIsolated({"127.0.0.1 localhost\n", client.Name()});
    return;
  }
  for (const char* range : {"1 0", "0 2147483647"}) {
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << range;
    mvplat::IcmpEchoSocket socket, waiting;
    ASSERT_TRUE(socket.IsOpen() && waiting.IsOpen());
    EXPECT_EQ(socket.IsRaw(), range[0] == '1');
    const char* kind = socket.IsRaw() ? "raw" : "datagram";
    mvplat::EchoOutcome silentOutcome = mvplat::EchoOutcome::Answered;
    std::thread silent([&] { silentOutcome = waiting.Echo(inet_addr("10.250.12.5"), 600); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    EXPECT_EQ(socket.Echo(inet_addr("10.250.11.5"), 3000), mvplat::EchoOutcome::Unreachable) << kind;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    silent.join();
    EXPECT_EQ(silentOutcome, mvplat::EchoOutcome::TimedOut) << kind << ": another socket's error";
    EXPECT_EQ(socket.Echo(inet_addr("10.250.7.1"), 3000), mvplat::EchoOutcome::Answered);
  }
}

// Samba's nmbd in one namespace, the probe in the other, linked by a veth pair.
TEST_F(ProbeIsolatedTest, NmbdPeerTellsItsName) {
  if (!InIsolatedChild()) {
    MV_SKIP_UNLESS_ROOT();
    if (mvtest::RunCommand({"sh", "-c", "command -v nmbd >/dev/null"}) != 0) GTEST_SKIP() << "nmbd is not installed";
    TestNetns server, client;
    if (!server.Ok() || !client.Ok()) GTEST_SKIP() << "cannot make network namespaces here";
    ASSERT_TRUE(mvtest::ConnectNamespaces(server, "10.250.7.1", client, "10.250.7.2"));
    mvtest::NmbdPeer nmbd(server.Name(), "10.250.7.1", "MVNMBDPEER");
    ASSERT_TRUE(nmbd.Started());
    RunCurrentTestIsolated({"127.0.0.1 localhost\n", client.Name()});
    if (HasFailure()) ADD_FAILURE() << "nmbd log:\n" << nmbd.Log();
    return;
  }
  MvNuPinger::SetLimits({4, 1000, 2, 500});
  MvNuPinger probe;
  char out[16] = "";
  // nmbd answers once its sockets are up; give it a few seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool named = false;
  while (!(named = probe.NetBiosName(out, sizeof out, "10.250.7.1")) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(named);
  EXPECT_STREQ(out, "MVNMBDPEER");
  // No DNS name here: the host entry is the NetBIOS name, so the echo is sent and answered.
  char name[256] = "";
  ASSERT_TRUE(probe.ReverseLookup(name, sizeof name, "10.250.7.1"));
  EXPECT_STREQ(name, "MVNMBDPEER");
  if (probe.CanEcho()) {
    EXPECT_TRUE(probe.EchoByAddress("10.250.7.1"));
  }
}

}  // namespace
