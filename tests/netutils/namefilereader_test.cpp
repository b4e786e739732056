// The streaming name file reader of the category compile reads the records that ParseNameRecord
// reads from the same bytes, across its block boundaries too.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "netutils/mvindexfiles.h"

namespace {

using namespace std::string_literals;

std::string Record(const std::string& name, uint32_t offset, uint32_t size, char separator = '<') {
  std::string r = name + separator;
  for (uint32_t v : {offset, size}) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return r;
}

std::vector<std::string> StreamRecords(std::string bytes) {
  std::vector<std::string> out;
  FILE* file = bytes.empty() ? std::fopen("/dev/null", "rb") : fmemopen(bytes.data(), bytes.size(), "rb");
  EXPECT_NE(file, nullptr);
  MvNameFileReader reader(file);
  std::vector<uint8_t> buffer;
  while (size_t length = ReadNameRecord(buffer, reader)) out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(length));
  std::fclose(file);
  return out;
}

std::vector<std::string> ParsedRecords(const std::string& bytes) {
  std::vector<std::string> out;
  size_t pos = 0;
  NameRecord r{};
  while (true) {
    const size_t start = pos;
    if (!ParseNameRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &pos, &r)) break;
    out.push_back(bytes.substr(start, pos - start));
  }
  return out;
}

TEST(NameFileReaderTest, ReadsTheRecordsThatTheByteReaderReads) {
  const std::string longName(70000, 'n');  // a record longer than one block of the reader
  const std::vector<std::string> files = {
      "",
      Record("a.txt", 0, 5, '>'),
      Record("x", 0, 1) + Record("y.mp3", 7, 0xFFFFFFFFu, '>'),
      // The third record lies across the end of the reader's first 64 KB block.
      Record("short", 0, 1) + Record(std::string(60000, 'b'), 0, 3) + Record(std::string(6000, 'c'), 1, 2, '>'),
      Record("short", 0, 1) + Record(std::string(50000, 'm'), 2, 3, '>'),
  };
  for (const std::string& bytes : files) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(StreamRecords(bytes), ParsedRecords(bytes));
  }
  // Past its bound the stream reader passes over a record the byte reader still takes.
  const std::string overlong = Record("a", 0, 1) + Record(longName, 0, 2) + Record("z", 0, 3, '>');
  EXPECT_EQ(StreamRecords(overlong), (std::vector<std::string>{Record("a", 0, 1), Record("z", 0, 3, '>')}));
  // A last record cut short: the stream reader fills the missing bytes with 0, the byte reader stops.
  const std::string cut = Record("a", 0, 1) + "b<\x01\x02"s;
  EXPECT_EQ(StreamRecords(cut), (std::vector<std::string>{Record("a", 0, 1), "b<\x01\x02\0\0\0\0\0\0"s}));
  EXPECT_EQ(ParsedRecords(cut), (std::vector<std::string>{Record("a", 0, 1)}));
}

struct PairCase {
  const char* what;
  std::string names;
  std::string dirs;
  IndexPairState state;
};

TEST(IndexPairCheckTest, AFinishedPairEndsWithItsMarks) {
  const PairCase cases[] = {
      {"finished", Record("a", 0, 1, '>'), "\\\\S\\s\\\0"s, IndexPairState::kValid},
      {"finished without files", ">", "\\\\S\\s\\\0"s, IndexPairState::kValid},
      {"no end mark", Record("a", 0, 1), "\\\\S\\s\\\0"s, IndexPairState::kCorrupt},
      {"directory file cut", Record("a", 0, 1, '>'), "\\\\S\\s", IndexPairState::kCorrupt},
      {"empty name file", "", "\\\\S\\s\\\0"s, IndexPairState::kEmpty},
      {"empty directory file", ">", "", IndexPairState::kEmpty},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string names = c.names, dirs = c.dirs;
    FILE* nameFile = names.empty() ? std::fopen("/dev/null", "rb") : fmemopen(names.data(), names.size(), "rb");
    FILE* dirFile = dirs.empty() ? std::fopen("/dev/null", "rb") : fmemopen(dirs.data(), dirs.size(), "rb");
    ASSERT_NE(nameFile, nullptr);
    ASSERT_NE(dirFile, nullptr);
    EXPECT_EQ(CheckIndexPair(nameFile, dirFile), c.state);
    std::fclose(nameFile);
    std::fclose(dirFile);
  }
}

}  // namespace
