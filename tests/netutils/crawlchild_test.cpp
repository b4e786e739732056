// The crawl helper's order and report (netutils/mvcrawlchild.h): an order survives its arguments,
// anything else is refused; the report is cut into whole messages and a broken one is told; and a
// helper held by a server that never answers ends with the process that started it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mvsamba.h"
#include "mvtestenv.h"
#include "netutils/mvcrawlchild.h"
#include "platform/child_process.h"

namespace {

// Checks both directions of the talk with the crawl helper and the helper's end. A sample order is
// turned into arguments and parsed back, then spoiled one argument at a time to see it refused.
// Report messages are built by hand and fed to the reader, whole and damaged. The last test starts
// the real helper under a shell, kills the shell and watches the process table until the helper is
// gone.
MvCrawlOrder SampleOrder() {
  MvCrawlOrder order;
  order.address = "10.1.2.3";
  order.machineName = "SOMEPC";
  order.dataDirectory = "/var/lib/moravel data";
  order.scanFlag = MvScanFlag::kFtpSite;
  order.online = 1;
  // The limits differ from one another, so two swapped fields would show after the round trip.
  order.limits.maxRecords = 77;
  order.limits.maxSeconds = 66;
  order.limits.maxDepth = 5;
  // Larger than 32 bits can hold (4294967295 at most), so a value cut on the way would not compare
  // equal.
  order.limits.ftpMaxListingBytes = 123456789012ull;
  order.limits.dirQueueInMemory = 8192;
  std::strcpy(order.protocols.smbMinProtocol, "NT1");
  order.protocols.ftpMode = MvFtpMode::Auto;
  order.smbPort = 4455;
  order.smbTimeoutMs = 2500;
  order.parent = 1234;
  return order;
}

// The pointers borrow from args, which must outlive them and stay unchanged. No null pointer ends
// the list; the count is passed separately.
std::vector<const char*> Pointers(const std::vector<std::string>& args) {
  std::vector<const char*> p;
  for (const std::string& a : args) p.push_back(a.c_str());
  return p;
}

TEST(CrawlChildTest, AnOrderSurvivesItsArguments) {
  const MvCrawlOrder order = SampleOrder();
  const std::vector<std::string> args = CrawlOrderArguments(order);
  const std::vector<const char*> argv = Pointers(args);
  MvCrawlOrder back;
  std::string error;
  ASSERT_TRUE(ParseCrawlOrder(static_cast<int>(argv.size()), argv.data(), &back, &error)) << error;
  EXPECT_EQ(back.address, order.address);
  EXPECT_EQ(back.machineName, order.machineName);
  EXPECT_EQ(back.dataDirectory, order.dataDirectory);
  EXPECT_EQ(back.scanFlag, order.scanFlag);
  EXPECT_EQ(back.online, 1);
  EXPECT_EQ(back.limits.maxRecords, 77u);
  EXPECT_EQ(back.limits.maxSeconds, 66u);
  EXPECT_EQ(back.limits.maxDepth, 5);
  EXPECT_EQ(back.limits.ftpMaxListingBytes, 123456789012ull);
  EXPECT_EQ(back.limits.dirQueueInMemory, 8192u);
  EXPECT_STREQ(back.protocols.smbMinProtocol, "NT1");
  // Not set in the sample: an empty protocol name has to come back empty.
  EXPECT_STREQ(back.protocols.smbMaxProtocol, "");
  EXPECT_EQ(back.protocols.ftpMode, MvFtpMode::Auto);
  EXPECT_EQ(back.smbPort, 4455);
  EXPECT_EQ(back.smbTimeoutMs, 2500);
  EXPECT_EQ(back.parent, 1234);
}

// Each case spoils one argument of an order that is otherwise accepted, so the refusal can only
// come from that argument.
TEST(CrawlChildTest, AnythingElseIsRefused) {
  const struct {
    const char* replace;  // the argument that begins so is replaced by `with` ("" drops it)
    const char* with;
  } cases[] = {
      {"--name=", "--name=A-NAME-FAR-TOO-LONG"}, {"--name=", "--name="},        {"--scan=", "--scan=0"},
      {"--scan=", "--scan=3"},                  {"--online=", "--online=2"},    {"--smb-port=", "--smb-port=70000"},
      {"--max-records=", "--max-records=-1"},   {"--smb-min=", "--smb-min=SMB9"}, {"--ftp-mode=", "--ftp-mode=fast"},
      {"--queue-in-memory=", "--queue-in-memory=99999999"}, {"--address=", ""},  {"--parent=", "parent=1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = CrawlOrderArguments(SampleOrder());
    // The prefix includes the equals sign, so a case cannot hit another option whose name merely
    // begins the same way.
    for (std::string& a : args)
      if (a.rfind(c.replace, 0) == 0) a = c.with;
    // A dropped argument was made empty above and is removed here, so the parser meets a missing
    // argument and not an empty one. The case "--name=" is not an empty string and stays.
    std::erase(args, std::string());
    const std::vector<const char*> argv = Pointers(args);
    MvCrawlOrder order;
    std::string error;
    EXPECT_FALSE(ParseCrawlOrder(static_cast<int>(argv.size()), argv.data(), &order, &error)) << c.with;
  }
  std::vector<std::string> args = CrawlOrderArguments(SampleOrder());
  // The order itself is complete and valid here; one unknown argument is enough to refuse it.
  args.push_back("--extra=1");
  const std::vector<const char*> argv = Pointers(args);
  MvCrawlOrder order;
  std::string error;
  EXPECT_FALSE(ParseCrawlOrder(static_cast<int>(argv.size()), argv.data(), &order, &error));
}

// Builds one message: a kind byte, the body's length in four bytes, then the body. The length
// comes from size(), so the body may hold zero bytes.
std::string Message(char kind, const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string m(1, kind);
  // Low byte first: a length of 300 gives the bytes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) m += static_cast<char>(n >> (8 * i));
  return m + body;
}

TEST(CrawlChildTest, TheReportIsCutIntoWholeMessages) {
  // The result body is given its length of 2 explicitly, since a plain literal would end at the
  // zero byte. The middle message has no body, so it is complete after its five header bytes.
  const std::string bytes = Message('L', "&b&\\\\PC: \n") + Message('S', "") + Message('R', std::string("\1\0", 2));
  MvCrawlReportReader reader;
  std::vector<std::pair<MvCrawlMessage, std::string>> got;
  MvCrawlMessage kind{};
  std::string body;
  for (char c : bytes) {  // a byte at a time, as a pipe may give them
    // The reader keeps partial input between calls, and Next gives false until a header and its
    // whole body are there.
    reader.Take(&c, 1);
    while (reader.Next(&kind, &body)) got.emplace_back(kind, body);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, MvCrawlMessage::kLine);
  EXPECT_EQ(got[0].second, "&b&\\\\PC: \n");
  EXPECT_EQ(got[1].first, MvCrawlMessage::kRunStarted);
  EXPECT_EQ(got[2].first, MvCrawlMessage::kResult);
  EXPECT_EQ(got[2].second, std::string("\1\0", 2));
  EXPECT_FALSE(reader.Broken());

  // Two ways to break a report: an unknown kind with a correct length, and a known kind that
  // announces 0x7FFFFFFF bytes. The second has to be refused from its header alone, as no body
  // follows.
  for (const std::string& broken : {Message('X', "?"), std::string("L\xff\xff\xff\x7f", 5)}) {
    MvCrawlReportReader bad;
    bad.Take(broken.data(), broken.size());
    EXPECT_FALSE(bad.Next(&kind, &body));
    EXPECT_TRUE(bad.Broken());
  }
}

// True when the process has no entry under /proc, or has ended and only waits to be reaped (state
// Z). The helper is not this process's child, so waitpid cannot be used for it.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name in parentheses may itself contain spaces or a closing parenthesis, so the last one
  // counts. In "123 (a b) S" it is at index 8 and the state letter at 10.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// The helper waits for a server that accepts and never answers, under a limit of a minute; its
// parent (a shell that then sleeps) is killed, and the helper is gone at once.
TEST(CrawlChildTest, AHelperEndsWithItsParent) {
  mvtest::HungSmbServer hung;
  mvtest::TempDataDir dir;
  MvCrawlOrder order;
  order.address = "127.0.0.1";
  order.machineName = "HUNGPC";
  order.dataDirectory = dir.Path();
  order.online = 1;
  order.smbPort = hung.Port();
  order.smbTimeoutMs = 60000;
  // With sh -c the word after the script becomes $0, here the helper's path. $$ is the shell's own
  // process id.
  std::string script = "\"$0\" --parent=$$";
  std::vector<std::string> args = CrawlOrderArguments(order);
  // Relies on CrawlOrderArguments putting the parent last; with another order a different argument
  // would be lost here.
  args.pop_back();  // --parent: the shell's own
  for (const std::string& a : args) script += " '" + a + "'";
  // The shell writes the helper's id to a file, then exec turns it into sleep under the same
  // process id. So the parent named to the helper is the very process killed below.
  script += " 3>/dev/null & echo $! > '" + dir.Path() + "/helper.pid'; exec sleep 60";
  const pid_t shell = mvplat::SpawnHelper("/bin/sh", {"sh", "-c", script, MV_CRAWL_HELPER}, 2);
  ASSERT_GT(shell, 0);
  // Once the server has accepted, the helper is known to be running and connected.
  ASSERT_TRUE(mvtest::WaitUntil([&] { return hung.Accepted() > 0; }, 20000));
  std::ifstream pidFile(dir.Path() + "/helper.pid");
  pid_t helper = 0;
  ASSERT_TRUE(pidFile >> helper);
  // Without this, a helper that had already failed by itself would pass the last check.
  EXPECT_FALSE(ProcessGone(helper));
  ASSERT_EQ(kill(shell, SIGKILL), 0);
  int status = 0;
  // The shell is a direct child and must be reaped here.
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  // Two seconds are far below the helper's 60 second timeout, so its end cannot be that timeout
  // running out.
  EXPECT_TRUE(mvtest::WaitUntil([&] { return ProcessGone(helper); }, 2000)) << "the helper outlived its parent";
}

}  // namespace
