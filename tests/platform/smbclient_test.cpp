// The SMB guest client against a real smbd on loopback, a closed port and a hung server.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mvsamba.h"
#include "platform/smb_client.h"

namespace {

using namespace mvplat;

// Tests the SMB guest client at three levels: two plain functions checked against tables, sessions
// against one shared smbd, and sessions against peers that refuse, are down or hang. A session
// comes from NewSmbSession with a port and a time limit, and ConnectGuest has to succeed before
// shares or directories can be opened. The shared server's tree is built once and then only read,
// so tests on it stay independent as long as one that freezes the server also thaws it. Where smbd
// cannot start, the tests that need it are skipped with its error text.
struct ErrnoCase {
  int err;
  uint32_t result;
};

TEST(SmbClient, ErrnoMapsOntoGuestConnectionResults) {
  // Several errno values share one result, such as ENOENT, ENODEV and ENXIO. The last two rows pin
  // the fallback: a real errno without a mapping of its own and a number that is no errno both
  // give SMBR_GEN_FAILURE.
  const ErrnoCase cases[] = {
      {0, SMBR_OK},
      {EACCES, SMBR_ACCESS_DENIED},
      {EPERM, SMBR_LOGON_FAILURE},
      {ENOMEM, SMBR_NOT_ENOUGH_MEMORY},
      {ENOENT, SMBR_BAD_NET_NAME},
      {ENODEV, SMBR_BAD_NET_NAME},
      {ENXIO, SMBR_BAD_NET_NAME},
      {ENOTDIR, SMBR_BAD_DEV_TYPE},
      {EINVAL, SMBR_INVALID_PARAMETER},
      {ECONNREFUSED, SMBR_BAD_NETPATH},
      {EHOSTUNREACH, SMBR_BAD_NETPATH},
      {ETIMEDOUT, SMBR_BAD_NETPATH},
      {ECONNRESET, SMBR_BAD_NETPATH},
      {ENETUNREACH, SMBR_NO_NETWORK},
      {ENETDOWN, SMBR_NO_NETWORK},
      {EADDRNOTAVAIL, SMBR_INVALID_ADDRESS},
      {ECANCELED, SMBR_CANCELLED},
      {EOPNOTSUPP, SMBR_NOT_SUPPORTED},
      {EBADF, SMBR_GEN_FAILURE},
      {12345, SMBR_GEN_FAILURE},
  };
  for (const ErrnoCase& c : cases) EXPECT_EQ(GuestConnectResultFromErrno(c.err), c.result) << "errno " << c.err;
}

TEST(SmbClient, PortComesFromTheEnvironmentOr445) {
  // Anything but a whole number that fits a port falls back to 445. 70000 cut to 16 bits would be
  // 4464, and "12x" read up to its first bad character would be 12; neither may come through.
  const struct {
    const char* value;
    uint16_t port;
  } cases[] = {{nullptr, 445}, {"", 445}, {"4455", 4455}, {"0", 445}, {"70000", 445}, {"12x", 445}};
  for (const auto& c : cases) {
    if (c.value) setenv("MV_SMB_PORT", c.value, 1);
    else unsetenv("MV_SMB_PORT");
    EXPECT_EQ(SmbPortFromEnvironment(), c.port) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so a value left here would reach later tests.
  unsetenv("MV_SMB_PORT");
}

class SmbClientSamba : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because writing thousands of files for each test would be slow.
  // Shares and their settings are declared before Start.
  static void SetUpTestSuite() {
    mvtest::UseSambaClientHome();
    smb_ = new mvtest::SambaServer;
    const std::string pub = smb_->AddShare("pub");
    std::filesystem::create_directories(pub + "/sub dir/deeper");
    std::filesystem::create_directories(pub + "/wide");
    // A UTF-8 name with two-byte characters, so that a listing and a path both have to carry
    // non-ASCII bytes unchanged.
    std::filesystem::create_directories(pub + "/\xC3\xA9t\xC3\xA9");
    std::ofstream(pub + "/a.txt") << "hello";
    std::ofstream(pub + "/sub dir/b c.bin") << std::string(1000, 'x');
    std::ofstream(pub + "/.hidden") << "h";
    // The link's target is relative to the directory that holds it, so "self" leads back to the
    // share's root.
    std::filesystem::create_directory_symlink(".", pub + "/self");
    // A wide directory: subdirectories among thousands of files, in the file system's own order.
    for (int i = 0; i < kWideFiles; ++i) {
      // 3000 / 20 = 150, so a directory is made before files 0, 150, 300 and so on up to 2850: d0,
      // d150, ..., d2850.
      if (i % (kWideFiles / kWideDirs) == 0) std::filesystem::create_directory(pub + "/wide/d" + std::to_string(i));
      // Sizes run from 0 to 6 bytes in turn: f6 has 6, f7 is empty, f8 has 1. A size attached to
      // the wrong entry therefore shows up.
      std::ofstream(pub + "/wide/f" + std::to_string(i)) << std::string(static_cast<size_t>(i % 7), 'x');
    }
    smb_->AddShare("empty");
    smb_->AddShare("locked", mvtest::SambaShare::RefusesGuests);
    smb_->AddShare("printer", mvtest::SambaShare::Printer);
    smb_->AddShare("hidden$");
    started_ = smb_->Start();
  }
  static void TearDownTestSuite() {
    delete smb_;
    smb_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. The server object is kept after a failed
    // start so that its error can be read here.
    if (!started_) GTEST_SKIP() << smb_->Error();
  }

  // Reads a directory into a map by name; names, if given, also receives the order in which the
  // entries arrived, which the map loses. A directory that cannot be opened gives an empty map, so
  // callers that expect entries check for them.
  static std::map<std::string, SmbDirEntry> List(SmbSession& s, const char* path, std::vector<std::string>* names) {
    std::map<std::string, SmbDirEntry> entries;
    if (!s.OpenDirectory(path)) return entries;
    SmbDirEntry e{};
    while (s.NextEntry(&e)) {
      entries[e.name] = e;
      if (names) names->push_back(e.name);
    }
    s.CloseDirectory();
    return entries;
  }

  // The count has to divide evenly by kWideDirs. With 7 directories the step would be 428 and the
  // loop would make 8 of them.
  static constexpr int kWideFiles = 3000;
  static constexpr int kWideDirs = 20;
  // Static because the test framework builds a new fixture object for each test, while the server
  // outlives them all.
  static mvtest::SambaServer* smb_;
  static bool started_;
};
mvtest::SambaServer* SmbClientSamba::smb_ = nullptr;
bool SmbClientSamba::started_ = false;

TEST_F(SmbClientSamba, GuestSessionListsEveryShare) {
  auto s = NewSmbSession(smb_->Port(), 5000);
  ASSERT_EQ(s->ConnectGuest("127.0.0.1"), SMBR_OK) << smb_->Log();
  ASSERT_TRUE(s->OpenShareEnum());
  std::vector<std::string> shares;
  char name[256];
  // Kept after the loop, since any result but SMBR_OK ends it: only SMBR_NO_MORE_ITEMS tells a
  // complete list from one that broke off.
  uint32_t r;
  while ((r = s->NextShare(name, sizeof name)) == SMBR_OK) shares.push_back(name);
  EXPECT_EQ(r, SMBR_NO_MORE_ITEMS);
  s->CloseShareEnum();
  // Disk and printer shares only: no IPC$, no hidden share whose name ends in '$'.
  std::sort(shares.begin(), shares.end());
  // "locked" is listed although it refuses guests, as listing shares does not open them.
  EXPECT_EQ(shares, (std::vector<std::string>{"empty", "locked", "printer", "pub"}));
  // A real guest session with the user Guest, mapped to the guest account; not an anonymous one.
  EXPECT_NE(smb_->Log().find("user [WORKGROUP]\\[Guest]"), std::string::npos) << smb_->Log();
}

TEST_F(SmbClientSamba, DirectoryListingGivesNamesTypesAndSizes) {
  auto s = NewSmbSession(smb_->Port(), 5000);
  ASSERT_EQ(s->ConnectGuest("127.0.0.1"), SMBR_OK);
  auto root = List(*s, "pub\\", nullptr);
  // Has to come before the look-ups with [], which would create a blank entry for a missing name
  // and could let the directory check below pass.
  ASSERT_EQ(root.count("a.txt"), 1u);
  EXPECT_FALSE(root["a.txt"].isDirectory);
  EXPECT_EQ(root["a.txt"].size, 5u);
  EXPECT_TRUE(root["sub dir"].isDirectory);
  EXPECT_TRUE(root["\xC3\xA9t\xC3\xA9"].isDirectory);
  EXPECT_EQ(root.count(".hidden"), 1u);
  auto sub = List(*s, "pub\\sub dir\\", nullptr);
  EXPECT_EQ(sub["b c.bin"].size, 1000u);
  EXPECT_TRUE(sub["deeper"].isDirectory);
  // The same name in the other direction: sent to the server as part of a path.
  EXPECT_TRUE(s->OpenDirectory("pub\\\xC3\xA9t\xC3\xA9\\"));
  s->CloseDirectory();
}

TEST_F(SmbClientSamba, EntriesCarryTheFileIdsOfWhatTheyLeadTo) {
  auto s = NewSmbSession(smb_->Port(), 5000);
  ASSERT_EQ(s->ConnectGuest("127.0.0.1"), SMBR_OK);
  auto root = List(*s, "pub\\", nullptr);
  auto sub = List(*s, "pub\\sub dir\\", nullptr);
  ASSERT_EQ(root.count("."), 1u);
  // Without this, ids that were all zero would satisfy the equalities below.
  EXPECT_NE(root["."].fileId, 0u);
  EXPECT_EQ(root["sub dir"].fileId, sub["."].fileId);  // "." is the listed directory itself
  EXPECT_EQ(root["self"].fileId, root["."].fileId);    // a link followed by the server: its target's id
  EXPECT_EQ(sub[".."].fileId, root["."].fileId);
  EXPECT_NE(root["a.txt"].fileId, root["."].fileId);
}

// Files of a listing come without ids; every directory of it carries its own, wherever it stands.
TEST_F(SmbClientSamba, EveryDirectoryOfAWideListingCarriesItsId) {
  auto s = NewSmbSession(smb_->Port(), 5000);
  ASSERT_EQ(s->ConnectGuest("127.0.0.1"), SMBR_OK);
  std::vector<std::string> order;
  auto wide = List(*s, "pub\\wide\\", &order);
  // 3000 files, 20 directories, "." and "..": 3022 entries. A name lost or returned twice in place
  // of another changes the map's size.
  ASSERT_EQ(wide.size(), static_cast<size_t>(kWideFiles + kWideDirs + 2));
  EXPECT_NE(wide["."].fileId, 0u);
  int dirs = 0;
  for (int i = 0; i < kWideFiles; ++i) {
    const SmbDirEntry& f = wide["f" + std::to_string(i)];
    EXPECT_FALSE(f.isDirectory);
    EXPECT_EQ(f.size, static_cast<uint64_t>(i % 7));
    if (i % (kWideFiles / kWideDirs) != 0) continue;
    const std::string name = "d" + std::to_string(i);
    ASSERT_TRUE(wide[name].isDirectory) << name;
    const auto sub = List(*s, ("pub\\wide\\" + name + "\\").c_str(), nullptr);
    // The id in the wide listing has to match the one the directory gives for itself. at() throws
    // if "." is missing, where [] would supply a blank entry to compare with. The message gives
    // the entry's position in arrival order.
    EXPECT_EQ(wide[name].fileId, sub.at(".").fileId) << name << " at " << (std::find(order.begin(), order.end(), name) - order.begin());
    ++dirs;
  }
  EXPECT_EQ(dirs, kWideDirs);
}

TEST_F(SmbClientSamba, RefusedPrinterAndMissingSharesCannotBeListed) {
  auto s = NewSmbSession(smb_->Port(), 5000);
  ASSERT_EQ(s->ConnectGuest("127.0.0.1"), SMBR_OK);
  // Four shares that cannot be listed, then a missing directory inside a share that can.
  for (const char* path : {"locked\\", "printer\\", "IPC$\\", "nosuch\\", "pub\\nosuch\\"})
    EXPECT_FALSE(s->OpenDirectory(path)) << path;
  std::vector<std::string> names;
  List(*s, "empty\\", &names);
  for (const std::string& n : names) EXPECT_TRUE(n == "." || n == "..") << n;
}

TEST_F(SmbClientSamba, ServerThatFallsSilentCostsTheTimeLimitOnce) {
  auto s = NewSmbSession(smb_->Port(), 1000);
  ASSERT_EQ(s->ConnectGuest("127.0.0.1"), SMBR_OK);
  // Shows that the session works before the freeze, so the failures below come from the silence
  // alone.
  ASSERT_TRUE(s->OpenDirectory("pub\\"));
  s->CloseDirectory();
  smb_->Freeze();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->OpenDirectory("pub\\sub dir\\"));
  const auto first = std::chrono::steady_clock::now();
  // After one timeout the session fails at once, for a share not opened before as well as for a
  // known one. Both calls together get 200 ms, far below the 1000 ms limit of a single wait.
  EXPECT_FALSE(s->OpenDirectory("empty\\"));
  EXPECT_FALSE(s->OpenDirectory("pub\\"));
  const auto later = std::chrono::steady_clock::now();
  // Comes before the checks so that the server shared with the other tests is running again
  // whatever they find.
  smb_->Thaw();
  EXPECT_LT(first - start, std::chrono::milliseconds(6000));  // the library tries up to three times
  EXPECT_LT(later - first, std::chrono::milliseconds(200));
  // A new session reaches the resumed server again.
  auto fresh = NewSmbSession(smb_->Port(), 5000);
  EXPECT_EQ(fresh->ConnectGuest("127.0.0.1"), SMBR_OK);
}

TEST_F(SmbClientSamba, ConnectsToTheAddressTheEchoReadsAndNothingElse) {
  // The echo reads the field as inet_addr does: blanks end the address. The rest of the field never
  // reaches the library's URL parser, where "@" would name another host and "/" a share.
  auto s = NewSmbSession(smb_->Port(), 5000);
  EXPECT_EQ(s->ConnectGuest("127.0.0.1 @127.0.0.2"), SMBR_OK);
  for (const char* field : {"127.0.0.1/pub", "127.0.0.1@127.0.0.2", ""}) {
    auto refused = NewSmbSession(smb_->Port(), 5000);
    EXPECT_EQ(refused->ConnectGuest(field), SMBR_INVALID_ADDRESS) << field;
    // A refused address leaves the session unconnected, so nothing can be opened on it.
    EXPECT_FALSE(refused->OpenShareEnum()) << field;
  }
}

TEST(SmbClientPeers, ServerWithoutGuestMappingRefusesTheSessionWithoutAnonymousFallback) {
  mvtest::UseSambaClientHome();
  mvtest::SambaServer smb;
  smb.AddShare("pub");
  // Needs a server of its own, since the shared one maps unknown users to guest.
  smb.RefuseUnknownUsers();
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  auto s = NewSmbSession(smb.Port(), 5000);
  EXPECT_EQ(s->ConnectGuest("127.0.0.1"), SMBR_ACCESS_DENIED) << smb.Log();
  EXPECT_FALSE(s->OpenShareEnum());
  const std::string log = smb.Log();
  // Shows that the Guest attempt reached the log, which gives the absence checked next its
  // meaning.
  EXPECT_NE(log.find("user [WORKGROUP]\\[Guest]"), std::string::npos) << log;
  EXPECT_EQ(log.find("user []\\[]"), std::string::npos) << log;  // no anonymous session was tried
}

TEST(SmbClientPeers, ServerThatIsDownRefusesTheConnection) {
  mvtest::UseSambaClientHome();
  // Nothing listens on this port, so the connection is refused rather than timed out.
  auto s = NewSmbSession(mvtest::FreeLoopbackPort(), 2000);
  EXPECT_EQ(s->ConnectGuest("127.0.0.1"), SMBR_BAD_NETPATH);
  EXPECT_FALSE(s->OpenShareEnum());
  EXPECT_FALSE(s->OpenDirectory("pub\\"));
}

TEST(SambaFixture, ProcessWalkToleratesProcessesThatExitMeanwhile) {
  // A child that keeps starting short-lived processes: the walk meets processes that are gone by the
  // time their /proc entry is read.
  const pid_t churn = fork();
  ASSERT_GE(churn, 0);
  if (churn == 0) {
    // Each process is reaped before the next starts, so the churn never piles up.
    for (int i = 0; i < 2000; ++i) {
      const pid_t p = fork();
      if (p == 0) _exit(0);
      if (p > 0) waitpid(p, nullptr, 0);
    }
    // _exit leaves without running the exit handlers or flushing the output buffers copied from
    // the test process.
    _exit(0);
  }
  bool sawChurn = false;
  for (int i = 0; i < 20; ++i) {
    std::set<pid_t> tree;
    ASSERT_NO_THROW(tree = mvtest::ProcessTree(churn));
    sawChurn = sawChurn || tree.count(churn) == 1;
  }
  int status = 0;
  // Reaps the child before the last walk; until then even an ended child keeps its /proc entry.
  waitpid(churn, &status, 0);
  EXPECT_TRUE(sawChurn);
  EXPECT_EQ(mvtest::ProcessTree(churn), std::set<pid_t>{churn});  // gone: only the root asked for
}

TEST(SmbClientPeers, HungServerCostsAtMostTheTimeLimit) {
  mvtest::UseSambaClientHome();
  mvtest::HungSmbServer hung;
  auto s = NewSmbSession(hung.Port(), 1000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(s->ConnectGuest("127.0.0.1"), SMBR_OK);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The connection was accepted, so the time measured is spent on a silent peer and not on a
  // refused port.
  EXPECT_GE(hung.Accepted(), 1);
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
}

}  // namespace
