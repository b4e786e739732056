// The pieces of the search core: case-blind matching (ASCII and UTF-8), the category file reader
// on sound and damaged bytes, and the words and categories of a query.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "apps/mvapmaint/mvcategoryfiles.h"
#include "mvindexbytes.h"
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

}  // namespace
