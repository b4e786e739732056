// The node status request and the strict parser of its reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mvnetbiosfake.h"
#include "platform/netbios_status.h"

namespace {

using mvplat::NodeStatus;
using mvplat::NodeStatusParse;

std::string Request(uint16_t id) {
  uint8_t bytes[mvplat::kNodeStatusRequestSize];
  // The builder returns the number of bytes it wrote, so a full-size buffer must be filled
  // exactly.
  EXPECT_EQ(mvplat::BuildNodeStatusRequest(id, bytes, sizeof bytes), sizeof bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

NodeStatusParse Parse(const std::string& reply, uint16_t id, NodeStatus* status) {
  return mvplat::ParseNodeStatusReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), id, status);
}

TEST(NetBiosStatusTest, RequestAsksForTheWildcardName) {
  const std::string request = Request(0xBEEF);
  // The id goes high byte first, and the 1 is the question count. The explicit length is needed
  // because the text contains zero bytes.
  EXPECT_EQ(request.substr(0, 12), std::string("\xBE\xEF\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  // 0x20 is the label length, 32. Each name byte becomes two letters, one per half counted from
  // 'A': '*' is 0x2A and gives "CK", and the 15 zero bytes give "AA" each. The literal is split
  // because C would otherwise be read as a further hex digit.
  EXPECT_EQ(request.substr(12, 34), std::string("\x20" "CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 33) + std::string(1, '\0'));
  EXPECT_EQ(request.substr(46), std::string("\x00\x21\x00\x01", 4));
  uint8_t small[10];
  EXPECT_EQ(mvplat::BuildNodeStatusRequest(1, small, sizeof small), 0u);
}

TEST(NetBiosStatusTest, ReadsFirstNameAndUnitId) {
  const std::string reply =
      mvtest::BuildNodeStatusReply(Request(7), {{"FIRST"}, {"WORKGROUP", 0x00, 0x8400}, {"FIRST", 0x20}});
  NodeStatus status;
  ASSERT_EQ(Parse(reply, 7, &status), NodeStatusParse::Ok);
  EXPECT_EQ(status.nameCount, 3);
  // A name fills 15 characters with blanks and keeps its suffix in the 16th. The third entry has
  // the same text with suffix 0x20, so the zero byte shows that the first one was taken.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(status.firstName), 16), std::string("FIRST          ") + '\0');
  ASSERT_TRUE(status.hasUnitId);
  EXPECT_EQ(std::memcmp(status.unitId, mvtest::kFakeUnitId.data(), 6), 0);
}

TEST(NetBiosStatusTest, EmptyNameTableIsAnAnswer) {
  NodeStatus status;
  ASSERT_EQ(Parse(mvtest::BuildNodeStatusReply(Request(9), {}), 9, &status), NodeStatusParse::Ok);
  EXPECT_EQ(status.nameCount, 0);
  EXPECT_EQ(status.firstName[0], 0);
}

TEST(NetBiosStatusTest, OtherTransactionIdIsNotOurs) {
  NodeStatus status;
  EXPECT_EQ(Parse(mvtest::BuildNodeStatusReply(Request(9), {{"X"}}), 10, &status), NodeStatusParse::NotOurs);
}

// Every cut of a good reply is refused, except the cuts that only shorten the statistics block.
TEST(NetBiosStatusTest, EveryTruncationIsMalformed) {
  const std::string reply = mvtest::BuildNodeStatusReply(Request(3), {{"ALPHA"}, {"BETA"}});
  // The data length field keeps its full value in each cut, so even a reply that lost only its
  // last byte claims more than it holds.
  for (size_t size = 0; size < reply.size(); ++size) {
    NodeStatus status;
    // No name count can be -1, so finding it again proves that a failed parse wrote nothing there.
    status.nameCount = -1;
    EXPECT_EQ(Parse(reply.substr(0, size), 3, &status), NodeStatusParse::Malformed) << size;
    EXPECT_EQ(status.nameCount, -1) << "untouched on failure";
  }
}

TEST(NetBiosStatusTest, InconsistentFieldsAreMalformed) {
  const std::string good = mvtest::BuildNodeStatusReply(Request(3), {{"ALPHA"}});
  // The record starts at 46: type at rr, class at rr + 2, ttl at rr + 4, data length at rr + 8 and
  // the name count at rr + 10. Five names would need 1 + 5 * 18 = 91 bytes, but the data has 1 +
  // 18 + 46 = 65.
  const size_t rr = 12 + 34;  // type, class, ttl, length follow the name
  struct Case {
    const char* what;
    size_t offset;
    char value;
  } cases[] = {
      {"a query, not a response", 2, 0x04},
      {"negative response code", 3, 0x03},
      {"no answer record", 7, 0x00},
      {"a question record", 5, 0x01},
      {"wrong record type", rr + 1, 0x20},
      {"wrong record class", rr + 3, 0x02},
      {"data length beyond the packet", rr + 8, 0x10},
      {"more names than the data holds", rr + 10, 0x05},
      {"reserved label bits", 12, static_cast<char>(0x80)},
  };
  for (const Case& c : cases) {
    // Each case starts from a good copy, so a single changed byte is the sole reason for refusal.
    std::string bad = good;
    bad[c.offset] = c.value;
    NodeStatus status;
    EXPECT_EQ(Parse(bad, 3, &status), NodeStatusParse::Malformed) << c.what;
  }
}

TEST(NetBiosStatusTest, StatisticsShorterThanUnitIdGiveNoUnitId) {
  std::string reply = mvtest::BuildNodeStatusReply(Request(4), {{"ALPHA"}});
  // Of the 46 statistics bytes 5 remain, one fewer than a unit id takes.
  reply.resize(reply.size() - 46 + 5);
  reply[12 + 34 + 8] = 0;
  // The length must match the cut, or the reply would be malformed: 1 for the count, 18 for the
  // name with its flags and 5 left make 24.
  reply[12 + 34 + 9] = static_cast<char>(1 + 18 + 5);
  NodeStatus status;
  ASSERT_EQ(Parse(reply, 4, &status), NodeStatusParse::Ok);
  EXPECT_FALSE(status.hasUnitId);
}

TEST(NetBiosStatusTest, PortComesFromTheEnvironment) {
  const struct {
    const char* value;
    uint16_t port;
  } cases[] = {{nullptr, 137}, {"1370", 1370}, {"0", 137}, {"70000", 137}, {"12x", 137}, {"", 137}};
  for (const auto& c : cases) {
    if (c.value) setenv("MV_NETBIOS_PORT", c.value, 1);
    else unsetenv("MV_NETBIOS_PORT");
    EXPECT_EQ(mvplat::NetBiosPortFromEnvironment(), c.port) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so later tests must not inherit the last value.
  unsetenv("MV_NETBIOS_PORT");
}

}  // namespace
