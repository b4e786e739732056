// Another process (here a small Python front end) opens the console's mappings by their shared
// names: each side sees the other's writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
#include "mvtestenv.h"
#include "platform/shared_mapping.h"

using mvtest::TempDataDir;
using mvtest::WaitUntil;

namespace {

// Runs python3 with a script; returns its exit status.
int RunPython(const std::string& script) {
  const std::string path = "frontend.py";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(script.c_str(), f);
  // Closing flushes the script to disk before the interpreter opens it.
  std::fclose(f);
  // The value is the wait status of std::system, so sys.exit(3) arrives as 768 on Linux; comparing
  // with 0 is what tells success.
  return std::system(("/usr/bin/python3 " + path).c_str());
}

TEST(SharedNamesTest, FrontEndProcessSharesTheControlBlockAndSlots) {
  TempDataDir dir;
  // Declared before the host, the panels are destroyed after it, so the pointer given to it stays
  // good for its whole life.
  mvtest::RecordingPanelHost panels;
  MvServiceHost host;
  host.SetPanelHost(&panels);
  // The short waits are set before Start, so the monitor runs with them from the beginning.
  host.Timings().monitorPollMs = 5;
  host.Timings().stopWaitMs = 1;
  host.Start();
  host.GetControlBlock()->Reserved264[0] = 0x42;  // the console writes, the front end must see it

  // The backslash in the name becomes a directory level below names.
  const std::string control = mvplat::SharedNamePath("Global\\MV35_MoravelControl");
  const std::string slots = mvplat::SharedNamePath("Global\\MV35_SearchMonitor");
  ASSERT_EQ(control, dir.Path() + "/names/Global/MV35_MoravelControl");
  // The script first checks what the console wrote, the data directory at offset 8 and 0x42 at
  // 264, then writes back. Slot 3 starts at 3 * 530 = 1590. Its first byte is set last, so the
  // polling console does not take up the slot before address and query are in place.
  const std::string script =
      "import mmap, sys\n"
      "with open('" + control + "', 'r+b') as f:\n"
      "    m = mmap.mmap(f.fileno(), 0)\n"
      "    d = m[8:264].rstrip(b'\\0').decode()\n"
      "    if d != '" + dir.Path() + "' or m[264] != 0x42: sys.exit(3)\n"
      "    m[300] = 0x5A\n"
      "with open('" + slots + "', 'r+b') as f:\n"
      "    m = mmap.mmap(f.fileno(), 0)\n"
      "    s = 3 * 530\n"
      "    m[s + 1:s + 10] = b'10.0.0.9\\0'\n"
      "    m[s + 18:s + 28] = b'q=a&b&c=d\\0'\n"
      "    m[s] = 1\n";
  ASSERT_EQ(RunPython(script), 0);
  EXPECT_EQ(host.GetControlBlock()->Reserved264[300 - 264], 0x5A);
  ASSERT_TRUE(panels.Panel(5).WaitForText("\n"));
  // The & signs inside the query come out as blanks: q=a&b&c=d is shown as q=a b c=d.
  EXPECT_EQ(panels.Panel(5).Text(), "&b&10.0.0.9: &0&q=a b c=d\n");
  // The slot may be released a moment after the text appears, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return !SlotInUse(*host.GetSearchMonitorSlot(3)); }));
}

TEST(SharedNamesTest, NamesDirectoryIsPrivateAndForeignFilesAreNeverReplaced) {
  TempDataDir dir;
  struct stat st {};
  ASSERT_FALSE(mvplat::SharedNamesDirectory().empty());
  ASSERT_EQ(stat((dir.Path() + "/names").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  dir.Write("data/a.dat", "abc");
  std::filesystem::create_directories(dir.Path() + "/names/Global");
  dir.Write("names/Global/Taken", "not ours");
  mvplat::SharedMapping mapping;
  // The name is taken by a regular file, not a link, so Open must fail and leave its content
  // alone.
  EXPECT_FALSE(mapping.Open(dir.File("data/a.dat").c_str(), "Global\\Taken"));
  EXPECT_EQ(dir.Read("names/Global/Taken"), "not ours");

  // A stale link of an earlier run is replaced; closing removes the name.
  std::filesystem::create_symlink("/nonexistent", dir.Path() + "/names/Global/Stale");
  ASSERT_TRUE(mapping.Open(dir.File("data/a.dat").c_str(), "Global\\Stale"));
  mvplat::SharedMapping other;
  ASSERT_TRUE(other.OpenByName("Global\\Stale"));
  EXPECT_EQ(std::string(static_cast<char*>(other.View()), other.Size()), "abc");
  mapping.Close();
  // symlink_status looks at the link itself; following it could not tell a removed link from a
  // dangling one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.Path() + "/names/Global/Stale")));

  // Empty, "." and ".." parts are refused, so a name cannot lead out of the names directory.
  for (const char* bad : {"", "Global\\..\\x", "Global\\\\x", "..", "Global\\."})
    EXPECT_EQ(mvplat::SharedNamePath(bad), "") << bad;

  // A names directory that belongs to someone else is refused.
  if (geteuid() == 0) {
    const std::string foreign = dir.Path() + "/foreign";
    std::filesystem::create_directory(foreign);
    // Only root can give a directory away, which is why this part depends on the user id.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    setenv("MV_SHARED_NAMES_DIR", foreign.c_str(), 1);
    EXPECT_EQ(mvplat::SharedNamesDirectory(), "");
    EXPECT_FALSE(mapping.Open(dir.File("data/a.dat").c_str(), "Global\\X"));
  }
}

TEST(SharedNamesTest, EmptyFilesCannotBeMapped) {
  TempDataDir dir;
  dir.Write("data/empty.dat", "");
  mvplat::SharedMapping mapping;
  // A mapping of length zero is not possible, and the failed Open must not leave its name behind,
  // as the last check shows.
  EXPECT_FALSE(mapping.Open(dir.File("data/empty.dat").c_str(), "Global\\Empty"));
  EXPECT_FALSE(mapping.Open(dir.File("data/missing.dat").c_str(), "Global\\Missing"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.Path() + "/names/Global/Empty")));
}

}  // namespace
