// The small shared platform helpers: byte order, ports from the environment, IPv4 address texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "platform/byte_order.h"
#include "platform/environment.h"
#include "platform/ipv4_text.h"

namespace {

TEST(ByteOrderTest, FieldsKeepTheirOrderWhateverTheMachine) {
  uint8_t le[4] = {};
  mvplat::PutLe32(le, 0x11223344u);
  // Single bytes are checked because a round trip alone would also pass if both functions used the
  // machine's own order.
  EXPECT_EQ(le[0], 0x44);
  EXPECT_EQ(le[3], 0x11);
  EXPECT_EQ(mvplat::GetLe32(le), 0x11223344u);
  uint8_t be[2] = {};
  mvplat::PutBe16(be, 0xABCD);
  EXPECT_EQ(be[0], 0xAB);
  EXPECT_EQ(be[1], 0xCD);
  EXPECT_EQ(mvplat::GetBe16(be), 0xABCD);
}

TEST(PortFromEnvironmentTest, OnlyAWholePortNumberCounts) {
  // The process id makes it unlikely that the variable is already set outside the test.
  const std::string variable = "MV_TEST_PORT_" + std::to_string(getpid());
  struct Case {
    const char* value;  // nullptr: unset
    uint16_t port;
  };
  // The number must use up the whole text, so "12x" falls back to 445, while a leading blank is
  // accepted. 65536 is one more than 16 bits hold and must not wrap to 0.
  const Case cases[] = {{nullptr, 445}, {"", 445},     {"1445", 1445}, {"65535", 65535}, {"65536", 445},
                        {"0", 445},     {"-1", 445},   {"12x", 445},   {"x", 445},        {" 80", 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value == nullptr) {
      unsetenv(variable.c_str());
    } else {
      setenv(variable.c_str(), c.value, 1);
    }
    EXPECT_EQ(mvplat::PortFromEnvironment(variable.c_str(), 445), c.port);
  }
  unsetenv(variable.c_str());
}

struct Ipv4Case {
  const char* text;
  bool inetAton;   // read by the inet_aton rule
  bool dottedQuad; // read by the strict rule
  const char* dotted;  // the address read, written back
};

TEST(Ipv4TextTest, EachRuleReadsItsOwnForms) {
  // Under the inet_aton rule the last part fills all remaining bytes, so "10.1" is 10.0.0.1. A
  // leading 0 means octal (010 is 8), 0x means hexadecimal (0x7f is 127), and text after a blank
  // is ignored.
  const Ipv4Case cases[] = {
      {"192.168.1.20", true, true, "192.168.1.20"},
      {"0.0.0.0", true, true, "0.0.0.0"},
      {"255.255.255.255", true, true, "255.255.255.255"},
      {"10.1", true, false, "10.0.0.1"},
      {"0x7f.1", true, false, "127.0.0.1"},
      {"010.0.0.1", true, false, "8.0.0.1"},
      {"127.0.0.1 trailing", true, false, "127.0.0.1"},
      {"256.0.0.1", false, false, ""},
      {"1.2.3.4.5", false, false, ""},
      {"", false, false, ""},
      {"host", false, false, ""},
  };
  for (const Ipv4Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0;
    ASSERT_EQ(mvplat::ParseIpv4InetAton(c.text, &address), c.inetAton);
    if (c.inetAton) {
      char out[16];
      ASSERT_TRUE(mvplat::FormatIpv4DottedQuad(address, out, sizeof out));
      EXPECT_STREQ(out, c.dotted);
    }
    uint32_t strict = 0;
    ASSERT_EQ(mvplat::ParseIpv4DottedQuad(c.text, &strict), c.dottedQuad);
    if (c.dottedQuad) {
      // Where both rules accept a text, they must agree on the address, byte order included.
      EXPECT_EQ(strict, address);
    }
  }
  // With both pointers null the call must refuse, not read or write through them.
  EXPECT_FALSE(mvplat::ParseIpv4InetAton(nullptr, nullptr));
}

TEST(Ipv4TextTest, FormatNeedsRoomForTheLongestAddress) {
  char small[15] = "x";
  EXPECT_FALSE(mvplat::FormatIpv4DottedQuad(inet_addr("1.2.3.4"), small, sizeof small));
  EXPECT_STREQ(small, "");
  char out[16];
  EXPECT_TRUE(mvplat::FormatIpv4DottedQuad(inet_addr("1.2.3.4"), out, sizeof out));
  EXPECT_STREQ(out, "1.2.3.4");
}

}  // namespace
