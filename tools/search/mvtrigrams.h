#pragma once
// Trigram posting lists over numbered texts (documents 0, 1, 2, ... in order): for a set of byte
// trigrams, the documents whose text holds every one of them. A filter only: a document it names
// may still not hold the word the trigrams came from, and every document that holds the word is
// named.
//
// The documents are cut into segments of at most 65 536, so that a document is 16 bits inside its
// segment; for each trigram a segment keeps the documents holding it as a sorted array of 16-bit
// numbers or, when that would be larger, as a bitmap of 8 KiB (the layout of a roaring bitmap).
// One sorted table of every trigram names the segments that hold it and where, so a query looks
// each of its trigrams up once and reads only the segments that hold all of them. A segment is also cut when its trigrams would pass kMaxSegmentTrigrams, so
// building one takes bounded memory whatever the texts hold. A text longer than kMaxIndexedText is
// not split into trigrams at all: that document is named for every query.
//
//   TrigramPostings::Builder builder(firstDocument);
//   builder.Add(text);  // document firstDocument, then the next, ...
//   TrigramPostings postings = builder.Finish();  // several builders' results are Append-ed in order
//   postings.Seal();                               // once, after the last Append
//   postings.Candidates(TrigramsOf({"holiday"}), out);
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mvsearch {

constexpr size_t kMaxIndexedText = 4096;
constexpr size_t kMaxSegmentTrigrams = size_t{1} << 20;

// The distinct trigrams of the texts (each at least 3 bytes; shorter ones give none), sorted.
std::vector<uint32_t> TrigramsOf(const std::vector<std::string>& texts);

// A segment's documents of one trigram as a bitmap: 65 536 bits.
constexpr size_t kTrigramBitmapWords = 4096;

struct TrigramSegment {
  uint32_t base = 0;                // its first document
  std::vector<uint32_t> trigrams;   // sorted
  std::vector<uint32_t> starts;     // trigram t's documents: pool[starts[t], starts[t + 1])
  std::vector<uint16_t> pool;       // arrays (fewer than kTrigramBitmapWords numbers) and bitmaps (exactly that many words)
  std::vector<uint16_t> unsplit;    // documents whose text was too long to split, named for every query
};

class TrigramPostings {
 public:
  class Builder {
   public:
    explicit Builder(uint32_t firstDocument) : next_(firstDocument) {}
    // The next document's text (already folded).
    void Add(std::string_view text);
    TrigramPostings Finish();

   private:
    void CloseSegment();
    uint32_t next_;
    uint32_t segmentBase_ = 0;
    uint32_t segmentCount_ = 0;
    std::vector<uint64_t> pairs_;  // trigram << 16 | document in the segment
    std::vector<uint64_t> sorted_;
    std::vector<uint16_t> unsplit_;
    std::vector<TrigramSegment> done_;
  };

  TrigramPostings() = default;
  // Puts the segments of later documents behind these (before Seal).
  void Append(TrigramPostings&& later);
  // Makes the table of every trigram from the segments'.
  void Seal();
  // Appends, in increasing order, every document whose text may hold all trigrams (sorted, none
  // twice, at least one).
  void Candidates(const std::vector<uint32_t>& trigrams, std::vector<uint32_t>& out) const;
  // Bytes held.
  size_t Bytes() const;

 private:
  friend class Builder;
  struct Entry {
    uint32_t segment;
    uint32_t offset;  // into the segment's pool
    uint32_t words;   // an array's numbers, or kTrigramBitmapWords for a bitmap
  };
  std::vector<TrigramSegment> segments_;  // after Seal: base, pool and unsplit only
  std::vector<uint32_t> trigrams_;        // sorted
  std::vector<uint32_t> firstEntry_;      // trigram t's segments: entries_[firstEntry_[t], firstEntry_[t + 1])
  std::vector<Entry> entries_;            // by trigram, then segment
  std::vector<uint32_t> unsplitSegments_; // segments with unsplit documents
};

}  // namespace mvsearch
