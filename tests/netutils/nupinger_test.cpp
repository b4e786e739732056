// The network probe against the kernel's ICMP on loopback and a NetBIOS responder on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "mvnetbiosfake.h"
#include "mvprobelimits.h"
#include "netutils/mvnupinger/mvnupinger.h"

using mvtest::NetBiosNameEntry;
using mvtest::NetBiosResponderFake;
using mvtest::ScopedNetBiosPort;

namespace {

class NuPingerTest : public ::testing::Test {
 protected:
  // Up to four echoes of 2000 ms and two NetBIOS requests of 150 ms each. As a member it is in
  // place before a test body creates its probe, and the time bounds in the tests below are worked
  // out from these numbers.
  mvtest::ScopedProbeLimits limits_{MvProbeLimits{4, 2000, 2, 150}};
};

TEST_F(NuPingerTest, DefaultLimitsAreTheProductionOnes) {
  // A default-constructed value, independent of the shortened limits that the fixture sets.
  const MvProbeLimits defaults;
  EXPECT_EQ(defaults.echoAttempts, 4);
  EXPECT_EQ(defaults.echoTimeoutMs, 5000);
}

TEST_F(NuPingerTest, LoopbackAnswersAnEcho) {
  MvNuPinger probe;
  if (!probe.CanEcho()) GTEST_SKIP() << "no ICMP socket: needs root, cap_net_raw or net.ipv4.ping_group_range";
  EXPECT_TRUE(probe.EchoByAddress("127.0.0.1"));
  EXPECT_TRUE(probe.EchoByName("localhost"));
}

// The responder would answer if it were asked, so a request count of 0 shows that no text fell
// through to a NetBIOS query.
TEST_F(NuPingerTest, TextsThatAreNoAddressGiveFalseAtOnce) {
  NetBiosResponderFake fake;
  fake.AnswerNames({{"SHOULDNOTASK"}});
  ScopedNetBiosPort port(fake.Port());
  MvNuPinger probe;
  // The broadcast address is well formed but is refused like the others; the last two have a fifth
  // part and a part above 255.
  for (const char* text : {"", "localhost", "not an address", "255.255.255.255", "127.0.0.1.5", "300.1.1.1"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe.EchoByAddress(text)) << text;
    // 100 ms is less than a single wait for an echo or a NetBIOS reply, so a probe that sent
    // something and timed out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << text;
  }
  EXPECT_FALSE(probe.EchoByAddress(nullptr));
  EXPECT_EQ(fake.RequestCount(), 0);
}

struct NameCase {
  const char* what;
  std::vector<NetBiosNameEntry> table;
  const char* expected;
};

// A table entry holds 15 name characters and a type byte. Trailing blanks are cut, inner ones
// stay, and a NUL ends the name early. In the type case the 16th byte is 0x41, a printable 'A', so
// a name that included it would visibly end in "OA".
TEST_F(NuPingerTest, NetBiosNameIsTheTrimmedFirstEntry) {
  const NameCase cases[] = {
      {"15 characters come back whole", {{"ABCDEFGHIJKLMNO", 0x20}}, "ABCDEFGHIJKLMNO"},
      {"a padded three-letter name", {{"PC7"}, {"WORKGROUP", 0x00, 0x8400}}, "PC7"},
      {"15th not blank keeps inner blanks", {{"A  B          Z"}}, "A  B          Z"},
      {"blank throughout becomes empty", {{"               "}}, ""},
      {"a NUL ends the name", {{std::string("AB\0CD           ", 16)}}, "AB"},
      {"the name type is never part", {{std::string("ABCDEFGHIJKLMNO\x41", 16)}}, "ABCDEFGHIJKLMNO"},
      {"an empty name table", {}, ""},
  };
  NetBiosResponderFake fake;
  ScopedNetBiosPort port(fake.Port());
  for (const NameCase& c : cases) {
    fake.AnswerNames(c.table);
    MvNuPinger probe;
    char out[16];
    // Filled with 'x' so that a missing terminator cannot be hidden by a zero already in the
    // buffer.
    std::memset(out, 'x', sizeof out);
    // An empty table or a blank name is still an answer: the call succeeds and gives an empty
    // string.
    ASSERT_TRUE(probe.NetBiosName(out, sizeof out, "127.0.0.1")) << c.what;
    EXPECT_STREQ(out, c.expected) << c.what;
  }
}

// A node status reply as Samba's nmbd sent it (five names, zero unit id), under the asker's id.
TEST_F(NuPingerTest, RecordedSambaReply) {
  static const char kRecorded[] =
      "42428400000000010000000020434b414141414141414141414141414141414141414141414141414141414141000021"
      "0001000000000089054d564e4d42445045455220202020200004004d564e4d42445045455220202020200304004d564e"
      "4d42445045455220202020202004004d56544553544752502020202020200084004d5654455354475250202020202020"
      "1e8400000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "00";
  std::string recorded;
  // Turns each pair of hex digits into one byte, so "42" becomes 0x42.
  for (size_t i = 0; kRecorded[i] && kRecorded[i + 1]; i += 2)
    recorded.push_back(static_cast<char>(std::stoi(std::string(kRecorded + i, 2), nullptr, 16)));
  NetBiosResponderFake fake;
  fake.AnswerWith([recorded](const std::string& request) -> std::optional<std::string> {
    std::string reply = recorded;
    // The first two bytes are the transaction id. The recorded one must give way to that of the
    // current request, because a reply with a foreign id is refused.
    reply[0] = request[0];
    reply[1] = request[1];
    return reply;
  });
  ScopedNetBiosPort port(fake.Port());
  MvNuPinger probe;
  char out[16];
  ASSERT_TRUE(probe.NetBiosName(out, sizeof out, "127.0.0.1"));
  EXPECT_STREQ(out, "MVNMBDPEER");
  // Preset to 1 so that the zeros can only come from the reply. An all-zero unit id counts as a
  // successful answer.
  unsigned char mac[6] = {1, 1, 1, 1, 1, 1};
  ASSERT_TRUE(probe.NetBiosAdapterAddress(mac, sizeof mac, "127.0.0.1"));
  // The OR of the six bytes is 0 only if each of them is 0.
  EXPECT_EQ(mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5], 0);
}

TEST_F(NuPingerTest, NetBiosFailuresLeaveTheOutputUntouched) {
  NetBiosResponderFake fake;
  ScopedNetBiosPort port(fake.Port());
  const struct {
    const char* what;
    NetBiosResponderFake::Responder responder;
  } cases[] = {
      {"truncated reply",
       [](const std::string& request) -> std::optional<std::string> {
         return mvtest::BuildNodeStatusReply(request, {{"TRUNCATED"}}).substr(0, 60);
       }},
      {"wrong transaction id",
       [](const std::string& request) -> std::optional<std::string> {
         std::string reply = mvtest::BuildNodeStatusReply(request, {{"OTHER"}});
         // XOR with a nonzero constant changes the byte whatever its value, so the id is certain
         // to differ; 0x42, for example, becomes 0x18.
         reply[1] = static_cast<char>(reply[1] ^ 0x5A);
         return reply;
       }},
      {"garbage", [](const std::string&) -> std::optional<std::string> { return std::string("\x01", 1); }},
      {"no answer", nullptr},
  };
  for (const auto& c : cases) {
    fake.AnswerWith(c.responder);
    MvNuPinger probe;
    // The caller's buffer may be written only on success, so this text has to survive every failed
    // call.
    char out[16] = "untouched";
    EXPECT_FALSE(probe.NetBiosName(out, sizeof out, "127.0.0.1")) << c.what;
    EXPECT_STREQ(out, "untouched") << c.what;
  }
}

TEST_F(NuPingerTest, UnansweredNodeStatusIsRetriedWithinTheLimit) {
  NetBiosResponderFake fake;
  fake.Silent();
  ScopedNetBiosPort port(fake.Port());
  MvNuPinger probe;
  char out[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe.NetBiosName(out, sizeof out, "127.0.0.1"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Two waits of 150 ms make 300; the bound leaves 10 ms for timer rounding. The upper bound is
  // wide to allow for a busy machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  EXPECT_EQ(fake.RequestCount(), 2);
}

TEST_F(NuPingerTest, ClosedNetBiosPortFailsAtOnce) {
  uint16_t closedPort;
  {
    // The responder lives only inside this block; its port number is kept to have a port where
    // nothing listens any more.
    NetBiosResponderFake gone;
    closedPort = gone.Port();
  }
  ScopedNetBiosPort port(closedPort);
  MvNuPinger probe;
  char out[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe.NetBiosName(out, sizeof out, "127.0.0.1"));
  // Less than one wait of 150 ms, so a probe that merely timed out would not pass: the refusal
  // itself has to end the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
}

TEST_F(NuPingerTest, NetBiosAsksTheResolvedAddressOfAName) {
  NetBiosResponderFake fake;
  fake.AnswerNames({{"BYNAME"}});
  ScopedNetBiosPort port(fake.Port());
  MvNuPinger probe;
  char out[16];
  ASSERT_TRUE(probe.NetBiosName(out, sizeof out, "localhost"));
  EXPECT_STREQ(out, "BYNAME");
  EXPECT_FALSE(probe.NetBiosName(nullptr, 16, "localhost"));
  // A name can have 15 characters plus the terminator, so a buffer of 15 is refused before its
  // content matters.
  EXPECT_FALSE(probe.NetBiosName(out, 15, "localhost"));
  EXPECT_FALSE(probe.NetBiosName(out, sizeof out, nullptr));
}

TEST_F(NuPingerTest, AdapterAddressIsTheUnitId) {
  NetBiosResponderFake fake;
  // Six different values, so bytes in the wrong order would not compare equal.
  const mvtest::UnitId mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  fake.AnswerNames({{"NIC"}}, mac);
  ScopedNetBiosPort port(fake.Port());
  MvNuPinger probe;
  unsigned char out[6] = {};
  ASSERT_TRUE(probe.NetBiosAdapterAddress(out, sizeof out, "127.0.0.1"));
  EXPECT_EQ(std::memcmp(out, mac.data(), 6), 0);
  // A buffer below six bytes is refused, not filled in part.
  EXPECT_FALSE(probe.NetBiosAdapterAddress(out, 5, "127.0.0.1"));
  EXPECT_FALSE(probe.NetBiosAdapterAddress(out, sizeof out, nullptr));
}

TEST_F(NuPingerTest, LookupsOfLocalhost) {
  MvNuPinger probe;
  char name[256] = "untouched";
  ASSERT_TRUE(probe.ReverseLookup(name, sizeof name, "127.0.0.1"));
  EXPECT_STREQ(name, "localhost");
  char small[5];
  // The host name is cut to fit and the call still succeeds: four characters and the terminator
  // fill the five bytes.
  ASSERT_TRUE(probe.ReverseLookup(small, sizeof small, "127.0.0.1"));
  EXPECT_STREQ(small, "loca");

  char dotted[16] = "untouched";
  // The two leading backslashes of a UNC-style name are dropped before the look-up.
  ASSERT_TRUE(probe.ForwardLookup("\\\\localhost", dotted, sizeof dotted));
  EXPECT_STREQ(dotted, "127.0.0.1");
  // The successful call overwrote the marker; setting it again lets the last comparison cover both
  // refused calls.
  std::strcpy(dotted, "untouched");
  EXPECT_FALSE(probe.ForwardLookup(std::string(300, 'a').c_str(), dotted, sizeof dotted));
  EXPECT_FALSE(probe.ForwardLookup("localhost", dotted, 15));
  EXPECT_STREQ(dotted, "untouched");
  // 300 characters exceed the length of any DNS name, so the echo fails as the look-up did.
  EXPECT_FALSE(probe.EchoByName(std::string(300, 'a').c_str()));
}

}  // namespace
