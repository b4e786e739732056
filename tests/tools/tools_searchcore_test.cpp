// The pieces of the search core: case-blind matching (ASCII and UTF-8), the category file reader
// on sound and damaged bytes, and the words and categories of a query.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "apps/mvapmaint/mvcategoryfiles.h"
#include "mvindexbytes.h"
#include "mvtestenv.h"
#include "tools/common/mvutf8.h"
#include "tools/search/mvcasefold.h"
#include "tools/search/mvcategoryscan.h"
#include "tools/search/mvsearchcore.h"

namespace {

using namespace mvsearch;

size_t Find(const std::string& text, const std::string& word, size_t from = 0) {
  return FindAsciiCaseless(reinterpret_cast<const uint8_t*>(text.data()), text.size(), from, word);
}

TEST(SearchCoreCaseless, FindsAsciiWordsInEitherCase) {
  const std::string longText = std::string(100, 'x') + "Holiday" + std::string(50, 'y') + "HOLIDAY";
  struct Case {
    std::string text, word;
    size_t from, at;
  } const cases[] = {
      {"Song.MP3", "song", 0, 0},  {"Song.MP3", ".mp3", 0, 4},  {"Song.MP3", "mp4", 0, 8},
      {"a", "a", 0, 0},            {"", "a", 0, 0},             {"ab", "abc", 0, 2},
      {"[x]", "[x]", 0, 0},        {"{x}", "[x]", 0, 3},        {"@", "`", 0, 1},  // only letters fold
      {longText, "holiday", 0, 100}, {longText, "holiday", 101, 157}, {longText, "holidays", 0, longText.size()},
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzab", "ab", 0, 36},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(c.text, c.word, c.from), c.at) << c.text << " / " << c.word;
}

// Every position and length against a plain search, so that the vector blocks and the tail agree.
TEST(SearchCoreCaseless, AgreesWithAPlainSearchEverywhere) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "xyzZEbRaq-_.0123"[(i * 7 + i / 5) % 16];
  const auto plain = [](const std::string& t, const std::string& w, size_t from) {
    for (size_t i = from; i + w.size() <= t.size(); ++i) {
      bool same = true;
      for (size_t k = 0; k < w.size() && same; ++k)
        same = std::tolower(static_cast<unsigned char>(t[i + k])) == w[k];
      if (same) return i;
    }
    return t.size();
  };
  for (const std::string word : {"zebra", "z", "q-", "ebraq", "0123", "xyzzebraq-_.0123x", "none"}) {
    for (size_t length : {0u, 1u, 5u, 16u, 17u, 31u, 32u, 33u, 47u, 64u, 100u, 300u}) {
      const std::string t = text.substr(0, length);
      for (size_t from = 0; from <= length; from += 3)
        ASSERT_EQ(Find(t, word, from), plain(t, word, from)) << word << " " << length << " " << from;
    }
  }
}

// Query words and names fold alike: full case folding on the canonical decomposition, so composed
// and decomposed forms match either way; no word matches part of a letter with its marks.
TEST(SearchCoreCaseless, MatchesAsUnicodeFoldsAndNormalizes) {
  struct Case {
    std::string word, name;
    bool matches;
  } const cases[] = {
      {"istanbul", "\xC4\xB0stanbul.jpg", true},                 // İstanbul
      {"\xC4\xB0STANBUL", "istanbul.jpg", true},
      {"ISTANBUL", "I\xCC\x87stanbul.jpg", true},                // İ decomposed: I and the dot above
      {"b\xC3\xBC" "cher", "Bu\xCC\x88" "cher", true},             // NFC word, NFD name
      {"bu\xCC\x88" "cher", "B\xC3\x9C" "CHER", true},             // NFD word, NFC name
      {"caf\xC3\xA9", "Cafe\xCC\x81.txt", true},
      {"cafe", "caf\xC3\xA9.txt", false},                        // no match inside é
      {"cafe", "cafe\xCC\x81.txt", false},                       // nor inside its decomposed form
      {"strasse", "Stra\xC3\x9F" "e.txt", true},                 // ß folds to ss
      {"STRA\xC3\x9F" "E", "strasse.txt", true},
      {"stra\xE1\xBA\x9E" "e", "STRASSE", true},                   // ẞ
      {"\xCF\x83\xCE\xBF\xCF\x83", "\xCE\xA3\xCE\x9F\xCE\xA3.mp3", true},  // σοσ / ΣΟΣ
      {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x82.mp3", true},  // final sigma ς
      {"kelvin", "\xE2\x84\xAA" "elvin.dat", true},                // the Kelvin sign
      {"office", "o\xEF\xAC\x83" "ce.doc", true},                  // the ligature ﬃ
      {"song", "SONG.MP3", true},
      {"song", "sing.mp3", false},
      {"\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2.txt", true},  // при / ПРИВЕТ
      {"gr\xF6\xDF" "e", "GR\xF6\xDF" "E.txt", true},            // Latin-1 bytes stay bytes, ASCII folds
  };
  for (const Case& c : cases) {
    WordMatcher matcher({c.word});
    EXPECT_EQ(matcher.Matches(c.name), c.matches) << c.word << " / " << c.name;
    EXPECT_EQ(FindFolded(Folded(c.name), Folded(c.word)) != std::string::npos, c.matches) << c.word << " / " << c.name;
  }
  // What an ASCII word can meet in a name only through folding.
  EXPECT_TRUE(HoldsAsciiMaker("\xC4\xB0stanbul"));
  EXPECT_TRUE(HoldsAsciiMaker("Stra\xC3\x9F" "e"));
  EXPECT_FALSE(HoldsAsciiMaker("caf\xC3\xA9"));
  EXPECT_FALSE(HoldsAsciiMaker("\xE6\x9D\xB1\xE4\xBA\xAC"));
}

TEST(ToolTexts, BytesBecomeValidUtf8AndJson) {
  struct Case {
    std::string bytes, utf8;
  } const cases[] = {
      {"plain", "plain"},
      {"Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e"},     // valid UTF-8 stays
      {"Gr\xF6\xDF" "e", "Gr\xC3\xB6\xC3\x9F" "e"},               // Latin-1 bytes become their characters
      {"\xC0\x80", "\xC3\x80\xC2\x80"},                          // an overlong form is two bytes
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},               // a surrogate is not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                    // four bytes
      {"\xE2\x82", "\xC3\xA2\xC2\x82"},                            // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(mvtool::ToUtf8(c.bytes), c.utf8) << c.bytes;
  EXPECT_EQ(mvtool::JsonEscape(std::string("a\"b\\c\n\x01", 7) + '\0'), "a\\\"b\\\\c\\n\\u0001\\u0000");
  // The writer's quick look agrees with EscapeControls, at every place in and after a block of eight.
  for (const char c : {'\x00', '\x01', '\t', '\x1F', '\x7F', ' ', '~', '\x80', '\xFF'}) {
    for (size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = c;
      EXPECT_EQ(mvtool::HasControls(text), mvtool::EscapeControls(text) != text) << int(c) << " at " << at;
    }
  }
  EXPECT_FALSE(mvtool::HasControls(""));
}

TEST(SearchCoreQuery, WordsAndCategories) {
  EXPECT_EQ(SplitWords("  holiday\t2001 \n pics "), (std::vector<std::string>{"holiday", "2001", "pics"}));
  EXPECT_TRUE(SplitWords(" \t ").empty());
  SearchCategory c = SC_OTHER;
  EXPECT_TRUE(ParseCategory("Picture", &c));
  EXPECT_EQ(c, SC_PICTURE);
  EXPECT_FALSE(ParseCategory("pictures", &c));
  EXPECT_STREQ(CategoryName(SC_FILES), "files");
  SearchQuery q;
  q.words = {"a", "b"};
  q.category = SC_MUSIC;
  q.machine = "PC";
  EXPECT_EQ(DescribeQuery(q), "q=a b&cat=music&host=PC");
}

// A category name file and dir file of one machine: two runs, the second at a non-zero offset.
struct CategoryBytes {
  std::string names, dirs;
  CategoryBytes() {
    dirs = mvtest::CategoryDirRec("\\\\PC\\pub\\", 0, '<');
    const uint32_t second = static_cast<uint32_t>(dirs.size());
    names = mvtest::NameRec("a.mp3", 0, 10) + mvtest::NameRec("b.mp3", 0, 20);
    const uint32_t third = static_cast<uint32_t>(names.size());
    names += mvtest::NameRec("c.mp3", second, 30, '>');
    dirs += mvtest::CategoryDirRec("\\\\PC\\pub\\sub\\", third, '>');
  }
  MvCategoryPartReader Reader(uint32_t start = 0) const {
    return MvCategoryPartReader(reinterpret_cast<const uint8_t*>(names.data()), names.size(),
                                reinterpret_cast<const uint8_t*>(dirs.data()), dirs.size(), start);
  }
};

TEST(SearchCoreCategoryReader, WalksAMachinesPartWithItsDirectories) {
  const CategoryBytes bytes;
  MvCategoryPartReader reader = bytes.Reader();
  CategoryNameEntry e;
  std::vector<std::string> seen;
  while (reader.Next(&e))
    seen.push_back(std::string(e.record.name, e.record.nameLength) + "@" + std::string(e.directory) +
                   (e.runStart ? "*" : ""));
  EXPECT_FALSE(reader.Truncated());
  EXPECT_EQ(seen, (std::vector<std::string>{"a.mp3@\\\\PC\\pub\\*", "b.mp3@\\\\PC\\pub\\",
                                            "c.mp3@\\\\PC\\pub\\sub\\*"}));
  CategoryDirRecord dir;
  ASSERT_TRUE(ParseCategoryDirRecord(reinterpret_cast<const uint8_t*>(bytes.dirs.data()), bytes.dirs.size(), 0, &dir));
  EXPECT_EQ(dir.nameOffset, 0u);
  EXPECT_FALSE(dir.isLast);
}

TEST(SearchCoreCategoryReader, DamagedBytesEndTheWalkWithoutReadingOutside) {
  const CategoryBytes good;
  struct Case {
    const char* what;
    std::string names, dirs;
    uint32_t start;
    size_t records;
    bool truncated;
  } const cases[] = {
      {"name file cut inside the last record", good.names.substr(0, good.names.size() - 3), good.dirs, 0, 2, true},
      {"start beyond the file", good.names, good.dirs, 1000, 0, true},
      {"start inside a record's tail", good.names, good.dirs, 7, 2, false},
      {"dir file cut", good.names, good.dirs.substr(0, 12), 0, 3, false},
      {"no dir file", good.names, "", 0, 3, false},
  };
  for (const Case& c : cases) {
    MvCategoryPartReader reader(reinterpret_cast<const uint8_t*>(c.names.data()), c.names.size(),
                                reinterpret_cast<const uint8_t*>(c.dirs.data()), c.dirs.size(), c.start);
    CategoryNameEntry e;
    size_t n = 0;
    while (reader.Next(&e)) {
      ++n;
      if (!e.directoryFound) {
        EXPECT_TRUE(e.directory.empty()) << c.what;
      }
    }
    EXPECT_EQ(n, c.records) << c.what;
    EXPECT_EQ(reader.Truncated(), c.truncated) << c.what;
  }
}

// The candidate finder against a plain search of every place: the word's places and the places
// where a character that MakesAscii begins, in blocks and tails, with characters cut at the end.
TEST(SearchCoreCandidates, AgreesWithAPlainSearchEverywhere) {
  const std::string pieces[] = {"zEbRa", "x", "\xC4\xB0", "\xC3\x9F", "\xC3\xA9", "\xE2\x84\xAA", "\xE2\x84",
                                "\xEF\xAC\x83", "\xCC\x87", "<", "\x00", "\xC4", "ze", "\xFF"};
  std::string text;
  for (int i = 0; i < 400; ++i) text += pieces[(i * 7 + i / 3) % 14];
  const auto plain = [](const std::string& t, const std::string& w, size_t from, size_t end) {
    for (size_t i = from; i < end; ++i) {
      bool same = i + w.size() <= t.size();
      for (size_t k = 0; k < w.size() && same; ++k)
        same = std::tolower(static_cast<unsigned char>(t[i + k])) == w[k];
      uint32_t cp = 0;
      if (same || (mvtool::Utf8SequenceLength(t, i, &cp) > 1 && MakesAscii(cp))) return i;
    }
    return end;
  };
  for (const std::string word : {"zebra", "z", "ebraxzebra", "nothing"}) {
    const MvCandidateFinder finder(word);
    for (const size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{31}, size_t{32}, size_t{33}, size_t{63}, size_t{64},
                                size_t{65}, size_t{100}, size_t{301}, text.size()}) {
      const std::string t = text.substr(0, length);
      const auto* bytes = reinterpret_cast<const uint8_t*>(t.data());
      for (size_t from = 0; from <= length; from += 5) {
        for (const size_t end : {length, from + (length - from) / 2}) {
          ASSERT_EQ(finder.Next(bytes, t.size(), from, end), plain(t, word, from, end))
              << word << " " << length << " " << from << " " << end;
        }
      }
    }
  }
}

// A category of several machines large enough to be scanned in stretches on several threads:
// hits in the first and last record of runs and parts, through folding (İstanbul), and in the
// file's last record. Every run ends with "zebra zebra".
struct LargeCategory {
  std::string names, dirs;
  std::vector<MachinePart> parts;
  std::vector<std::string> expected;  // every name, in file order

  // shift: a damaged dir file names every run's start that many bytes from where it is.
  explicit LargeCategory(int shift = 0) {
    for (uint32_t machine = 0; machine < 3; ++machine) {
      for (int run = 0; run < 1500; ++run) {
        const auto dirAt = static_cast<uint32_t>(dirs.size());
        if (run == 0) parts.push_back({names.size(), machine, dirAt});
        const bool lastRun = run == 1499;
        dirs += mvtest::CategoryDirRec("\\\\PC" + std::to_string(machine) + "\\share\\run " + std::to_string(run) + "\\",
                                       static_cast<uint32_t>(static_cast<int>(names.size()) + shift), lastRun ? '>' : '<');
        for (int file = 0; file < 40; ++file) {
          std::string name = "file " + std::to_string(run) + "-" + std::to_string(file);
          if ((file == 0 && run % 3 == 0) || (run * 40 + file) % 97 == 0) name = "ZEBRA " + name;
          if (run % 7 == 1 && file == 20) name = "\xC4\xB0stanbul.jpg";
          if (file == 39) name = "zebra zebra";
          if (machine == 2 && lastRun && file == 39) name = "last of all zebra";
          const bool last = lastRun && file == 39;
          names += mvtest::NameRec(name, file == 0 && run > 0 ? dirAt : 0, static_cast<uint32_t>(file), last ? '>' : '<');
          expected.push_back(name);
        }
      }
    }
  }
  mvsearch::CategoryBytes Bytes() const {
    return {reinterpret_cast<const uint8_t*>(names.data()), names.size(), reinterpret_cast<const uint8_t*>(dirs.data()),
            dirs.size()};
  }
  std::vector<std::string> Scan(const std::string& word, unsigned threads) const { return ScanBytes(Bytes(), word, threads); }
  std::vector<std::string> ScanBytes(const mvsearch::CategoryBytes& bytes, const std::string& word, unsigned threads,
                                     bool dropRead = false) const {
    const MvRunIndex runs;
    WordMatcher matcher({word});
    std::vector<std::string> hits;
    ScanCategory(bytes, parts, runs, matcher, [](uint32_t) { return true; },
                 [&](const CategoryHit& hit) { hits.push_back(std::string(hit.name) + "@" + std::string(hit.directory)); },
                 threads, dropRead);
    return hits;
  }
};

TEST(SearchCoreScan, StretchesOnThreadsFindWhatOneWalkFinds) {
  const LargeCategory category;
  ASSERT_GT(category.names.size(), 3u << 20);  // several stretches
  for (const std::string word : {"zebra", "istanbul", "all"}) {
    WordMatcher matcher({word});
    std::vector<std::string> want;
    for (const std::string& name : category.expected)
      if (matcher.Matches(name)) want.push_back(name);
    const std::vector<std::string> one = category.Scan(word, 1);
    ASSERT_EQ(one.size(), want.size()) << word;
    for (size_t n = 0; n < want.size(); ++n) EXPECT_EQ(one[n].substr(0, one[n].find('@')), want[n]) << word;
    EXPECT_EQ(category.Scan(word, 8), one) << word;
    EXPECT_EQ(category.Scan(word, 3), one) << word;
  }
  EXPECT_EQ(category.Scan("all", 8).back(), "last of all zebra@\\\\PC2\\share\\run 1499\\");

  // From a file mapped shared, letting the pages go as the hits are made, twice: the second scan
  // maps them in again.
  const mvtest::TempDataDir dir;
  dir.Write("names.dat", category.names);
  const std::string path = dir.File("names.dat");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = mmap(nullptr, category.names.size(), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  mvsearch::CategoryBytes bytes = category.Bytes();
  bytes.names = static_cast<const uint8_t*>(mapped);
  const std::vector<std::string> one = category.Scan("zebra", 1);
  EXPECT_EQ(category.ScanBytes(bytes, "zebra", 8, true), one);
  EXPECT_EQ(category.ScanBytes(bytes, "zebra", 8, true), one);
  munmap(mapped, category.names.size());
}

// Runs whose named starts lie inside a record: one walk reads on past them, so the second "zebra"
// of a run's last record is no hit of its own; the threads' stretches that begin there must give
// the same hits.
TEST(SearchCoreScan, DamagedRunStartsGiveTheSameHitsOnThreads) {
  for (const int shift : {-14, -16, 3}) {
    const LargeCategory category(shift);
    const std::vector<std::string> one = category.Scan("zebra", 1);
    EXPECT_GT(one.size(), 4000u) << shift;
    for (const std::string& hit : one) ASSERT_NE(hit.substr(0, hit.find('@')), "zebra") << shift;
    EXPECT_EQ(category.Scan("zebra", 8), one) << shift;
  }
}

}  // namespace
