// The search core's name index: its posting lists against a plain search of the same texts, and a
// core with the index against one that scans, over the databases of real maintenance runs (ASCII
// and UTF-8 names, folders, short and several words, every filter, order and page), also after a
// maintenance run that the index is rebuilt for in the background.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mvindexbytes.h"
#include "tools/search/mvcasefold.h"
#include "tools/search/mvsearchcore.h"
#include "tools/search/mvtrigrams.h"

using namespace mvtest;
using mvsearch::kMaxIndexedText;
using mvsearch::TrigramPostings;
using mvsearch::TrigramsOf;

namespace {

// The documents whose text holds every one of the words, by a plain search.
std::vector<uint32_t> Holding(const std::vector<std::string>& texts, const std::vector<std::string>& words) {
  std::vector<uint32_t> out;
  for (uint32_t d = 0; d < texts.size(); ++d) {
    bool all = true;
    for (const std::string& w : words) all = all && texts[d].find(w) != std::string::npos;
    if (all) out.push_back(d);
  }
  return out;
}

// Many documents (several segments), trigrams common enough for bitmaps, texts too long to split,
// texts shorter than a trigram: every holder is named, in order, and nothing out of range.
TEST(SearchIndexPostings, NameEveryHolderInOrder) {
  std::mt19937 random(7);
  std::vector<std::string> texts;
  for (int d = 0; d < 150000; ++d) {
    std::string text = "file " + std::to_string(random() % 100000);
    if (d % 3 == 0) text += ".mp3";
    if (d % 1000 == 7) text += std::string(kMaxIndexedText, 'q');  // too long: named for every query
    if (d % 777 == 0) text = "ab";                                   // no trigram at all
    texts.push_back(text);
  }
  // Two builders, as the build's threads make them, one behind the other.
  TrigramPostings postings;
  for (const auto& [first, end] : {std::pair<uint32_t, uint32_t>{0, 70000}, {70000, 150000}}) {
    TrigramPostings::Builder builder(first);
    for (uint32_t d = first; d < end; ++d) builder.Add(texts[d]);
    postings.Append(builder.Finish());
  }
  postings.Seal();
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"mp3"}, {"file"}, {"123"}, {"4567"}, {"file", ".mp3", "99"}, {"zzz"}, {"qqq"}, {"e 1"}}) {
    std::vector<uint32_t> named;
    postings.Candidates(TrigramsOf(words), named);
    std::vector<std::string> looked;  // the words with trigrams
    std::copy_if(words.begin(), words.end(), std::back_inserter(looked), [](const std::string& w) { return w.size() >= 3; });
    const std::vector<uint32_t> holding = Holding(texts, looked);
    ASSERT_TRUE(std::is_sorted(named.begin(), named.end()));
    ASSERT_TRUE(std::adjacent_find(named.begin(), named.end()) == named.end()) << words[0];
    ASSERT_TRUE(std::includes(named.begin(), named.end(), holding.begin(), holding.end())) << words[0];
    for (const uint32_t d : named) {
      ASSERT_LT(d, texts.size());
      if (!std::binary_search(holding.begin(), holding.end(), d)) {
        EXPECT_GT(texts[d].size(), kMaxIndexedText) << words[0] << ": " << texts[d];  // trigrams are no proof
      }
    }
  }
  EXPECT_GT(postings.Bytes(), 0u);
}

// The index files of one machine: its folders, each with its names and sizes.
std::pair<std::string, std::string> IndexPair(const std::vector<std::pair<std::string, std::vector<std::string>>>& folders) {
  std::string tmd, tmn;
  uint32_t size = 100;
  for (const auto& [folder, names] : folders) {
    const auto offset = static_cast<uint32_t>(tmd.size());
    tmd += DirEntry(folder);
    for (const std::string& name : names) tmn += NameRec(name, offset, size += 37);
  }
  tmn[tmn.size() - 9] = '>';  // the end mark, on the last record
  return {tmd, tmn};
}

const std::vector<std::pair<std::string, std::vector<std::string>>> kPc1 = {
    {"\\\\PC1\\pub\\", {"Holiday 2001.jpg", "holiday-video.avi", "HOLIDAY.MP3", "readme.txt", "ab.txt", "x.dat"}},
    {"\\\\PC1\\pub\\b\xC3\xBC" "cher\\", {"Kapitel 1.txt", "Kapitel 2.doc", "holiday.jpg", "cover.jpg"}},  // bücher
    {"\\\\PC1\\pub\\\xE6\x97\xA5\xE6\x9C\xAC\\", {"\xE6\x9D\xB1\xE4\xBA\xAC.mp3", "song.mp3"}},              // 日本, 東京
    {"\\\\PC1\\pub\\Holiday Pics\\", {"beach.jpg", "Holiday beach.jpg", "2001.jpg"}},
    {"\\\\PC1\\pub\\unicode\\", {"\xC4\xB0stanbul.jpg", "I\xCC\x87stanbul.jpg", "Stra\xC3\x9F" "e.txt", "STRASSE.doc",
                                "\xCE\xA3\xCE\x9F\xCE\xA3.mp3", "\xCF\x83\xCE\xBF\xCF\x82.mp3", "B\xC3\xBC" "cher.jpg",
                                "Bu\xCC\x88" "cher.jpg", "caf\xC3\xA9.txt", "cafe\xCC\x81.txt", "cafe.txt",
                                "\xE2\x84\xAA" "elvin.dat", "o\xEF\xAC\x83" "ce.doc", "M\xC3\xA4" "dchen \xC3\x84rger.MP3",
                                "Gr\xF6\xDF" "e.txt", "\xC3\xA9.txt"}},
};
const std::vector<std::pair<std::string, std::vector<std::string>>> kFtp = {
    {"/", {"README", "holiday.zip"}},
    {"/pub/istanbul/", {"map.jpg", "Holiday 2001.avi"}},
    {"/pub/sub/", {"Gr\xC3\xB6\xC3\x9F" "e.txt", "x.zip"}},
};

// Many names on one machine, so that a category has several segments and common trigrams bitmaps.
std::vector<std::pair<std::string, std::vector<std::string>>> ManyNames(int count) {
  const char* const extensions[] = {".mp3", ".mp3", ".jpg", ".avi", ".zip", ".txt", ".dat", ".MP3"};
  std::vector<std::pair<std::string, std::vector<std::string>>> folders;
  for (int n = 0; n < count; ++n) {
    if (n % 100 == 0) folders.push_back({"\\\\PC2\\big\\folder " + std::to_string(n / 100) + "\\", {}});
    folders.back().second.push_back("track " + std::to_string(n * 7919 % 1000003) + extensions[n % 8]);
  }
  folders.push_back({"\\\\PC2\\big\\holiday 2001\\", {"track 1.mp3", "list.txt", "ab.mp3"}});
  return folders;
}

class SearchIndexTest : public ::testing::Test {
 protected:
  SearchIndexTest()
      : fx({MakeMachine("10.0.0.1", "PC1", 1, 0), MakeMachine("10.0.0.2", "PC2", 1, 1),
            MakeMachine("10.0.0.3", "FTP1", 2, 2)}) {}

  void SetUp() override {
    Write("PC1", kPc1);
    Write("PC2", ManyNames(6000));
    Write("FTP1", kFtp);
    fx.dir.Write("data/MachineException.txt", "1\n10.0.0.1\nThe Search PC\n");
    fx.Start();
    Maintain();
  }

  void Write(const std::string& machine, const std::vector<std::pair<std::string, std::vector<std::string>>>& folders) {
    const auto [tmd, tmn] = IndexPair(folders);
    fx.WriteIndex(machine, tmd, tmn);
  }

  void Maintain() {
    fx.host.StartService(SID_MAINT);
    ASSERT_TRUE(WaitUntil([&] { return !fx.host.Service(SID_MAINT)->IsRunning(); }, 120000));
    ASSERT_NE(fx.host.GetControlBlock(), nullptr);
    ASSERT_EQ(fx.host.GetControlBlock()->SearchingEnabled, 1);
    ASSERT_EQ(fx.host.GetSearchMachineCount(), 3u);
    fx.host.GetSearchMachineRecord(0)->Online = 1;  // the ping service's answer for PC1
  }

  MaintHostFixture fx;
};

void ExpectSame(const mvsearch::SearchResult& indexed, const mvsearch::SearchResult& scanned, const std::string& what) {
  ASSERT_EQ(indexed.status, scanned.status) << what;
  EXPECT_EQ(indexed.total, scanned.total) << what;
  EXPECT_EQ(indexed.limited, scanned.limited) << what;
  EXPECT_EQ(indexed.sortCut, scanned.sortCut) << what;
  ASSERT_EQ(indexed.hits.size(), scanned.hits.size()) << what;
  for (size_t n = 0; n < indexed.hits.size(); ++n) {
    const mvsearch::SearchHit &a = indexed.hits[n], &b = scanned.hits[n];
    EXPECT_TRUE(a.path == b.path && a.name == b.name && a.size == b.size && a.category == b.category &&
                a.ftp == b.ftp && a.machineName == b.machineName && a.ipAddress == b.ipAddress &&
                a.exceptionName == b.exceptionName && a.online == b.online && a.nameAt == b.nameAt &&
                a.byFolder == b.byFolder)
        << what << ": hit " << n << " " << a.path << " / " << b.path;
  }
}

// Every query of the table, with every option, alike with the index and without.
size_t CompareAll(const mvsearch::MvSearchCore& indexed, const mvsearch::MvSearchCore& scanned,
                  const std::vector<std::vector<std::string>>& table) {
  size_t found = 0;
  for (const std::vector<std::string>& words : table) {
    std::string shown;
    for (const std::string& w : words) shown += "[" + w + "]";
    std::vector<mvsearch::SearchQuery> queries;
    for (const bool folders : {false, true}) {
      mvsearch::SearchQuery q;
      q.words = words;
      q.folders = folders;
      queries.push_back(q);
      // Each order, on a page of its own.
      q.offset = 2;
      q.limit = 3;
      for (const auto sort : {mvsearch::SortOrder::kDatabase, mvsearch::SortOrder::kName, mvsearch::SortOrder::kSize,
                              mvsearch::SortOrder::kMachine}) {
        q.sort = sort;
        queries.push_back(q);
      }
      q = {};
      q.words = words;
      q.folders = folders;
      q.category = folders ? SC_PICTURE : SC_MUSIC;
      queries.push_back(q);
      q.category = -1;
      q.machine = folders ? "THE SEARCH PC" : "ftp1";
      queries.push_back(q);
      q.machine.clear();
      q.onlineOnly = true;
      queries.push_back(q);
      q.onlineOnly = false;
      q.within = folders ? "\\\\PC1\\pub\\b\xC3\xBC" "cher\\" : "ftp://10.0.0.3/pub/";
      queries.push_back(q);
    }
    for (size_t n = 0; n < queries.size(); ++n) {
      const mvsearch::SearchResult a = indexed.Search(queries[n]);
      const mvsearch::SearchResult b = scanned.Search(queries[n]);
      ExpectSame(a, b, shown + " query " + std::to_string(n));
      found += b.total;
    }
  }
  return found;
}

const std::vector<std::vector<std::string>> kTable = {
    {"holiday"}, {"HOLIDAY"}, {"holiday", "2001"}, {"2001", "holiday"}, {"Holiday", "Pics"}, {"beach"},
    {"track"}, {"mp3"}, {".MP3"}, {"track 1"}, {"7919"}, {"1234"}, {"99", "track"},
    {"istanbul"}, {"\xC4\xB0STANBUL"}, {"I\xCC\x87stanbul"}, {"strasse"}, {"STRA\xC3\x9F" "E"}, {"stra\xE1\xBA\x9E" "e"},
    {"\xCF\x83\xCE\xBF\xCF\x83"}, {"\xCE\xA3\xCE\x9F\xCE\xA3"}, {"b\xC3\xBC" "cher"}, {"bu\xCC\x88" "cher"},
    {"B\xC3\x9C" "CHER", "jpg"}, {"cafe"}, {"caf\xC3\xA9"}, {"kelvin"}, {"office"}, {"\xC3\xA4rger"},
    {"gr\xF6\xDF" "e"}, {"GR\xC3\x96\xC3\x9F"}, {"\xE6\x97\xA5\xE6\x9C\xAC"}, {"\xE6\x97\xA5\xE6\x9C\xAC", "song"},
    {"\xE6\x9D\xB1"},
    // Words the index cannot look for: shorter than three bytes folded, alone or beside others.
    {"ab"}, {"x"}, {"\xC3\xA9"}, {"ab", "txt"}, {"x", "zip"}, {"pub", "ab"}, {"1", "track", "7"},
    // Folders too: the folder holds some words, the name the others.
    {"pub", "readme"}, {"kapitel", "b\xC3\xBC" "cher"}, {"istanbul", "map"}, {"sub", "x.zip"}, {"big", "folder 12", "mp3"},
    {"holiday 2001", "list"}, {"nothing-is-called-this"}, {"pc1", "readme"},
};

TEST_F(SearchIndexTest, FindsWhatTheScanFinds) {
  mvsearch::MvSearchCore indexed(true, true), scanned(true, false);
  std::string why;
  ASSERT_EQ(indexed.Open(&why), mvsearch::SearchStatus::kOk) << why;
  ASSERT_EQ(scanned.Open(&why), mvsearch::SearchStatus::kOk) << why;
  const mvsearch::NameIndexFigures figures = indexed.NameIndex(60000);
  ASSERT_TRUE(figures.ready);
  EXPECT_EQ(figures.categories, SC_COUNT);  // every category laid out as the compile writes it
  EXPECT_EQ(figures.names, 6003u + 31u + 6u);
  EXPECT_GT(figures.bytes, 0u);
  EXPECT_GT(CompareAll(indexed, scanned, kTable), 0u);
  // A few hits picked out, so that both sides are not wrong alike.
  mvsearch::SearchQuery q;
  q.words = {"ISTANBUL"};
  EXPECT_EQ(indexed.Search(q).total, 2u);
  q.folders = true;
  EXPECT_EQ(indexed.Search(q).total, 4u);  // and the FTP folder's two files
  q.words = {"b\xC3\xBC" "cher"};
  EXPECT_EQ(indexed.Search(q).total, 2u + 4u);
}

// A maintenance run publishes other names: the index of the new files is built in the background
// while searches go on, and finds what the scan finds; searching disabled during the run answers
// as before.
TEST_F(SearchIndexTest, RebuiltAfterEveryMaintenanceRun) {
  mvsearch::MvSearchCore indexed(true, true), scanned(true, false);
  std::string why;
  ASSERT_EQ(indexed.Open(&why), mvsearch::SearchStatus::kOk) << why;
  ASSERT_EQ(scanned.Open(&why), mvsearch::SearchStatus::kOk) << why;
  const mvsearch::NameIndexFigures before = indexed.NameIndex(60000);
  ASSERT_TRUE(before.ready);
  // The ping service's writes give the machine database a new time: the next search maps the
  // databases anew and keeps the index of the same names.
  const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, fx.dir.File("data/SearchMachineDB.dat").c_str(), times, 0), 0);
  mvsearch::SearchQuery holiday;
  holiday.words = {"holiday"};
  EXPECT_EQ(indexed.Search(holiday).total, scanned.Search(holiday).total);
  EXPECT_TRUE(indexed.NameIndex().ready);
  EXPECT_EQ(indexed.NameIndex().buildSeconds, before.buildSeconds);  // the same index
  // A core that goes while it builds stops its build.
  for (int n = 0; n < 3; ++n) {
    mvsearch::MvSearchCore going(true, true);
    ASSERT_EQ(going.Open(&why), mvsearch::SearchStatus::kOk) << why;
  }

  auto folders = kPc1;
  folders.push_back({"\\\\PC1\\pub\\zoo\\", {"zebra.jpg", "Zebra crossing.avi", "holiday zebra.mp3"}});
  Write("PC1", folders);
  Write("PC2", ManyNames(1000));
  {
    ControlBlock* control = fx.host.GetControlBlock();
    ASSERT_NE(control, nullptr);
    control->SearchingEnabled = 0;  // what the run does first
    mvsearch::SearchQuery q;
    q.words = {"holiday"};
    EXPECT_EQ(indexed.Search(q).status, mvsearch::SearchStatus::kDisabled);
  }
  Maintain();
  mvsearch::SearchQuery zebra;
  zebra.words = {"zebra"};
  EXPECT_EQ(indexed.Search(zebra).total, 3u);  // at once, by scan or by index
  ASSERT_TRUE(WaitUntil([&] { return indexed.NameIndex().ready && indexed.NameIndex().names == 1003u + 34u + 6u; }, 60000))
      << indexed.NameIndex().names;
  EXPECT_EQ(indexed.NameIndex().categories, SC_COUNT);
  EXPECT_GT(CompareAll(indexed, scanned, {{"zebra"}, {"zoo", "zebra"}, {"zoo", "holiday"}, {"holiday"}, {"ab", "zoo"}}), 0u);
}

}  // namespace
