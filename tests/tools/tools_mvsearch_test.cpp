// mvsearch through its command line, against the databases of a real maintenance run over a real
// crawl: a Samba share and an FTP site (pyftpdlib) on loopback, indexed by the index service and
// compiled by the maintenance service of a running host, whose shared names mvsearch opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
#include "mvprobelimits.h"
#include "mvpyftpd.h"
#include "mvsamba.h"
#include "mvtestenv.h"
#include "mvtoolrun.h"
#include "netutils/mvshareindexer.h"
#include "tools/search/mvcasefold.h"
#include "tools/search/mvsearchcore.h"

using namespace mvtest;

namespace {

constexpr int kMaintPanel = 0;
constexpr int kIndexPanel = 3;
constexpr int kMonitorPanel = 5;

// One console with compiled databases for the whole suite: the crawl and the run take a while.
struct SearchWorld {
  TempDataDir dir;
  RecordingPanelHost panels;
  MvServiceHost host;
  SambaServer smb;
  PyFtpServer ftp;
  std::string pub;  // the directory behind the share
  std::string skip;
};
SearchWorld* world = nullptr;

class MvSearchTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UseSambaClientHome();
    world = new SearchWorld;
    SearchWorld& w = *world;
    const std::string pub = w.pub = w.smb.AddShare("pub");
    const std::map<std::string, std::string> shareFiles = {
        {"song.mp3", std::string(1500, 'm')},
        {"music/live/set.m3u", "list"},
        {"music/Live Recording.WAV", "wav"},
        {"docs/readme.txt", "read me"},
        {"M\xC3\xA4" "dchen \xC3\x84rger.MP3", "umlauts"},           // Mädchen Ärger.MP3
        {"docs/\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2.txt", "cyrillic"},  // ПРИВЕТ.txt
        {"pics/\xC4\xB0stanbul.jpg", "ist"},                       // İstanbul.jpg
        {"pics/Bu\xCC\x88" "cher.jpg", "nfd"},                      // Bücher.jpg, decomposed
    };
    for (const auto& [path, bytes] : shareFiles) {
      std::filesystem::create_directories(std::filesystem::path(pub + "/" + path).parent_path());
      std::ofstream(pub + "/" + path, std::ios::binary) << bytes;
    }
    if (!w.smb.Start()) {
      w.skip = w.smb.Error();
      return;
    }
    ShareIndexSettings().smbPort = w.smb.Port();
    ShareIndexSettings().smbTimeoutMs = 5000;
    // Both machines answer; no echo or reverse look-up leaves the test (127.0.0.2 has no name).
    ShareIndexSettings().echo = [](const char*) { return true; };

    w.ftp.WriteFile("pub/x.zip", "zipzip");
    w.ftp.WriteFile("pub/sub/Gr\xC3\xB6\xC3\x9F" "e.txt", "size");  // Größe.txt
    w.ftp.WriteFile("README", "hello");
    if (!w.ftp.Start()) {
      w.skip = "the FTP server did not start";
      return;
    }

    w.dir.WriteMachineMap({MakeMachine("127.0.0.1", "SEARCHPC", 1, 0), MakeMachine("127.0.0.2", "SEARCHFTP", 2, 1)});
    w.dir.Write("data/FtpSites.txt",
                "1\n127.0.0.2\nanonymous\nsearch@\n127.0.0.1\n" + std::to_string(w.ftp.Port()) + "\n");
    w.dir.Write("data/MachineException.txt", "1\n127.0.0.1\nThe Search PC\n");

    MvServiceHost& host = w.host;
    host.SetPanelHost(&w.panels);
    host.Timings() = ShortTimings();
    host.Start();

    if (!IndexCycle([&] { return w.dir.Exists("temp/index/SEARCHPC.tmn") && w.dir.Exists("temp/index/SEARCHFTP.tmn"); })) {
      w.skip = "the index cycles crawled nothing: " + w.panels.Panel(kIndexPanel).Text();
      return;
    }
    RunMaintenance();
    // The ping service's answer for the share machine.
    if (SearchMachineRecord* pc = host.GetSearchMachineRecord(0)) pc->Online = 1;
  }

  // One index cycle over every machine; again (at most three times) while crawled() is false, since
  // a Samba server under load may drop an early share enumeration.
  static bool IndexCycle(const std::function<bool()>& crawled) {
    MvServiceHost& host = world->host;
    for (int attempt = 0; attempt < 3; ++attempt) {
      for (uint32_t n = 0; n < host.GetMachineMapCount(); ++n) host.GetMachineMapRecord(n)->LastIndexed = 0;
      world->panels.Panel(kIndexPanel).Clear();
      host.StartService(SID_INDEX);
      const bool cycled = world->panels.Panel(kIndexPanel).WaitForText("Completed Cycle", 60000);
      host.StopService(SID_INDEX);
      if (!WaitUntil([&] { return !host.IsServiceRunning(SID_INDEX); }, 30000) || !cycled) return false;
      if (crawled()) return true;
    }
    return false;
  }

  static void RunMaintenance() {
    MvServiceHost& host = world->host;
    world->panels.Panel(kMaintPanel).Clear();
    host.StartService(SID_MAINT);
    WaitUntil([&] { return !host.Service(SID_MAINT)->IsRunning(); }, 60000);
  }

  static void TearDownTestSuite() {
    if (world != nullptr) world->host.Stop();
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
    ASSERT_NE(world->panels.Panel(kMaintPanel).Text().find("Maintenance completed successfully"), std::string::npos)
        << world->panels.Panel(kMaintPanel).Text() << world->panels.Panel(kIndexPanel).Text();
    ASSERT_EQ(world->host.GetSearchMachineCount(), 2u) << world->panels.Panel(kIndexPanel).Text();
  }
};

const std::string kPc = "\\\\SEARCHPC\\pub\\";
const std::string kPcTail = "\tonline\tThe Search PC\n";

TEST_F(MvSearchTool, FindsEveryFileWhoseNameHoldsAllWords) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"song"}, kPc + "song.mp3\t1500" + kPcTail},
      {{"song", "--threads", "2"}, kPc + "song.mp3\t1500" + kPcTail},
      {{"SONG.MP3"}, kPc + "song.mp3\t1500" + kPcTail},
      {{"set", "M3U"}, kPc + "music\\live\\set.m3u\t4" + kPcTail},
      {{"live", "set"}, ""},  // words are looked for in the name, not in its directory
      // Folders too: the folder path (share and folders) holds some words, the name the others.
      {{"live", "set", "--folders"}, kPc + "music\\live\\set.m3u\t4" + kPcTail},
      {{"pub", "readme", "--folders"}, kPc + "docs\\readme.txt\t7" + kPcTail},
      {{"searchpc", "readme", "--folders"}, ""},  // the machine's name is not a folder
      {{"live rec"}, kPc + "music\\Live Recording.WAV\t3" + kPcTail},
      // A category and a machine narrow the search.
      {{"readme", "--category", "doc"}, kPc + "docs\\readme.txt\t7" + kPcTail},
      {{"readme", "--machine", "searchftp"}, "ftp://127.0.0.2/README\t5\toffline\n"},
      {{"readme", "--machine", "the search pc"}, kPc + "docs\\readme.txt\t7" + kPcTail},
      // FTP sites give their server paths.
      {{"x.zip"}, "ftp://127.0.0.2/pub/x.zip\t6\toffline\n"},
      // UTF-8 names: letters outside ASCII match in either case.
      {{"\xC3\xA4rger"}, kPc + "M\xC3\xA4" "dchen \xC3\x84rger.MP3\t7" + kPcTail},
      {{"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // привет
       kPc + "docs\\\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2.txt\t8" + kPcTail},
      {{"GR\xC3\x96\xC3\x9F"}, "ftp://127.0.0.2/pub/sub/Gr\xC3\xB6\xC3\x9F" "e.txt\t4\toffline\n"},
      // Unicode folding and normalization, for ASCII words too.
      {{"istanbul"}, kPc + "pics\\\xC4\xB0stanbul.jpg\t3" + kPcTail},
      {{"b\xC3\xBC" "cher"}, kPc + "pics\\Bu\xCC\x88" "cher.jpg\t3" + kPcTail},
      // No hit is no error.
      {{"nothing-is-called-this"}, ""},
      {{"song", "--category", "doc"}, ""},
      {{"song", "readme"}, ""},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool("mvsearch", c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(run.status, 0) << shown << run.err;
    EXPECT_EQ(run.out, c.out) << shown;
  }
}

// The page's choices in the core: folders too (name hits first), within a folder, online machines
// only, and the three sort orders.
TEST_F(MvSearchTool, CoreFindsByFolderSortsAndFilters) {
  mvsearch::MvSearchCore core;
  std::string why;
  ASSERT_EQ(core.Open(&why), mvsearch::SearchStatus::kOk) << why;
  const auto paths = [](const mvsearch::SearchResult& result) {
    std::vector<std::string> out;
    for (const mvsearch::SearchHit& hit : result.hits) out.push_back(hit.path.substr(hit.nameAt) + (hit.byFolder ? "/f" : ""));
    return out;
  };
  mvsearch::SearchQuery query;
  query.words = {"live"};
  EXPECT_EQ(paths(core.Search(query)), (std::vector<std::string>{"Live Recording.WAV"}));
  query.folders = true;
  const mvsearch::SearchResult both = core.Search(query);
  EXPECT_EQ(both.total, 2u);
  EXPECT_EQ(paths(both), (std::vector<std::string>{"Live Recording.WAV", "set.m3u/f"}));
  for (const mvsearch::SearchHit& hit : both.hits) EXPECT_EQ(hit.path.substr(0, hit.nameAt).back(), '\\') << hit.path;

  // Within a folder (and below it), with no word at all.
  mvsearch::SearchQuery within;
  within.within = kPc + "music\\";
  std::vector<std::string> inMusic = paths(core.Search(within));
  std::sort(inMusic.begin(), inMusic.end());
  EXPECT_EQ(inMusic, (std::vector<std::string>{"Live Recording.WAV", "set.m3u"}));

  mvsearch::SearchQuery online;
  online.words = {"readme"};
  EXPECT_EQ(core.Search(online).total, 2u);
  online.onlineOnly = true;
  EXPECT_EQ(paths(core.Search(online)), (std::vector<std::string>{"readme.txt"})) << "the FTP site is offline";

  mvsearch::SearchQuery sorted;
  sorted.words = {"."};
  const size_t all = core.Search(sorted).total;
  ASSERT_GT(all, 5u);
  for (const mvsearch::SortOrder order : {mvsearch::SortOrder::kName, mvsearch::SortOrder::kSize, mvsearch::SortOrder::kMachine}) {
    sorted.sort = order;
    sorted.offset = 1;
    sorted.limit = 4;
    const mvsearch::SearchResult page = core.Search(sorted);
    EXPECT_EQ(page.total, all);
    ASSERT_EQ(page.hits.size(), 4u);
    sorted.offset = 0;
    sorted.limit = 0;
    const mvsearch::SearchResult whole = core.Search(sorted);
    ASSERT_EQ(whole.hits.size(), all);
    // Handed out one by one (a hit's storage reused for the next), the same hits in the same order.
    const auto describe = [](const mvsearch::SearchHit& hit) {
      return hit.path + "|" + hit.name + "|" + hit.machineName + "|" + hit.exceptionName + "|" + std::to_string(hit.size);
    };
    std::vector<std::string> handed;
    const mvsearch::SearchResult streamed =
        core.Search(sorted, [&](const mvsearch::SearchHit& hit) { handed.push_back(describe(hit)); });
    EXPECT_TRUE(streamed.hits.empty());
    EXPECT_EQ(streamed.total, all);
    ASSERT_EQ(handed.size(), all);
    for (size_t n = 0; n < all; ++n) EXPECT_EQ(handed[n], describe(whole.hits[n]));
    for (size_t n = 0; n < 4; ++n) EXPECT_EQ(page.hits[n].path, whole.hits[n + 1].path) << "a page of the same order";
    for (size_t n = 1; n < whole.hits.size(); ++n) {
      const mvsearch::SearchHit &a = whole.hits[n - 1], &b = whole.hits[n];
      if (order == mvsearch::SortOrder::kName) {
        EXPECT_LE(mvsearch::Folded(a.name), mvsearch::Folded(b.name));
      } else if (order == mvsearch::SortOrder::kSize) {
        EXPECT_GE(a.size, b.size);
      } else {
        EXPECT_LE(mvsearch::Folded(a.machineName), mvsearch::Folded(b.machineName));
      }
    }
  }
}

TEST_F(MvSearchTool, LimitSaysWhenThereWereMoreHits) {
  const ToolRun all = RunTool("mvsearch", {"e"});
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_GT(std::count(all.out.begin(), all.out.end(), '\n'), 2);
  const ToolRun two = RunTool("mvsearch", {"e", "--limit", "2"});
  EXPECT_EQ(two.status, 0) << two.err;
  const size_t firstTwo = all.out.find('\n', all.out.find('\n') + 1) + 1;
  const auto total = std::count(all.out.begin(), all.out.end(), '\n');
  EXPECT_EQ(two.out, all.out.substr(0, firstTwo) + "(2 of " + std::to_string(total) +
                         " hits; raise --limit to see them all)\n");
}

TEST_F(MvSearchTool, SearchAppearsInTheConsolesSearchMonitor) {
  const ToolRun run = RunTool("mvsearch", {"live", "set", "--category", "music"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(world->panels.Panel(kMonitorPanel).WaitForText("&b&127.0.0.1: &0&q=live set cat=music\n", 10000))
      << world->panels.Panel(kMonitorPanel).Text();
}

TEST_F(MvSearchTool, RefusesWhileSearchingIsDisabled) {
  ControlBlock* control = world->host.GetControlBlock();
  ASSERT_NE(control, nullptr);
  StoreSearchingEnabled(*control, false);
  const ToolRun run = RunTool("mvsearch", {"song"});
  StoreSearchingEnabled(*control, true);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("searching is disabled"), std::string::npos) << run.err;
  EXPECT_EQ(RunTool("mvsearch", {"song"}).status, 0);
}

// The search core as the web search page holds it: open once, many searches, pages of hits.
TEST_F(MvSearchTool, CorePagesHitsAndSeesTheNextMaintenanceRun) {
  mvsearch::MvSearchCore core;
  std::string why;
  ASSERT_EQ(core.Open(&why), mvsearch::SearchStatus::kOk) << why;
  EXPECT_EQ(core.DataDirectory(), world->dir.Path());
  mvsearch::SearchQuery query;
  query.words = {"e"};
  const mvsearch::SearchResult all = core.Search(query);
  ASSERT_EQ(all.status, mvsearch::SearchStatus::kOk) << all.error;
  ASSERT_GE(all.total, 4u);
  EXPECT_EQ(all.hits.size(), all.total);
  query.offset = 1;
  query.limit = 2;
  const mvsearch::SearchResult page = core.Search(query);
  EXPECT_EQ(page.total, all.total);
  ASSERT_EQ(page.hits.size(), 2u);
  EXPECT_EQ(page.hits[0].path, all.hits[1].path);
  EXPECT_EQ(page.hits[1].path, all.hits[2].path);
  EXPECT_TRUE(page.limited);
  // A core that keeps a record index finds the same, twice (the index is made by the first search).
  mvsearch::MvSearchCore indexed(true);
  ASSERT_EQ(indexed.Open(&why), mvsearch::SearchStatus::kOk) << why;
  for (int round = 0; round < 2; ++round) {
    query.offset = 0;
    query.limit = 0;
    const mvsearch::SearchResult again = indexed.Search(query);
    ASSERT_EQ(again.hits.size(), all.hits.size());
    for (size_t i = 0; i < all.hits.size(); ++i) EXPECT_EQ(again.hits[i].path, all.hits[i].path);
  }
  const auto ftp = std::find_if(all.hits.begin(), all.hits.end(), [](const auto& h) { return h.ftp; });
  ASSERT_NE(ftp, all.hits.end());
  EXPECT_EQ(ftp->machineName, "SEARCHFTP");
  EXPECT_EQ(ftp->ipAddress, "127.0.0.2");
  EXPECT_EQ(ftp->path.rfind("ftp://127.0.0.2/", 0), 0u) << ftp->path;
  EXPECT_EQ(ftp->path.substr(ftp->path.size() - ftp->name.size()), ftp->name);

  // A file added to the share is found once a maintenance run has compiled it again.
  query = {};
  query.words = {"zebra"};
  EXPECT_EQ(core.Search(query).total, 0u);
  const std::string added = world->pub + "/docs/Zebra Crossing.pdf";
  std::ofstream(added) << "pdf";
  std::filesystem::permissions(added, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  ASSERT_TRUE(IndexCycle([&] {
    return world->dir.Read("temp/index/SEARCHPC.tmn").find("Zebra Crossing.pdf") != std::string::npos;
  })) << world->panels.Panel(kIndexPanel).Text();
  RunMaintenance();
  ASSERT_NE(world->panels.Panel(kMaintPanel).Text().find("Maintenance completed successfully"), std::string::npos);
  const mvsearch::SearchResult fresh = core.Search(query);
  ASSERT_EQ(fresh.status, mvsearch::SearchStatus::kOk) << fresh.error;
  ASSERT_EQ(fresh.hits.size(), 1u);
  EXPECT_EQ(fresh.hits[0].path, kPc + "docs\\Zebra Crossing.pdf");
  EXPECT_EQ(fresh.hits[0].category, SC_DOC);
  EXPECT_EQ(fresh.hits[0].exceptionName, "The Search PC");
}

// Threads of one front end record their searches in different slots at once.
TEST_F(MvSearchTool, ThreadsRecordInDifferentSlots) {
  mvsearch::MvSearchCore core;
  std::string why;
  ASSERT_EQ(core.Open(&why), mvsearch::SearchStatus::kOk) << why;
  world->host.StopService(SID_SEARCH_MONITOR);  // nobody frees the slots meanwhile
  ASSERT_TRUE(WaitUntil([&] { return !world->host.Service(SID_SEARCH_MONITOR)->IsRunning(); }, 10000));
  std::atomic<int> recorded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (core.RecordSearch("10.0.0." + std::to_string(t), "q=thread" + std::to_string(t) + "-" + std::to_string(i)))
          ++recorded;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(recorded.load(), 128);  // every watched slot once, the rest served unrecorded
  std::set<std::string> requests;
  for (uint32_t n = 0; n < 128; ++n) {
    SearchMonitorSlot* slot = world->host.GetSearchMonitorSlot(n);
    EXPECT_TRUE(SlotInUse(*slot));
    requests.insert(slot->Request);
  }
  EXPECT_EQ(requests.size(), 128u);
  EXPECT_FALSE(SlotInUse(*world->host.GetSearchMonitorSlot(128)));
  world->panels.Panel(kMonitorPanel).Clear();
  world->host.StartService(SID_SEARCH_MONITOR);
  EXPECT_TRUE(WaitUntil([&] { return !SlotInUse(*world->host.GetSearchMonitorSlot(127)); }, 10000));
}

// A front end that runs on while the console makes its slot file anew (as at every start) records
// into the new slots, which the console shows.
TEST_F(MvSearchTool, RecordsIntoTheSlotsOfARestartedConsole) {
  mvsearch::MvSearchCore core;
  std::string why;
  ASSERT_EQ(core.Open(&why), mvsearch::SearchStatus::kOk) << why;
  ASSERT_TRUE(core.RecordSearch("10.1.1.1", "q=before"));
  EXPECT_TRUE(world->panels.Panel(kMonitorPanel).WaitForText("&b&10.1.1.1: &0&q=before\n", 10000));
  world->host.UnloadFiles(MVF_SEARCH_MONITOR);
  world->dir.Remove("data/SearchMonitor.dat");
  world->host.LoadFiles(MVF_SEARCH_MONITOR);
  ASSERT_TRUE(core.RecordSearch("10.1.1.2", "q=after"));
  EXPECT_TRUE(world->panels.Panel(kMonitorPanel).WaitForText("&b&10.1.1.2: &0&q=after\n", 10000))
      << world->panels.Panel(kMonitorPanel).Text();
}

// The core maps what it only reads read-only: the control block and the databases. Only the
// search monitor's slots, which it fills, are mapped writable.
TEST_F(MvSearchTool, MapsTheDatabasesReadOnlyAndOnlyTheSlotsWritable) {
  mvsearch::MvSearchCore core;
  std::string why;
  ASSERT_EQ(core.Open(&why), mvsearch::SearchStatus::kOk) << why;
  mvsearch::SearchQuery query;
  query.words = {"readme"};
  ASSERT_EQ(core.Search(query).status, mvsearch::SearchStatus::kOk);
  ASSERT_TRUE(core.RecordSearch("10.2.2.2", "q=readme"));
  // Per file of the data directory: the shared mappings of this process by their permissions (the
  // console of this test maps every file writable once itself).
  std::map<std::string, std::multiset<std::string>> mapped;
  std::ifstream maps("/proc/self/maps");
  const std::string data = std::filesystem::canonical(world->dir.Path()).string() + "/data/";
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find(data);
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (at != std::string::npos && perms.size() == 4 && perms[3] == 's') mapped[line.substr(at + data.size())].insert(perms);
  }
  ASSERT_TRUE(mapped.count("SearchMachineDB.dat")) << "the databases are mapped";
  EXPECT_EQ(mapped["SearchMachineDB.dat"].count("r--s"), 1u);
  size_t databases = 0;
  for (const auto& [file, perms] : mapped) {
    if (file == "SearchMonitor.dat") {
      EXPECT_EQ(perms.count("rw-s"), 2u) << file;
      continue;
    }
    if (perms.count("r--s") == 0) continue;  // a file only the console maps
    EXPECT_EQ(perms.count("rw-s"), 1u) << file << ": only the console's own mapping is writable";
    EXPECT_EQ(perms.count("r--s"), 1u) << file;
    ++databases;
  }
  EXPECT_GE(databases, 3u) << "the search machine database and category files";
  EXPECT_TRUE(mapped.count("SearchMonitor.dat"));
}

TEST_F(MvSearchTool, RefusesWhenNoConsolePublishesItsNames) {
  const std::string empty = world->dir.File("no-console");
  std::filesystem::create_directories(empty);
  const ToolRun run = RunTool("mvsearch", {"song"}, "", {"MV_SHARED_NAMES_DIR=" + empty});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("no console is running"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(empty), std::string::npos) << run.err;
}

TEST_F(MvSearchTool, DataDirectoryMustBeTheConsoles) {
  EXPECT_EQ(RunTool("mvsearch", {"-d", world->dir.Path(), "song"}).status, 0);
  const ToolRun other = RunTool("mvsearch", {"-d", "/", "song"});
  EXPECT_EQ(other.status, 3);
  EXPECT_NE(other.err.find(world->dir.Path()), std::string::npos) << other.err;
}

TEST_F(MvSearchTool, BadUseEndsWithStatusOne) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--category", "music"}, {"song", "--category", "songs"}, {"song", "--limit", "0"},
      {"song", "--limit", "x"}, {"song", "--frobnicate"}, {"song", "--limit"}, {"song", "--threads", "0"}};
  for (const auto& args : cases) {
    const ToolRun run = RunTool("mvsearch", args);
    EXPECT_EQ(run.status, 1) << (args.empty() ? "" : args[0]) << " " << run.err;
    EXPECT_NE(run.err, "");
  }
  EXPECT_EQ(RunTool("mvsearch", {"-d", "/no/such/dir", "song"}).status, 2);  // a failure at run time
  const ToolRun help = RunTool("mvsearch", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: mvsearch"), std::string::npos);
}

}  // namespace
