/*
 * Builds and queries an index from three-byte sequences to the documents holding them.
 * Builder::Add turns texts into pairs of trigram and document, CloseSegment sorts these and packs
 * them into arrays or bitmaps, and Finish hands the segments over. Seal merges the segments'
 * trigram lists into the one table Candidates looks in, which then walks the segments of the
 * rarest trigram and intersects there. All of it leans on order: documents are added, segments
 * appended and entries sorted in increasing order, so a query only moves forward and its output
 * comes out sorted.
 */
#include "tools/search/mvtrigrams.h"

#include <algorithm>
#include <array>
#include <utility>

namespace mvsearch {
namespace {

// As many documents as a uint16_t can number, 0 to 65535.
constexpr uint32_t kSegmentDocuments = 65536;

// The first byte goes highest, so numeric order is byte order: "abc" gives 0x616263. Reads three
// bytes, which the caller must have checked are there.
uint32_t TrigramAt(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

// Sorts trigram << 16 | document by trigram, stable (the documents of a trigram stay in order):
// three passes of eight bits.
void SortByTrigram(std::vector<uint64_t>& pairs, std::vector<uint64_t>& scratch) {
  scratch.resize(pairs.size());
  // Starts above the 16 document bits: the pairs arrive in document order, so those need no pass.
  for (int shift = 16; shift < 40; shift += 8) {
    std::array<size_t, 257> counts{};
    for (const uint64_t p : pairs) ++counts[(p >> shift & 0xFF) + 1];
    // front() needs at least one pair, so an empty vector must not get here. The skipped pass
    // would only have copied the pairs in the same order.
    if (counts[(pairs.front() >> shift & 0xFF) + 1] == pairs.size()) continue;  // one digit for all
    // Counts sit one slot up, so after summing, counts[d] is the first position for digit d:
    // digits 0, 0, 2 put digit 0 at position 0 and digit 2 at position 2.
    for (size_t d = 1; d < counts.size(); ++d) counts[d] += counts[d - 1];
    for (const uint64_t p : pairs) scratch[counts[p >> shift & 0xFF]++] = p;
    pairs.swap(scratch);
  }
}

// Borrows one trigram's documents from a segment's pool. For a bitmap, size is its number of
// words, not of documents.
struct Span {
  const uint16_t* data;
  uint32_t size;
  bool bitmap;
};

// Document 35 is bit 3 of word 2.
bool BitSet(const uint16_t* bitmap, uint16_t n) { return (bitmap[n >> 4] >> (n & 15) & 1) != 0; }

// Keeps the numbers of cand (increasing) that the sorted array holds.
void KeepInArray(std::vector<uint16_t>& cand, const uint16_t* array, uint32_t size) {
  // Survivors are written over the front of cand; kept never passes the number being read. As cand
  // increases, lo never has to go back.
  size_t kept = 0;
  size_t lo = 0;
  // With 100 candidates, an array of up to 800 numbers is merged and a longer one is searched.
  if (size <= 8 * cand.size()) {
    // Of a similar length: one pass over both.
    for (const uint16_t n : cand) {
      while (lo < size && array[lo] < n) ++lo;
      if (lo == size) break;
      if (array[lo] == n) cand[kept++] = n;
    }
    cand.resize(kept);
    return;
  }
  for (const uint16_t n : cand) {
    // Galloping: the array is mostly far longer than the candidates.
    size_t bound = 1;
    while (lo + bound < size && array[lo + bound] < n) bound *= 2;
    // The doubling stopped at the first probe not below n, or past the end, so the place lies
    // after the last probe that was below n and no later than lo + bound.
    lo = static_cast<size_t>(std::lower_bound(array + lo + bound / 2, array + std::min<size_t>(size, lo + bound + 1), n) - array);
    if (lo == size) break;
    if (array[lo] == n) cand[kept++] = n;
  }
  cand.resize(kept);
}

}  // namespace

std::vector<uint32_t> TrigramsOf(const std::vector<std::string>& texts) {
  std::vector<uint32_t> out;
  for (const std::string& text : texts) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Written as i + 3 so that a text under 3 bytes gives nothing instead of wrapping below zero.
    // "holiday" gives five trigrams.
    for (size_t i = 0; i + 3 <= text.size(); ++i) out.push_back(TrigramAt(p + i));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void TrigramPostings::Builder::Add(std::string_view text) {
  const bool unsplit = text.size() > kMaxIndexedText;
  const size_t trigrams = unsplit || text.size() < 3 ? 0 : text.size() - 2;
  // Checked before the document gets its number, so a text never straddles two segments. An empty
  // segment always has room, as a split text has at most 4094 trigrams. Repeated trigrams count
  // too.
  if (segmentCount_ == kSegmentDocuments || (segmentCount_ > 0 && pairs_.size() + trigrams > kMaxSegmentTrigrams))
    CloseSegment();
  if (segmentCount_ == 0) segmentBase_ = next_;
  const auto local = static_cast<uint16_t>(segmentCount_++);
  ++next_;
  // The document has taken its number by now, so later ones keep theirs although this one adds no
  // pairs.
  if (unsplit) {
    unsplit_.push_back(local);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < trigrams; ++i) pairs_.push_back(static_cast<uint64_t>(TrigramAt(p + i)) << 16 | local);
}

void TrigramPostings::Builder::CloseSegment() {
  if (segmentCount_ == 0) return;
  TrigramSegment& segment = done_.emplace_back();
  segment.base = segmentBase_;
  segment.unsplit = std::move(unsplit_);
  unsplit_ = {};
  if (!pairs_.empty()) SortByTrigram(pairs_, sorted_);
  std::vector<uint16_t> documents;
  for (size_t i = 0; i < pairs_.size();) {
    const uint64_t trigram = pairs_[i] >> 16;
    documents.clear();
    for (; i < pairs_.size() && pairs_[i] >> 16 == trigram; ++i) {
      const auto document = static_cast<uint16_t>(pairs_[i] & 0xFFFF);
      // A trigram repeated in one text gives equal pairs, which the stable sort leaves side by
      // side; comparing with the last document is enough.
      if (documents.empty() || documents.back() != document) documents.push_back(document);
    }
    segment.trigrams.push_back(static_cast<uint32_t>(trigram));
    segment.starts.push_back(static_cast<uint32_t>(segment.pool.size()));
    // At 4096 documents an array would be as long as a bitmap. Keeping arrays strictly shorter
    // lets the length alone tell the two apart, which Candidates relies on.
    if (documents.size() < kTrigramBitmapWords) {
      segment.pool.insert(segment.pool.end(), documents.begin(), documents.end());
    } else {
      const size_t at = segment.pool.size();
      segment.pool.resize(at + kTrigramBitmapWords, 0);
      for (const uint16_t d : documents) segment.pool[at + (d >> 4)] = static_cast<uint16_t>(segment.pool[at + (d >> 4)] | 1u << (d & 15));
    }
  }
  // One closing start, so the last trigram has an end like the others.
  segment.starts.push_back(static_cast<uint32_t>(segment.pool.size()));
  segment.trigrams.shrink_to_fit();
  segment.starts.shrink_to_fit();
  segment.pool.shrink_to_fit();
  pairs_.clear();
  segmentCount_ = 0;
}

TrigramPostings TrigramPostings::Builder::Finish() {
  CloseSegment();
  pairs_ = {};
  sorted_ = {};
  TrigramPostings postings;
  postings.segments_ = std::move(done_);
  done_ = {};
  return postings;
}

void TrigramPostings::Append(TrigramPostings&& later) {
  // Segment numbers are positions here, and Candidates emits in that order, so later must hold
  // higher documents.
  for (TrigramSegment& s : later.segments_) segments_.push_back(std::move(s));
  later.segments_.clear();
}

void TrigramPostings::Seal() {
  std::vector<std::pair<uint32_t, Entry>> all;  // trigram, where
  // Running this again would add a second closing element to firstEntry_ and list the unsplit
  // segments twice.
  for (uint32_t n = 0; n < segments_.size(); ++n) {
    TrigramSegment& segment = segments_[n];
    for (size_t k = 0; k < segment.trigrams.size(); ++k)
      all.push_back({segment.trigrams[k], {n, segment.starts[k], segment.starts[k + 1] - segment.starts[k]}});
    segment.trigrams = {};
    segment.starts = {};
    if (!segment.unsplit.empty()) unsplitSegments_.push_back(n);
  }
  // Each segment's trigrams are sorted already: a stable sort keeps the segments in order.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries_.reserve(all.size());
  for (const auto& [trigram, entry] : all) {
    if (trigrams_.empty() || trigrams_.back() != trigram) {
      trigrams_.push_back(trigram);
      firstEntry_.push_back(static_cast<uint32_t>(entries_.size()));
    }
    entries_.push_back(entry);
  }
  firstEntry_.push_back(static_cast<uint32_t>(entries_.size()));
}

void TrigramPostings::Candidates(const std::vector<uint32_t>& trigrams, std::vector<uint32_t>& out) const {
  // Each trigram's segments, the one in the fewest first.
  struct Range {
    const Entry* at;
    const Entry* end;
  };
  std::vector<Range> ranges;
  // Without trigrams, or with one the table lacks, no range is left and only the unsplit documents
  // are named.
  bool all = !trigrams.empty();
  for (const uint32_t t : trigrams) {
    const auto it = std::lower_bound(trigrams_.begin(), trigrams_.end(), t);
    if (it == trigrams_.end() || *it != t) {
      all = false;
      break;
    }
    const size_t k = static_cast<size_t>(it - trigrams_.begin());
    ranges.push_back({entries_.data() + firstEntry_[k], entries_.data() + firstEntry_[k + 1]});
  }
  if (!all) ranges.clear();
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.end - a.at < b.end - b.at; });

  std::vector<Span> spans;
  std::vector<uint16_t> cand;
  std::vector<uint16_t> words(kTrigramBitmapWords);
  size_t unsplit = 0;  // into unsplitSegments_
  // The documents of a segment: cand, and its unsplit ones among them in order.
  const auto emit = [&](uint32_t n) {
    // Merges two increasing lists, turning local numbers into global ones: base 65536 and local 5
    // give 65541.
    const TrigramSegment& segment = segments_[n];
    size_t u = 0;
    for (const uint16_t d : cand) {
      for (; u < segment.unsplit.size() && segment.unsplit[u] < d; ++u) out.push_back(segment.base + segment.unsplit[u]);
      if (u < segment.unsplit.size() && segment.unsplit[u] == d) ++u;
      out.push_back(segment.base + d);
    }
    for (; u < segment.unsplit.size(); ++u) out.push_back(segment.base + segment.unsplit[u]);
  };
  const auto emitUnsplitBefore = [&](uint32_t n) {
    // An empty cand makes emit name just the unsplit documents. It also leaves cand empty for the
    // caller, and the bitmap branch below appends to it on that basis.
    cand.clear();
    for (; unsplit < unsplitSegments_.size() && unsplitSegments_[unsplit] < n; ++unsplit) emit(unsplitSegments_[unsplit]);
  };
  // The shortest range leads, since a segment missing from it cannot match. The other ranges only
  // advance, as n grows.
  while (!ranges.empty() && ranges[0].at < ranges[0].end) {
    const uint32_t n = ranges[0].at->segment;
    spans.clear();
    spans.push_back({segments_[n].pool.data() + ranges[0].at->offset, ranges[0].at->words,
                     ranges[0].at->words == kTrigramBitmapWords});
    ++ranges[0].at;
    bool inAll = true;
    for (size_t k = 1; k < ranges.size() && inAll; ++k) {
      Range& r = ranges[k];
      while (r.at < r.end && r.at->segment < n) ++r.at;
      inAll = r.at < r.end && r.at->segment == n;
      if (inAll) spans.push_back({segments_[n].pool.data() + r.at->offset, r.at->words, r.at->words == kTrigramBitmapWords});
    }
    // Unsplit documents of a segment passed over here are not lost: the next call of
    // emitUnsplitBefore picks them up.
    if (!inAll) continue;
    emitUnsplitBefore(n);
    // Arrays first, shortest in front: cand starts as small as possible and can only shrink.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
      return a.bitmap != b.bitmap ? !a.bitmap : a.size < b.size;
    });
    if (!spans[0].bitmap) {
      cand.assign(spans[0].data, spans[0].data + spans[0].size);
      for (size_t k = 1; k < spans.size() && !cand.empty(); ++k) {
        if (spans[k].bitmap) {
          const uint16_t* bitmap = spans[k].data;
          cand.erase(std::remove_if(cand.begin(), cand.end(), [bitmap](uint16_t d) { return !BitSet(bitmap, d); }),
                     cand.end());
        } else {
          KeepInArray(cand, spans[k].data, spans[k].size);
        }
      }
    } else {
      // All are bitmaps: they are intersected in a copy, as the pool must stay unchanged.
      std::copy(spans[0].data, spans[0].data + kTrigramBitmapWords, words.begin());
      for (size_t k = 1; k < spans.size(); ++k)
        for (size_t w = 0; w < kTrigramBitmapWords; ++w) words[w] = static_cast<uint16_t>(words[w] & spans[k].data[w]);
      // Takes the lowest set bit and clears it, so documents come out increasing: bit 3 of word 2
      // is 35.
      for (size_t w = 0; w < kTrigramBitmapWords; ++w)
        for (unsigned bits = words[w]; bits != 0; bits &= bits - 1)
          cand.push_back(static_cast<uint16_t>(w * 16 + static_cast<size_t>(__builtin_ctz(bits))));
    }
    // emit(n) names this segment's unsplit documents itself, even with cand empty; without the
    // step they would be named twice.
    if (unsplit < unsplitSegments_.size() && unsplitSegments_[unsplit] == n) ++unsplit;
    emit(n);
  }
  // Covers the segments after the last match, or all of them when nothing matched.
  emitUnsplitBefore(static_cast<uint32_t>(segments_.size()));
}

size_t TrigramPostings::Bytes() const {
  // Counts capacity rather than size, so reserved but unused room is included.
  size_t bytes = segments_.capacity() * sizeof(TrigramSegment) +
                 (trigrams_.capacity() + firstEntry_.capacity() + unsplitSegments_.capacity()) * sizeof(uint32_t) +
                 entries_.capacity() * sizeof(Entry);
  for (const TrigramSegment& s : segments_)
    bytes += s.trigrams.capacity() * sizeof(uint32_t) + s.starts.capacity() * sizeof(uint32_t) +
             (s.pool.capacity() + s.unsplit.capacity()) * sizeof(uint16_t);
  return bytes;
}

}  // namespace mvsearch
